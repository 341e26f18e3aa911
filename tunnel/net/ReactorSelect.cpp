#include "tunnel/net/ReactorSelect.h"

#include <poll.h>

#include <cerrno>
#include <vector>

#include "base/Infra3/Thread.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;

IReactorImp* createReactor(int /*type*/, int ownerThread)
{
    return new ReactorSelect(ownerThread);
}

ReactorSelect::ReactorSelect(int ownerThread) : m_ownerThread(ownerThread) {}

ReactorSelect::~ReactorSelect() = default;

int ReactorSelect::getFdCount()
{
    Infra::CGuard guard(m_lock);
    return static_cast<int>(m_handlers.size());
}

int ReactorSelect::registFd(int fd, const FdHandler& handler)
{
    if (Infra::CThread::getCurrentThreadID() != m_ownerThread) {
        NAT_LOG(logTrace, "regist with diff thread!\n");
    }
    if (fd <= 0) {
        return -1;
    }
    // No limit of 1024: a descriptor past it was registered with 0 but never watched, so its owner heard nothing.
    Infra::CGuard guard(m_lock);
    m_handlers[fd] = handler;
    NAT_LOG(logTrace, "registFd Inner [%d]!!!\n", fd);
    return 0;
}

int ReactorSelect::unregistFd(int fd)
{
    if (Infra::CThread::getCurrentThreadID() != m_ownerThread) {
        NAT_LOG(logTrace, "unregistFd with diff thread!\n");
    }
    if (fd <= 0) {
        return -1;
    }
    Infra::CGuard guard(m_lock);
    m_handlers.erase(fd);
    NAT_LOG(logTrace, "unregistFd Inner [%d]!!!\n", fd);
    return 0;
}

int ReactorSelect::dispatch(const struct timeval& timeout)
{
    std::vector<struct pollfd> working;
    {
        Infra::CGuard guard(m_lock);
        working.reserve(m_handlers.size());
        for (const auto& entry : m_handlers) {
            working.push_back(pollfd{entry.first, POLLIN, 0});
        }
    }
    if (working.empty()) {
        return -1;
    }
    // Rounded up, so a wait of a few microseconds is not a busy poll.
    long ms = timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000;
    int ready = poll(working.data(), working.size(), static_cast<int>(ms));
    if (ready < 0) {
        return errno == EINTR || errno == EAGAIN ? 0 : -1;
    }
    if (ready == 0) {
        return 0;
    }
    for (const struct pollfd& p : working) {
        if ((p.revents & POLLNVAL) != 0) {
            // A closed descriptor left registered fails the whole wait, as select does.
            return -1;
        }
    }
    std::vector<int> removals;
    {
        Infra::CGuard guard(m_lock);
        // working is in ascending descriptor order, as the map it was copied from.
        for (const struct pollfd& p : working) {
            if (p.revents == 0) {
                continue;
            }
            auto it = m_handlers.find(p.fd);
            if (it == m_handlers.end()) {
                continue;
            }
            if (it->second.empty()) {
                NAT_LOG(logError, "Select Inner ERROR!!!\n");
                continue;
            }
            // A copy: the handler may unregister itself while it runs.
            FdHandler handler = it->second;
            if (!handler(p.fd)) {
                removals.push_back(p.fd);
            }
        }
    }
    for (int fd : removals) {
        unregistFd(fd);
    }
    return 0;
}

} // namespace Tou
} // namespace Orvik
