/*
 * Alternates on one thread between dispatching the reactor without waiting and running the owner's
 * task. The reactor is made on demand because it is bound to the thread's id. Dispatch holds
 * m_lock, so getReactor() on another thread waits until the running handlers return.
 */
#include "tunnel/Proxy/ProxyEventDriver.h"

namespace Orvik {
namespace Tou {

CProxyEventDriver::CProxyEventDriver(const ProxyTask& task, int /*count*/)
    : CThread("Proxy Event Driver", 64, 0, 0), m_task(task)
{
    CreateThread();
}

CProxyEventDriver::~CProxyEventDriver()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
    Infra::CGuard guard(m_lock);
    m_reactors.clear();
}

Memory::TSharedPtr<IReactorImp> CProxyEventDriver::getReactor()
{
    bool empty = false;
    {
        Infra::CGuard guard(m_lock);
        empty = m_reactors.empty();
    }
    if (empty) {
        if (getThreadID() == -1) {
            sleepMs(100);
        }
        Infra::CGuard guard(m_lock);
        // Tested again under the lock: two callers may both have seen an empty list, and the
        // second must share the first's reactor.
        if (m_reactors.empty()) {
            m_reactors.push_back(Memory::TSharedPtr<IReactorImp>(createReactor(2, getThreadID())));
        }
    }
    Infra::CGuard guard(m_lock);
    return m_reactors.front();
}

void CProxyEventDriver::threadProc()
{
    const struct timeval poll = {0, 0};
    while (looping()) {
        {
            Infra::CGuard guard(m_lock);
            for (const auto& reactor : m_reactors) {
                reactor->dispatch(poll);
            }
        }
        if (!m_task.empty()) {
            m_task();
        }
        sleepMs(10);
    }
}

} // namespace Tou
} // namespace Orvik
