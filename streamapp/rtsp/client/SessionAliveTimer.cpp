/*
 * Gives sessions periodic callbacks by counting the ticks of one shared reactor timer. create
 * attaches a timer, start sets its target and callback, and handle_timer_event counts up to the
 * target and calls back. After close the reactor ends in handle_closed, which tells the owner and
 * deletes the object, so a timer must not be touched once it is closed.
 */
#include "streamapp/rtsp/client/SessionAliveTimer.h"

namespace Orvik {
namespace StreamApp {

namespace {

// The process-wide timer; the lock guards its creation and teardown, and
// attaching to it, so that no timer joins one being closed.
struct SharedTimer {
    Infra::CSimpleMutex lock;
    NetFramework::CNTimer* timer = nullptr;
    int64_t periodUs = CSessionAliveTimer::sharedPeriodUs;

    static SharedTimer& instance()
    {
        static SharedTimer shared;
        return shared;
    }
};

} // namespace

CSessionAliveTimer* CSessionAliveTimer::create(int ownerId)
{
    SharedTimer& shared = SharedTimer::instance();
    Infra::CGuard guard(shared.lock);
    if (shared.timer == nullptr) {
        shared.timer = NetFramework::CNTimer::Create(shared.periodUs);
    }
    CSessionAliveTimer* timer = new CSessionAliveTimer(ownerId);
    shared.timer->AddEvent(timer);
    return timer;
}

void CSessionAliveTimer::destroySharedTimer()
{
    SharedTimer& shared = SharedTimer::instance();
    Infra::CGuard guard(shared.lock);
    if (shared.timer != nullptr) {
        shared.timer->Close();
        shared.timer = nullptr;
    }
}

void CSessionAliveTimer::setSharedPeriod(int64_t periodUs)
{
    SharedTimer& shared = SharedTimer::instance();
    Infra::CGuard guard(shared.lock);
    shared.periodUs = periodUs;
}

CSessionAliveTimer::CSessionAliveTimer(int ownerId)
    : m_ownerId(ownerId)
{
}

CSessionAliveTimer::~CSessionAliveTimer() = default;

int CSessionAliveTimer::start(int seconds, const Infra::TFunction0<void>& callback)
{
    Infra::CGuard guard(m_lock);
    m_callback = callback;
    // Rounds up to ticks of ten seconds: 25 gives 34 / 10 = 3. The divisor ignores
    // setSharedPeriod, so with a shorter period the callback comes proportionally sooner.
    m_tickTarget = seconds == 0 ? 1 : (seconds + 9) / 10;
    CNTimerEvent::Start();
    m_timerState = timerStarted;
    return 0;
}

int CSessionAliveTimer::stop()
{
    Infra::CGuard guard(m_lock);
    if (m_timerState != timerStopped && m_timerState != timerClosed) {
        CNTimerEvent::Stop();
        m_timerState = timerStopped;
    }
    return 0;
}

void CSessionAliveTimer::close()
{
    {
        Infra::CGuard guard(m_lock);
        m_timerState = timerClosed;
    }
    Close();
}

void CSessionAliveTimer::reset()
{
    Infra::CGuard guard(m_lock);
    if (m_timerState != timerClosed) {
        // The next tick makes this 0, so with a target of 3 the callback comes on the fourth tick,
        // after three full periods at least.
        m_tickCount = -1;
    }
}

int CSessionAliveTimer::handle_timer_event()
{
    Infra::TFunction0<void> due;
    {
        Infra::CGuard guard(m_lock);
        if (++m_tickCount != m_tickTarget) {
            return 0;
        }
        m_tickCount = 0;
        due = m_callback;
    }
    if (!due.empty()) {
        due();
    }
    return 0;
}

int CSessionAliveTimer::handle_closed(NetFramework::CNetHandler*)
{
    if (m_ownerId != 0) {
        // Comes before the delete, while the object can still post.
        Notify(m_ownerId, msgTimerClosed, 0);
    }
    delete this;
    return -1;
}

} // namespace StreamApp
} // namespace Orvik
