/*
 * Counts shared one-second ticks per session and calls back when a session's interval is full. The
 * first create makes the process-wide timer and later ones reuse it. The owner's last call is
 * close, after which the reactor's handle_closed frees the object.
 */
#include "streamsvr/media/mediasession/SessionTimer.h"

#include <mutex>
#include <new>

#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

enum : int64_t { sharedPeriodUs = 1000000 };

std::mutex sharedTimerLock;
NetFramework::CNTimer* sharedTimer = nullptr;

} // namespace

CSessionTimer* CSessionTimer::create()
{
    // Held across the check, the creation and AddEvent, so that two first callers cannot each make
    // a shared timer.
    std::lock_guard<std::mutex> guard(sharedTimerLock);
    if (sharedTimer == nullptr) {
        sharedTimer = NetFramework::CNTimer::Create(sharedPeriodUs);
        if (sharedTimer == nullptr) {
            STREAMSVR_LOG(nullptr, Error, "create shared session timer failed\n");
            return nullptr;
        }
    }
    CSessionTimer* timer = new (std::nothrow) CSessionTimer;
    if (timer != nullptr) {
        sharedTimer->AddEvent(timer);
    }
    return timer;
}

int CSessionTimer::start(int seconds, const Callback& callback)
{
    Infra::CGuard guard(m_lock);
    m_callback = callback;
    m_interval = seconds;
    STREAMSVR_LOG(this, Info, "start time, second(%d)", seconds);
    // A running timer only takes the new interval and callback.
    if (GetState() != stateRunning) {
        Start();
    }
    return 0;
}

int CSessionTimer::stop()
{
    Infra::CGuard guard(m_lock);
    STREAMSVR_LOG(this, Info, "stop time, second(%d)", m_interval);
    if (GetState() == stateRunning) {
        Stop();
    }
    m_callback = Callback();
    return 0;
}

void CSessionTimer::close() { Close(); }

int CSessionTimer::handle_timer_event()
{
    Infra::CGuard guard(m_lock);
    // A restart with a shorter interval than the ticks already counted calls
    // at the next tick.
    if (++m_ticks >= m_interval) {
        // With an interval of 5, four ticks only count and the fifth calls back and restarts from
        // 0.
        if (!m_callback.empty()) {
            m_callback();
        }
        m_ticks = 0;
    }
    return 0;
}

int CSessionTimer::handle_closed(NetFramework::CNetHandler*)
{
    // No member may be touched after this, m_lock included.
    delete this;
    return -1;
}

} // namespace StreamSvr
} // namespace Orvik
