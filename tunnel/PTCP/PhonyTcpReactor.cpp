/*
 * Keeps one background thread dispatching a shared reactor with a 10 ms wait, so the loop
 * condition is checked often, and forwards registrations to that reactor.
 */
#include "tunnel/PTCP/PhonyTcpReactor.h"

namespace Orvik {
namespace Tou {

CPhonyTcpReactor* CPhonyTcpReactor::instance()
{
    // Never destroyed: streams may still unregister while the process ends.
    static CPhonyTcpReactor* reactor = new CPhonyTcpReactor();
    return reactor;
}

CPhonyTcpReactor::CPhonyTcpReactor()
    : CThread("Phony Tcp Reactor", priorityDefault, policyNormal, 0)
    , m_reactor(createReactor(2, 0))
{
    // Started last, as threadProc uses m_reactor at once.
    CreateThread();
}

CPhonyTcpReactor::~CPhonyTcpReactor()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
}

int CPhonyTcpReactor::registFd(int fd, const FdHandler& handler) { return m_reactor->registFd(fd, handler); }

int CPhonyTcpReactor::unregistFd(int fd) { return m_reactor->unregistFd(fd); }

void CPhonyTcpReactor::threadProc()
{
    const struct timeval wait = { 0, 10000 };
    while (looping()) {
        // The pause keeps a lasting dispatch error from spinning the thread.
        if (m_reactor->dispatch(wait) < 0) {
            sleepMs(10);
        }
    }
}

} // namespace Tou
} // namespace Orvik
