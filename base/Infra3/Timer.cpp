/*
 * Runs timer callbacks on a pool of threads under one scheduler thread. CTimer methods edit a
 * timer's record and the sorted list under the manager's lock. The scheduler wakes each tick,
 * moves its clock on and passes the due timers to fire(), which hands the callback to an idle or
 * new pooled thread through a semaphore. That thread runs it without the lock, detaches from the
 * record under the lock, then returns to the pool. The record's running pointer ties the two
 * sides: it prevents overlapping runs of one timer and tells stopAndWait() when the record is no
 * longer in use.
 */
#include "base/Infra3/Timer.h"

#include <atomic>
#include <cinttypes>
#include <mutex>
#include <vector>

#include "base/Infra3/NestedMutex.h"
#include "base/Infra3/Print.h"
#include "base/Infra3/Semaphore.h"
#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "base/Infra3/Utils.h"

namespace Orvik {
namespace Infra {

namespace {

const char* const pooledName = "[Pooled]";
// The scheduler's sleep between two passes: a timer with a shorter period
// fires once a tick.
const int tickMilliseconds = 10;
const int schedulerWatchdogMilliseconds = 10000;

typedef std::lock_guard<CNestedMutex> NestedGuard;

class TimerManagerInternal;

// Runs one callback at a time for the manager. Its work fields are written
// under the manager's lock before the semaphore is posted.
class CTimerThread : public CThread {
public:
    explicit CTimerThread(TimerManagerInternal* manager) : CThread(pooledName, priorityDefault, policyNormal, 0), m_manager(manager) {}

    void threadProc() override;
    // Asks an idle thread to leave, waits for it and deletes it.
    void retire();

    CTimer::TimerProc m_callback;
    unsigned long m_parameter = 0;
    // Starts at zero, so a new thread blocks in threadProc() until fire() has filled in the work
    // fields and posted.
    CSemaphore m_semaphore{0};
    CTimerThread* m_nextIdle = nullptr;
    // Cleared under the manager's lock once the run is over, or by ~CTimer() when the callback
    // destroys its own timer.
    TimerRecord* m_timer = nullptr;
    std::atomic<bool> m_exit{false};

private:
    TimerManagerInternal* m_manager;
};

} // namespace

// Declared outside the unnamed namespace because Timer.h names this type. The atomic fields let
// isStarted(), isCalled() and isRunning() read without the lock; the list links and due time need
// it.
struct TimerRecord {
    uint64_t callbackTime = 0; // microseconds, summed while statistics is on
    uint64_t due = 0;
    uint64_t runStart = 0;
    uint32_t period = 0;
    uint32_t timeout = 0;
    CTimer::TimerProc callback;
    unsigned long parameter = 0;
    char name[32] = {};
    std::atomic<bool> started{false};
    // Set when a one-shot timer is fired, before its callback has run, and cleared by start().
    std::atomic<bool> called{false};
    TimerRecord* prev = nullptr;
    TimerRecord* next = nullptr;
    std::atomic<CTimerThread*> running{nullptr};
    // start() clears this, so statistics must be switched on again after each start.
    std::atomic<bool> statistics{false};
};

namespace {

// The scheduler thread and the pool; the nested lock guards the timer list,
// every timer record and the pool. Lives as long as the process: pooled
// threads may still finish callbacks while the process exits.
class TimerManagerInternal : public CThread {
public:
    static TimerManagerInternal* instance()
    {
        static TimerManagerInternal* manager = [] {
            TimerManagerInternal* m = new TimerManagerInternal;
            // Published apart from the static above, so that stopping or destroying a timer can
            // look for a manager without creating one and its thread.
            s_existing = m;
            m->CreateThread();
            return m;
        }();
        return manager;
    }
    // Null while no timer was ever started.
    static TimerManagerInternal* existing() { return s_existing; }

    void threadProc() override;
    // now: the present on the scheduler's clock, for the period grid.
    bool fire(TimerRecord* timer, uint64_t now);
    CTimerThread* takeIdleThread();
    void putTimerThread(CTimerThread* thread);
    void unlink(TimerRecord* timer);
    void insert(TimerRecord* timer);
    void setClock(const CTimerManager::ClockProc& clock);
    // The present on the scheduler's clock; m_clock is that of the last tick.
    uint64_t readClock()
    {
        uint64_t now = m_source();
        // Only the distance the source moved since setClock() counts. With m_clockBase 5000 and
        // m_sourceBase 200, a source reading of 350 gives 5150. The second branch keeps the
        // unsigned subtraction from wrapping when the source reads below its base.
        return now >= m_sourceBase ? m_clockBase + (now - m_sourceBase) : m_clockBase - (m_sourceBase - now);
    }

    CTimerThread* m_idleHead = nullptr;
    uint64_t m_clock = 0;
    TimerRecord* m_head = nullptr;
    CNestedMutex m_lock;
    int m_idleLimit = -1;
    int m_idleCount = 0;

private:
    TimerManagerInternal() : CThread("TimerManager", priorityTop, policyNormal, 0)
    {
        m_source = CTimerManager::ClockProc(&CTime::monotonicMilliseconds);
        m_clock = m_source();
        m_clockBase = m_clock;
        m_sourceBase = m_clock;
    }

    static std::atomic<TimerManagerInternal*> s_existing;

    CTimerManager::ClockProc m_source;
    uint64_t m_sourceBase = 0;
    uint64_t m_clockBase = 0;
};

std::atomic<TimerManagerInternal*> TimerManagerInternal::s_existing{nullptr};

void TimerManagerInternal::threadProc()
{
    while (looping()) {
        // Sleeps before taking the lock, so other threads can start and stop timers between
        // passes.
        sleepMs(tickMilliseconds);
        NestedGuard guard(m_lock);
        uint64_t previous = m_clock;
        m_clock = readClock();
        // Comes before the early continue, so the deadline is renewed even when a replaced clock
        // stands still.
        setTimeout(schedulerWatchdogMilliseconds, m_clock);
        if (m_clock == previous) {
            continue;
        }
        if (m_clock < previous) {
            reportAssertionFailure("0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        // The comparison is strict: a timer due at 100 fires in the first pass whose clock reads
        // 101 or more. The loop ends because fire() either drops a one-shot timer from the list or
        // moves a periodic one beyond m_clock.
        while (m_head != nullptr && m_head->due < m_clock) {
            fire(m_head, m_clock);
        }
    }
}

// Does nothing to the list when the record is not in it, since both links are then null and m_head
// is another record. stop() relies on this: it unlinks, and fire() unlinks again.
void TimerManagerInternal::unlink(TimerRecord* timer)
{
    if (timer->prev != nullptr) {
        timer->prev->next = timer->next;
    } else if (m_head == timer) {
        m_head = timer->next;
    }
    if (timer->next != nullptr) {
        timer->next->prev = timer->prev;
    }
    timer->prev = nullptr;
    timer->next = nullptr;
}

// Before the first timer due at the same time or later: equal due times fire newest first.
void TimerManagerInternal::insert(TimerRecord* timer)
{
    TimerRecord* before = nullptr;
    TimerRecord* after = m_head;
    while (after != nullptr && after->due < timer->due) {
        before = after;
        after = after->next;
    }
    timer->prev = before;
    timer->next = after;
    if (before != nullptr) {
        before->next = timer;
    } else {
        m_head = timer;
    }
    if (after != nullptr) {
        after->prev = timer;
    }
}

// Must be called with the lock held. Returns true only when a pooled thread took the callback; a
// periodic timer is back in the list by then, so a skipped turn does not end it.
bool TimerManagerInternal::fire(TimerRecord* timer, uint64_t now)
{
    unlink(timer);
    if (timer->period != 0) {
        // The next point of the period grid after the clock: a stall gives one call, not a burst.
        if (timer->due <= now) {
            // For due 100, period 30 and now 175, 75 / 30 gives 2, so due moves by 3 periods to
            // 190, still on the grid 100, 130, 160.
            timer->due += ((now - timer->due) / timer->period + 1) * timer->period;
        }
        insert(timer);
    } else {
        timer->started = false;
        timer->called = true;
    }
    // The last run has not finished, so this turn is dropped and not queued.
    if (timer->running != nullptr) {
        return false;
    }
    CTimerThread* thread = takeIdleThread();
    if (thread == nullptr) {
        return false;
    }
    timer->runStart = m_clock;
    timer->running = thread;
    thread->setName(timer->name);
    thread->setTimeout(static_cast<int>(timer->timeout));
    // The thread gets its own copy, so a start() with another callback during the run does not
    // replace the one being executed.
    thread->m_callback = timer->callback;
    thread->m_parameter = timer->parameter;
    thread->m_timer = timer;
    thread->m_semaphore.post();
    return true;
}

// Takes the thread that went idle last. The pool has no upper bound: when no thread is idle,
// another is created.
CTimerThread* TimerManagerInternal::takeIdleThread()
{
    if (m_idleHead != nullptr) {
        CTimerThread* thread = m_idleHead;
        m_idleHead = thread->m_nextIdle;
        thread->m_nextIdle = nullptr;
        --m_idleCount;
        return thread;
    }
    CTimerThread* thread = new CTimerThread(this);
    if (!thread->CreateThread()) {
        delete thread;
        return nullptr;
    }
    return thread;
}

void TimerManagerInternal::putTimerThread(CTimerThread* thread)
{
    // Threads over the limit are collected under the lock but retired after it is released, since
    // retire() waits for each to end and would hold up the scheduler.
    std::vector<CTimerThread*> cut;
    {
        NestedGuard guard(m_lock);
        if (thread == nullptr) {
            reportAssertionFailure("pThread", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        // The returning thread goes to the head and a positive limit keeps at least one, so it is
        // never among those cut and never waits for itself.
        thread->m_nextIdle = m_idleHead;
        m_idleHead = thread;
        ++m_idleCount;
        // A limit of 0 or below cuts nothing.
        if (m_idleLimit > 0 && m_idleLimit < m_idleCount) {
            CTimerThread* last = m_idleHead;
            // With a limit of 2 and idle threads A, B, C, one step makes B the last one kept, and
            // C is cut.
            for (int i = 1; i < m_idleLimit; ++i) {
                last = last->m_nextIdle;
            }
            for (CTimerThread* t = last->m_nextIdle; t != nullptr; t = t->m_nextIdle) {
                cut.push_back(t);
            }
            last->m_nextIdle = nullptr;
            m_idleCount = m_idleLimit;
        }
    }
    for (CTimerThread* t : cut) {
        t->retire();
    }
}

void TimerManagerInternal::setClock(const CTimerManager::ClockProc& clock)
{
    NestedGuard guard(m_lock);
    m_source = clock.empty() ? CTimerManager::ClockProc(&CTime::monotonicMilliseconds) : clock;
    m_sourceBase = m_source();
    // Continues from the last tick, so due times already in the list keep their meaning under the
    // new source.
    m_clockBase = m_clock;
}

void CTimerThread::threadProc()
{
    while (looping()) {
        m_semaphore.pend();
        // Tested after the wait, because retire() uses the same semaphore to wake the thread
        // without giving it work.
        if (m_exit) {
            break;
        }
        // Read once for the whole run: if statistics were switched on midway, begin would be 0 and
        // the entire clock reading would be added.
        bool statistics = m_timer->statistics;
        uint64_t begin = statistics ? CTime::monotonicMicroseconds() : 0;
        m_callback(m_parameter);
        setTimeout(0);
        setName(pooledName);
        {
            NestedGuard guard(m_manager->m_lock);
            // Null when the callback destroyed its own timer.
            if (m_timer != nullptr) {
                if (statistics) {
                    m_timer->callbackTime += CTime::monotonicMicroseconds() - begin;
                }
                // The last touch of the record. Once the lock is released, a thread waiting in
                // stopAndWait() may delete it.
                m_timer->running = nullptr;
            }
            m_timer = nullptr;
        }
        // Must follow the clearing of m_timer: as soon as the thread is in the pool, fire() may
        // give it a new job and write the same fields.
        m_manager->putTimerThread(this);
    }
}

void CTimerThread::retire()
{
    // Set before the post, so the woken thread sees it and leaves its loop.
    m_exit = true;
    m_semaphore.post();
    DestroyThread();
    delete this;
}

} // namespace

CTimer::CTimer(const char* name) : m_internal(new TimerRecord)
{
    INFRA_ASSERT(name != nullptr);
    boundedStrncpy(m_internal->name, sizeof(m_internal->name), name, sizeof(m_internal->name) - 1);
}

CTimer::~CTimer()
{
    stopAndWait();
    TimerManagerInternal* manager = TimerManagerInternal::existing();
    if (manager == nullptr) {
        delete m_internal;
        return;
    }
    NestedGuard guard(manager->m_lock);
    // Only a callback destroying its own timer can still be running here.
    if (CTimerThread* thread = m_internal->running) {
        // The pooled thread will finish after the record is gone; the null tells it to leave the
        // record alone.
        thread->m_timer = nullptr;
    }
    delete m_internal;
}

bool CTimer::start(const TimerProc& callback, unsigned int delay, unsigned int period, unsigned long parameter,
                   unsigned int timeout)
{
    TimerManagerInternal* manager = TimerManagerInternal::instance();
    NestedGuard guard(manager->m_lock);
    TimerRecord* t = m_internal;
    t->callback = callback;
    // From the present: measured from the last tick a timer would fire up to a tick before its delay is over.
    uint64_t now = manager->readClock();
    t->due = now + delay;
    t->period = period;
    t->timeout = timeout;
    t->parameter = parameter;
    t->called = false;
    t->statistics = false;
    // A restart takes the timer out of its old place first, as insert() would otherwise link the
    // same record twice.
    if (t->started) {
        manager->unlink(t);
    }
    manager->insert(t);
    t->started = true;
    // fire() runs after started is set, because it clears the flag again for a one-shot timer.
    // With a delay of 0 the result tells whether a thread took the callback.
    return delay == 0 ? manager->fire(t, now) : true;
}

bool CTimer::stop(bool callNow)
{
    TimerManagerInternal* manager = TimerManagerInternal::existing();
    if (manager == nullptr) {
        return false;
    }
    NestedGuard guard(manager->m_lock);
    TimerRecord* t = m_internal;
    if (!t->started) {
        return false;
    }
    manager->unlink(t);
    t->started = false;
    // A periodic timer ignores callNow, since fire() would put it back in the list.
    if (t->period == 0 && callNow) {
        return manager->fire(t, manager->m_clock);
    }
    return true;
}

bool CTimer::stopAndWait()
{
    // Taking the timer off the list first keeps the scheduler from beginning another run during
    // the wait.
    stop(false);
    TimerManagerInternal* manager = TimerManagerInternal::existing();
    if (manager == nullptr) {
        return true;
    }
    TimerRecord* t = m_internal;
    int self = CThread::getCurrentThreadID();
    manager->m_lock.lock();
    for (unsigned long passes = 0;; ++passes) {
        CTimerThread* thread = t->running;
        // A callback stopping its own timer must not wait for itself. The lock keeps the thread
        // object alive for this call, because the thread clears running under the lock before it
        // can be pooled and retired.
        if (thread == nullptr || thread->getThreadID() == self) {
            break;
        }
        // Printed on the first pass and then about every 5 seconds, 500 sleeps of 10 ms.
        if (passes % 500 == 0) {
            printInfo("[%s:%d] this:%p tid:%d, CTimer::Stop '%s' wait callback exit!\n", __FILE__, __LINE__,
                      static_cast<void*>(this), self, t->name);
        }
        // The pooled thread needs this lock to clear running, so holding it through the sleep
        // would make the wait endless.
        manager->m_lock.unlock();
        CThread::sleepMs(tickMilliseconds);
        manager->m_lock.lock();
    }
    manager->m_lock.unlock();
    return true;
}

void CTimer::setPeriod(unsigned int period)
{
    TimerManagerInternal* manager = TimerManagerInternal::instance();
    NestedGuard guard(manager->m_lock);
    TimerRecord* t = m_internal;
    bool listed = t->started;
    if (listed) {
        manager->unlink(t);
    }
    // Counts the new period from the previous grid point: due 1000 with period 300 changed to 500
    // gives 700 + 500 = 1200. If the result is already past, the next pass that sees the clock
    // advance fires the timer.
    t->due = t->due - t->period + period;
    t->period = period;
    if (listed) {
        manager->insert(t);
    }
}

const char* CTimer::getName() const
{
    return m_internal->name;
}

bool CTimer::isStarted() const
{
    return m_internal->started;
}

bool CTimer::isCalled() const
{
    return m_internal->called;
}

bool CTimer::isRunning() const
{
    return m_internal->running != nullptr;
}

void CTimer::setStatistics(bool on)
{
    m_internal->statistics = on;
}

CTimerManager::CTimerManager()
{
    printTrace("[%s:%d] this:%p tid:%d, CTimerManager::CTimerManager()>>>>>>>>>\n", __FILE__, __LINE__,
               static_cast<void*>(this), CThread::getCurrentThreadID());
    TimerManagerInternal::instance();
}

CTimerManager* CTimerManager::instance()
{
    static CTimerManager* manager = new CTimerManager;
    return manager;
}

void CTimerManager::printTimers()
{
    TimerManagerInternal* m = TimerManagerInternal::instance();
    NestedGuard guard(m->m_lock);
    printInfo("Timers: ( %" PRIu64 " Milli-Seconds Elapsed )\n", m->m_clock);
    printInfo("            Name            NextTime RunningTime Period   Used/Timeout State\n");
    printInfo("____________________________________________________________________________\n");
    // Only started timers are in the list, so a one-shot timer whose callback is still running
    // does not appear.
    for (TimerRecord* t = m->m_head; t != nullptr; t = t->next) {
        bool running = t->running != nullptr;
        printInfo("%24s %11" PRIu64 " %11" PRIu64 " %6u %6d/%6u %s\n", t->name, t->due, t->callbackTime / 1000,
                  t->period, running ? static_cast<int>(m->m_clock - t->runStart) : 0, t->timeout,
                  running ? "Running" : "Idle");
    }
    printInfo("\n");
}

bool CTimerManager::limitIdleThreads(int count)
{
    TimerManagerInternal* m = TimerManagerInternal::instance();
    NestedGuard guard(m->m_lock);
    // Takes effect when a thread next returns to the pool; idle threads are not cut here.
    m->m_idleLimit = count;
    return true;
}

void CTimerManager::setClock(const ClockProc& clock)
{
    // The given clock is then called under the manager's lock, on each scheduler pass and each
    // start(), so it should return quickly.
    TimerManagerInternal::instance()->setClock(clock);
}

} // namespace Infra
} // namespace Orvik
