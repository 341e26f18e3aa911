#include "tunnel/Proxy/ProxyEventDriver.h"

namespace Orvik {
namespace Tou {

CProxyEventDriver::CProxyEventDriver(const ProxyTask& task, int /*count*/)
    : CThread("Proxy Event Driver", 64, 0, 0), m_reactor(new ReactorSelect(-1)), m_task(task)
{
    // Made here, not on first use: a first use that waited for the thread to
    // start raced it and slept on the caller's thread.
    m_reactors.push_back(Memory::TSharedPtr<IReactorImp>(m_reactor));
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
    Infra::CGuard guard(m_lock);
    return m_reactors.front();
}

void CProxyEventDriver::threadProc()
{
    m_reactor->setOwnerThread(getCurrentThreadID());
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
