// The worker thread of one tunnel client: polls the client's reactor, so the
// mappings' listening sockets get their accepts, then runs the client's
// periodic task, every 10 ms.
#pragma once

#include <vector>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/net/ReactorImp.h"

namespace Orvik {
namespace Tou {

typedef Infra::TFunction0<void> ProxyTask;

// Made on the owner's thread; the reactor's handlers and the task run on the
// driver's own thread, one after the other. m_lock guards the reactor list.
class CProxyEventDriver : public Infra::CThread {
public:
    // Starts the thread. count is unused.
    CProxyEventDriver(const ProxyTask& task, int count);
    ~CProxyEventDriver() override;

    // Made at the first call, bound to the driver thread (waiting up to
    // 100 ms for it to start).
    Memory::TSharedPtr<IReactorImp> getReactor();

    void threadProc() override;

private:
    Infra::CSimpleMutex m_lock;
    std::vector<Memory::TSharedPtr<IReactorImp>> m_reactors;
    ProxyTask m_task;
};

} // namespace Tou
} // namespace Orvik
