// Named one-shot and periodic timers. One scheduler thread ("TimerManager")
// keeps the started timers sorted by due time and hands each due callback to
// a pooled thread, so a slow callback never delays other timers; a callback
// still running when its timer falls due again skips that turn. The scheduler
// wakes every 10 ms and fires what fell due.
#pragma once

#include <cstdint>

#include "base/Infra3/Function.h"

namespace Orvik {
namespace Infra {

struct TimerRecord;

// Any thread starts, stops and destroys timers; callbacks run on pooled
// threads without any lock. The manager's nested lock guards every timer
// record, the timer list and the pool.
class CTimer {
public:
    typedef TFunction1<void, unsigned long> TimerProc;

    explicit CTimer(const char* name);
    // Waits for a running callback first, unless called from that callback.
    virtual ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // A period of 0 makes a one-shot timer; a delay of 0 fires at once. The
    // timeout is the pooled thread's watchdog deadline during each run.
    bool start(const TimerProc& callback, unsigned int delay, unsigned int period, unsigned long parameter = 0,
               unsigned int timeout = 0);
    // With callNow a started one-shot timer runs its callback at once.
    bool stop(bool callNow = false);
    // Stops, then waits until no callback of this timer runs on another thread.
    bool stopAndWait();
    void setPeriod(unsigned int period);

    const char* getName() const;
    bool isStarted() const;
    bool isCalled() const;
    bool isRunning() const;
    void setStatistics(bool on);

private:
    TimerRecord* m_internal;
};

class CTimerManager {
public:
    // Milliseconds of a monotonic clock.
    typedef TFunction0<uint64_t> ClockProc;

    static CTimerManager* instance();

    void printTimers();
    // Idle pooled threads kept; -1 keeps every one.
    bool limitIdleThreads(int count);
    // Replaces the scheduler's clock (an empty one restores the monotonic
    // clock). Only the new clock's advance counts from here on, so the
    // scheduler's time never goes back; tests drive long waits with it.
    void setClock(const ClockProc& clock);

private:
    CTimerManager();
};

} // namespace Infra
} // namespace Orvik
