/*
 * Calls every attached callback in turn from one thread, then sleeps 10 ms and starts again.
 * Callbacks live in a table whose freed slots are reused. Both locks are taken in the order
 * m_timerLock, m_tableLock throughout; the reverse order in a new method could deadlock with a
 * running round.
 */
#include "tunnel/PTCP/PhonyTcpTimer.h"

#include <mutex>

#include "base/Infra3/Time.h"

namespace Orvik {
namespace Tou {

namespace {
const size_t initialEntries = 32;
}

CPhonyTcpTimer* CPhonyTcpTimer::instance()
{
    // Never destroyed: streams may still detach while the process ends.
    static CPhonyTcpTimer* timer = new CPhonyTcpTimer();
    return timer;
}

CPhonyTcpTimer::CPhonyTcpTimer()
    : CThread("Phony Tcp Timer", priorityDefault, policyNormal, 0)
{
    m_table.resize(initialEntries);
    CreateThread();
}

CPhonyTcpTimer::~CPhonyTcpTimer() { DestroyThread(); }

bool CPhonyTcpTimer::attach(const PhonyTcpClockProc& callback)
{
    Infra::CGuard round(m_timerLock);
    Infra::CGuard table(m_tableLock);
    if (callback.empty()) {
        return false;
    }
    Entry* free = nullptr;
    // The whole table is searched even after a free slot turns up, because a duplicate may sit
    // behind it.
    for (Entry& e : m_table) {
        if (e.state == 1 && e.proc == callback) {
            return false;
        }
        if (e.state == 0 && free == nullptr) {
            free = &e;
        }
    }
    if (free == nullptr) {
        m_table.emplace_back();
        free = &m_table.back();
    }
    free->proc = callback;
    free->state = 1;
    free->running = 0;
    ++m_attached;
    return true;
}

bool CPhonyTcpTimer::detach(const PhonyTcpClockProc& callback)
{
    Infra::CGuard round(m_timerLock);
    Infra::CGuard table(m_tableLock);
    for (Entry& e : m_table) {
        if (e.state == 1 && e.proc == callback) {
            e.state = 0;
            e.proc = PhonyTcpClockProc();
            --m_attached;
            return true;
        }
    }
    return false;
}

int CPhonyTcpTimer::attachedCount()
{
    // Takes the table lock alone, so it need not wait for a round to end.
    Infra::CGuard table(m_tableLock);
    return m_attached;
}

void CPhonyTcpTimer::threadProc()
{
    while (looping()) {
        m_timerLock.lock();
        uint64_t now = Infra::CTime::monotonicMilliseconds();
        m_tableLock.lock();
        // By index: an attach from inside a callback may grow the table.
        for (size_t i = 0; i < m_table.size(); ++i) {
            if (m_table[i].state != 1) {
                continue;
            }
            // Called through a copy, since the callback may detach itself, which clears the slot,
            // or attach another, which may move the table.
            PhonyTcpClockProc proc = m_table[i].proc;
            ++m_table[i].running;
            m_tableLock.unlock();
            uint64_t start = Infra::CTime::monotonicMicroseconds();
            // The time is read once a round, so all callbacks see the same value: 4294967306 ms is
            // passed as low 10, high 1.
            proc(static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32));
            uint64_t spent = Infra::CTime::monotonicMicroseconds() - start;
            m_tableLock.lock();
            m_table[i].durationUs = spent;
            --m_table[i].running;
        }
        m_tableLock.unlock();
        m_timerLock.unlock();
        // Sleeping with both locks free gives other threads their chance to attach or detach.
        sleepMs(10);
    }
}

} // namespace Tou
} // namespace Orvik
