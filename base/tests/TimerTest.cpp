/*
 * Tests the timers and their shared manager, partly on a clock moved by hand and partly on the
 * real one. FakeClock feeds the scheduler through fakeNow, and Probe is the callback target that
 * records each run and can block, stop or delete a timer from inside it. The TimerGrid tests start
 * a timer, advance the clock, let the callback settle and compare the total of calls. The other
 * tests use real time and poll for results, since callbacks run on pooled threads. The manager is
 * one object shared by all these tests, so a clock or thread limit set in one has to be undone
 * there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "base/Infra3/Timer.h"
#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"

using namespace Orvik::Infra;
using Orvik::Test::eventually;

namespace {

// The scheduler's clock, moved by hand. The scheduler reads it once per tick.
class FakeClock {
public:
    static FakeClock& instance()
    {
        static FakeClock clock;
        return clock;
    }

    // The value is loaded before the read is counted. A read may therefore pick up the old time,
    // be overtaken by move(), and only then raise the counter; advance() allows for that.
    uint64_t now()
    {
        uint64_t value = m_value.load();
        ++m_reads;
        return value;
    }

    // Moves the clock; the scheduler sees it at its next tick.
    void move(uint64_t milliseconds) { m_value += milliseconds; }

    // Moves the clock and returns once a whole scheduler tick has run with the new value.
    void advance(uint64_t milliseconds)
    {
        // The move comes before the counter is sampled. The first read counted afterwards may
        // still carry the old time, the second has the new one, and the third shows that the tick
        // which began with the second is over. With fewer than three the caller could look at the
        // timer before its turn was handled.
        move(milliseconds);
        uint64_t reads = m_reads.load();
        while (m_reads.load() < reads + 3) {
            CThread::sleepMs(1);
        }
    }

private:
    std::atomic<uint64_t> m_value{1000000};
    std::atomic<uint64_t> m_reads{0};
};

uint64_t fakeNow()
{
    return FakeClock::instance().now();
}

// Counts callback runs; a callback may be held until released.
class Probe {
public:
    // A run passes two marks: m_entered rises on entry, m_calls only once the hold is lifted.
    // While held, a probe thus shows one entry and no call. The wait gives up m_lock, so several
    // callbacks can be held at the same time and the test can still call release().
    void onTimer(unsigned long parameter)
    {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_parameters.push_back(parameter);
            m_threads.insert(CThread::getCurrentThreadID());
            ++m_entered;
            m_changed.notify_all();
            m_changed.wait(guard, [this] { return !m_hold; });
        }
        ++m_calls;
        if (m_selfStop != nullptr) {
            m_selfStopResult = m_selfStop.load()->stopAndWait() ? 1 : 0;
        }
        if (m_selfDelete != nullptr) {
            CTimer* timer = m_selfDelete;
            // The pointer is cleared first and the delete uses the local copy, so the probe is not
            // touched again after a test has seen null here and moved on.
            m_selfDelete = nullptr;
            delete timer;
        }
    }

    // The proc keeps a bare pointer to this probe, so the probe has to outlive the timer's runs.
    // The tests declare the probe before the timer, which destroys the timer first.
    CTimer::TimerProc proc() { return CTimer::TimerProc(&Probe::onTimer, this); }

    void hold()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hold = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hold = false;
        // Held callbacks and waitEntered() sleep on the same condition variable with different
        // conditions, so all are woken; waking a single one could pick a waiter whose condition is
        // still false.
        m_changed.notify_all();
    }
    // Counts entries since the probe was made, not callbacks inside at the moment. Gives false if
    // the count is not reached within 30 seconds.
    bool waitEntered(int count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_entered >= count; });
    }
    std::vector<unsigned long> parameters()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_parameters;
    }
    std::set<int> threads()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_threads;
    }

    std::atomic<int> m_calls{0};
    std::atomic<CTimer*> m_selfStop{nullptr};
    // Stays -1 until a callback has tried to stop its own timer, then holds 1 or 0 for what
    // stopAndWait() returned.
    std::atomic<int> m_selfStopResult{-1};
    std::atomic<CTimer*> m_selfDelete{nullptr};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_hold = false;
    int m_entered = 0;
    std::vector<unsigned long> m_parameters;
    std::set<int> m_threads;
};

// The scheduler runs on the hand-moved clock for the fixture's tests.
class TimerGrid : public ::testing::Test {
protected:
    void SetUp() override { CTimerManager::instance()->setClock(CTimerManager::ClockProc(&fakeNow)); }
    // An empty proc takes the hand-moved clock out of the manager again, so that the tests outside
    // this fixture do not run on a clock nobody moves.
    void TearDown() override { CTimerManager::instance()->setClock(CTimerManager::ClockProc()); }

    // Waits until no callback of the timer runs and returns the number of calls.
    int settledCalls(Probe& probe, CTimer& timer)
    {
        EXPECT_TRUE(eventually([&] { return !timer.isRunning(); }));
        return probe.m_calls;
    }
};

} // namespace

TEST_F(TimerGrid, FiresOnItsGrid)
{
    // Each step moves the clock and gives the total of calls expected by then, not the calls of
    // that step alone. A turn runs only when the clock is past its due time: with a delay of 100
    // there is no call at +100 and one at +101. In the stall row the clock goes from 1001 to 4501,
    // past the turns at 2000, 3000 and 4000, which yields one call; the next is due at 5000 and
    // runs at 5001.
    struct Step {
        uint64_t advance;
        int calls;
    };
    struct Case {
        const char* what;
        uint64_t unseen; // moved just before the start, between two ticks
        unsigned int delay;
        unsigned int period;
        std::vector<Step> steps;
        bool startedAfter;
        bool calledAfter;
    } cases[] = {
        {"one-shot after 100 ms", 0, 100, 0, {{0, 0}, {100, 0}, {1, 1}, {5000, 1}}, false, true},
        // The delay counts from the start, not from the scheduler's last tick.
        {"one-shot started between ticks", 9, 100, 0, {{100, 0}, {1, 1}}, false, true},
        // Delay 0 runs at once; due times stay on the grid of the first one.
        {"period 1000 from now", 0, 0, 1000, {{0, 1}, {1000, 1}, {1, 2}, {998, 2}, {1, 2}, {1, 3}}, true, false},
        {"period 1000 from between ticks", 9, 0, 1000, {{0, 1}, {1000, 1}, {1, 2}}, true, false},
        // A stall of 3500 ms gives one call and the next grid point after the clock.
        {"stall", 0, 0, 1000, {{1001, 2}, {3500, 3}, {498, 3}, {1, 3}, {1, 4}}, true, false},
        {"period 500 after 200", 0, 200, 500, {{200, 0}, {1, 1}, {499, 1}, {1, 2}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Probe probe;
        CTimer timer("grid");
        // Moved without waiting for a tick, so the scheduler's last reading may be 9 ms old at the
        // start. A delay of 100 counted from that reading would be over after 91 ms, and the step
        // at +100 would already see a call.
        FakeClock::instance().move(c.unseen);
        EXPECT_TRUE(timer.start(probe.proc(), c.delay, c.period, 7, 0));
        // A start with delay 0 calls at once; a turn that falls due while
        // that call still runs would be skipped.
        settledCalls(probe, timer);
        for (const Step& step : c.steps) {
            FakeClock::instance().advance(step.advance);
            EXPECT_EQ(settledCalls(probe, timer), step.calls) << "after +" << step.advance;
        }
        EXPECT_EQ(timer.isStarted(), c.startedAfter);
        // True for a one-shot that has run, false for a periodic timer that is still started,
        // however often it has called.
        EXPECT_EQ(timer.isCalled(), c.calledAfter);
        for (unsigned long p : probe.parameters()) {
            EXPECT_EQ(p, 7u);
        }
    }
}

TEST_F(TimerGrid, TurnsOfARunningCallbackAreSkipped)
{
    Probe probe;
    probe.hold();
    CTimer timer("slow");
    ASSERT_TRUE(timer.start(probe.proc(), 0, 1000));
    // The clock may move only once the callback is inside; otherwise the turns at 1000 and 2000
    // would not meet a running callback.
    ASSERT_TRUE(probe.waitEntered(1));
    // The callback takes 2500 ms: the two turns that fall due meanwhile are skipped.
    FakeClock::instance().advance(1001);
    // The time is moved in parts so that a tick sees each due turn while the callback runs, at
    // 1001 and at 2001. One jump of 2500 would test a stall instead.
    FakeClock::instance().advance(1000);
    FakeClock::instance().advance(499);
    EXPECT_TRUE(timer.isRunning());
    probe.release();
    EXPECT_EQ(settledCalls(probe, timer), 1);
    EXPECT_EQ(probe.parameters().size(), 1u) << "never two at once";

    FakeClock::instance().advance(500);
    EXPECT_EQ(settledCalls(probe, timer), 1) << "3000 is due, not yet past";
    FakeClock::instance().advance(1);
    EXPECT_EQ(settledCalls(probe, timer), 2);
}

TEST_F(TimerGrid, SetPeriodMovesThePendingDueTime)
{
    Probe probe;
    CTimer timer("moved");
    ASSERT_TRUE(timer.start(probe.proc(), 1000, 1000));
    timer.setPeriod(300);
    FakeClock::instance().advance(300);
    EXPECT_EQ(settledCalls(probe, timer), 0) << "due moved from 1000 to 300";
    FakeClock::instance().advance(1);
    EXPECT_EQ(settledCalls(probe, timer), 1);
    // The clock stands at 301 and the next turn is due at 600, so another 300 ms reaches 601, just
    // past it.
    FakeClock::instance().advance(300);
    EXPECT_EQ(settledCalls(probe, timer), 2) << "then every 300";
}

TEST(Timer, StopResults)
{
    Probe probe;
    CTimer timer("stopper");
    EXPECT_FALSE(timer.stop()) << "not started";
    EXPECT_FALSE(timer.stop(true));

    ASSERT_TRUE(timer.start(probe.proc(), 60000, 0, 3));
    EXPECT_TRUE(timer.isStarted());
    EXPECT_TRUE(timer.stop(true)) << "call now runs a one-shot at once";
    // The call made by stop(true) arrives on its own time, so it is polled for. The delay of 60000
    // ms rules out that the timer came due by itself.
    ASSERT_TRUE(eventually([&] { return probe.m_calls == 1; }));
    EXPECT_FALSE(timer.isStarted());
    EXPECT_TRUE(timer.isCalled());

    ASSERT_TRUE(timer.start(probe.proc(), 60000, 1000));
    EXPECT_TRUE(timer.stop(true)) << "a periodic timer is only stopped";
    // Unlike stop() on a timer never started, stopAndWait() gives true here although the timer is
    // already stopped. The one call counted below is still that of the one-shot.
    EXPECT_TRUE(timer.stopAndWait());
    EXPECT_EQ(probe.m_calls, 1);
}

// Guards against a timer firing before its delay is over: the delay is
// measured from the start, not from the scheduler's last tick.
TEST(Timer, RealClockOneShot)
{
    Probe probe;
    CTimer timer("real");
    // Taken before the start, so the measured span covers the whole delay. Polling and a busy
    // machine can only lengthen it, never make a timer look early.
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(timer.start(probe.proc(), 100, 0));
    ASSERT_TRUE(eventually([&] { return probe.m_calls == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100)) << "never early";
    EXPECT_TRUE(timer.isCalled());
    EXPECT_FALSE(timer.isStarted());
}

TEST(Timer, StopAndWaitWaitsForTheCallbackButNotFromIt)
{
    PrintCapture capture(printLevelInfo);
    {
        Probe probe;
        probe.hold();
        CTimer timer("waited");
        ASSERT_TRUE(timer.start(probe.proc(), 0, 0));
        ASSERT_TRUE(probe.waitEntered(1));
        std::atomic<bool> returned{false};
        std::thread stopper([&] {
            timer.stopAndWait();
            returned = true;
        });
        CThread::sleepMs(50);
        EXPECT_FALSE(returned) << "still in the callback";
        // The release has to come before the join: the stopper waits for the callback, and the
        // callback waits for this release.
        probe.release();
        stopper.join();
        EXPECT_TRUE(returned);
        EXPECT_EQ(probe.m_calls, 1);
        EXPECT_TRUE(capture.contains("CTimer::Stop 'waited' wait callback exit!"));
    }
    {
        Probe probe;
        CTimer timer("selfstop");
        // Set before the start, because a delay of 0 calls at once. The period keeps the timer
        // started during the callback, so there is something to stop; a stopAndWait() that waited
        // for its own callback would never return and the result would stay -1.
        probe.m_selfStop = &timer;
        ASSERT_TRUE(timer.start(probe.proc(), 0, 1000));
        ASSERT_TRUE(eventually([&] { return probe.m_selfStopResult == 1; }));
        EXPECT_FALSE(timer.isStarted());
    }
}

TEST(Timer, CallbackMayDestroyItsOwnTimer)
{
    Probe probe;
    // Owned by the callback, which deletes it; the test itself must not. The period of 1000 ms
    // means the timer is still started when it is destroyed.
    CTimer* timer = new CTimer("selfdelete");
    probe.m_selfDelete = timer;
    timer->setStatistics(true);
    ASSERT_TRUE(timer->start(probe.proc(), 0, 1000));
    ASSERT_TRUE(eventually([&] { return probe.m_calls == 1 && probe.m_selfDelete == nullptr; }));
    // The pooled thread finishes the run without touching the freed timer, and serves the next one.
    Probe next;
    CTimer other("afterwards");
    ASSERT_TRUE(other.start(next.proc(), 0, 0));
    EXPECT_TRUE(eventually([&] { return next.m_calls == 1; }));
}

TEST(TimerManager, IdleLimitStopsSurplusPooledThreads)
{
    const int parallel = 5;
    ASSERT_TRUE(CTimerManager::instance()->limitIdleThreads(2));
    Probe probe;
    // Held from the outset, so no pooled thread becomes free to serve a second timer and the five
    // callbacks need five threads.
    probe.hold();
    std::vector<std::unique_ptr<CTimer>> timers;
    for (int i = 0; i < parallel; ++i) {
        timers.emplace_back(new CTimer(("parallel" + std::to_string(i)).c_str()));
        ASSERT_TRUE(timers.back()->start(probe.proc(), 0, 0, static_cast<unsigned long>(i)));
    }
    ASSERT_TRUE(probe.waitEntered(parallel)) << "each callback holds its own pooled thread";
    std::set<int> threads = probe.threads();
    ASSERT_EQ(threads.size(), static_cast<size_t>(parallel));
    probe.release();

    // Counts how many of the five recorded threads the thread manager still knows.
    auto alive = [&] {
        int n = 0;
        for (int id : threads) {
            n += CThreadManager::instance()->hasThread(id) ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(eventually([&] { return alive() == 2; })) << alive() << " pooled threads left";
    // The poll above ends at the first moment two are left. The pause and second look show that
    // the count stays there and does not go on falling.
    CThread::sleepMs(50);
    EXPECT_EQ(alive(), 2);
    ASSERT_TRUE(CTimerManager::instance()->limitIdleThreads(-1));
}

TEST(TimerManager, TableShowsStartedTimers)
{
    PrintCapture capture(printLevelInfo);
    Probe probe;
    CTimer timer("listed");
    // The long delay keeps the callback from running, so the row must read Idle with 0 ms used of
    // the 5000 ms timeout given as the last argument.
    ASSERT_TRUE(timer.start(probe.proc(), 60000, 60000, 0, 5000));
    CTimerManager::instance()->printTimers();
    std::string text = capture.text();
    EXPECT_NE(text.find("Timers: ( "), std::string::npos) << text;
    EXPECT_NE(text.find("            Name            NextTime RunningTime Period   Used/Timeout State\n"),
              std::string::npos);
    EXPECT_NE(text.find("                  listed "), std::string::npos) << text;
    EXPECT_NE(text.find("  60000      0/  5000 Idle\n"), std::string::npos) << text;
    EXPECT_TRUE(timer.stopAndWait());
}
