// Cheap periodic callbacks for client sessions: every timer hangs on one
// process-wide reactor timer that ticks every 10 seconds and counts ticks up
// to its own target. A closed timer tells its owner handler, so that the
// owner knows no callback of it can run any more.
#pragma once

#include <cstdint>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "net/NetFramework/NTimer.h"

namespace Orvik {
namespace StreamApp {

// start, stop, reset and close from the session's threads, the ticks and
// handle_closed on the reactor thread that serves the shared timer. m_lock
// guards the tick count, target, callback and state; the callback runs
// outside it, so that it may stop or close its own timer.
class CSessionAliveTimer : public NetFramework::CNTimerEvent {
public:
    enum { timerCreated = 0, timerStarted, timerStopped, timerClosed };
    // The message a closed timer posts to its owner, with detail 0.
    enum { msgTimerClosed = 1 };
    static constexpr int64_t sharedPeriodUs = 10000000;

    // Creates the shared timer when there is none and attaches a new timer
    // for ownerId (0: nobody is told of the close).
    static CSessionAliveTimer* create(int ownerId);
    // Closes and forgets the shared timer, which closes the timers still on
    // it; the next create makes a new one.
    static void destroySharedTimer();
    // The period of the shared timers made from now on; tests shorten it.
    static void setSharedPeriod(int64_t periodUs);

    // Calls callback every ceil(seconds / 10) ticks, at least every tick; 0.
    int start(int seconds, const Infra::TFunction0<void>& callback);
    // 0; a stopped or closed timer stays as it is.
    int stop();
    // The reactor deletes the timer later, after the close notice.
    void close();
    // The next tick starts the count again; not after close.
    void reset();

    int handle_timer_event() override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

private:
    explicit CSessionAliveTimer(int ownerId);
    ~CSessionAliveTimer() override;

    int32_t m_tickCount = 0;
    Infra::TFunction0<void> m_callback;
    int32_t m_tickTarget = 1;
    int32_t m_timerState = timerCreated;
    const int m_ownerId;
    Infra::CSimpleMutex m_lock;
};

} // namespace StreamApp
} // namespace Orvik
