// The reactor behind IReactorImp. It keeps the select reactor's semantics
// (readability only, handlers in ascending descriptor order, removal after
// the pass) and waits with poll(), so no descriptor number is out of reach.
#pragma once

#include <map>

#include "base/Infra3/SimpleMutex.h"
#include "tunnel/net/ReactorImp.h"

namespace Orvik {
namespace Tou {

// Any thread registers, unregisters and dispatches; m_lock (re-entrant)
// guards the handler map, and handlers run on the dispatching thread with
// it held, so they may register and unregister themselves.
class ReactorSelect : public IReactorImp {
public:
    explicit ReactorSelect(int ownerThread);
    ~ReactorSelect() override;

    int dispatch(const struct timeval& timeout) override;
    const char* getName() override { return "select"; }
    int getFdCount() override;
    int registFd(int fd, const FdHandler& handler) override;
    int unregistFd(int fd) override;

    int getOwnerThread() const { return m_ownerThread; }

private:
    const int m_ownerThread;
    std::map<int, FdHandler> m_handlers;
    Infra::CSimpleMutex m_lock;
};

} // namespace Tou
} // namespace Orvik
