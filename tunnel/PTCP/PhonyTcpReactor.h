// The process-wide receive thread of every PhonyTcp stream: waits on all
// their UDP sockets and runs each ready socket's handler.
#pragma once

#include <memory>

#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"
#include "tunnel/net/ReactorImp.h"

namespace Orvik {
namespace Tou {

// Any thread registers; handlers run on "Phony Tcp Reactor". The
// registrations are guarded inside the reactor.
class CPhonyTcpReactor : public Infra::CThread {
public:
    static CPhonyTcpReactor* instance();

    int registFd(int fd, const FdHandler& handler);
    int unregistFd(int fd);

    void threadProc() override;

private:
    CPhonyTcpReactor();
    ~CPhonyTcpReactor() override;

    Infra::CSimpleMutex m_lock;
    std::shared_ptr<IReactorImp> m_reactor;
};

} // namespace Tou
} // namespace Orvik
