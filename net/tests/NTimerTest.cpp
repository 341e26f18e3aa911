#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/tests/PrintCapture.h"
#include "net/NetFramework/NTimer.h"
#include "net/tests/NetNamespace.h"
#include "net/tests/ReactorSupport.h"

using namespace Orvik::NetFramework;
using NetTest::eventually;
using NetTest::monotonicUs;

namespace {

// Records its ticks; may hold each one for a while.
class TickEvent : public CNTimerEvent {
public:
    int handle_timer_event() override
    {
        if (closedSeen > 0) {
            lateTick = true;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            ticks.push_back(monotonicUs());
        }
        if (holdUs > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(holdUs.exchange(holdOnce ? 0 : holdUs.load())));
        }
        return 0;
    }
    int handle_closed(CNetHandler*) override
    {
        ++closedSeen;
        return 0;
    }

    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return ticks.size();
    }
    std::vector<int64_t> times()
    {
        std::lock_guard<std::mutex> guard(lock);
        return ticks;
    }

    std::atomic<int64_t> holdUs{0};
    bool holdOnce = false;
    std::atomic<int> closedSeen{0};
    std::atomic<bool> lateTick{false};

private:
    std::mutex lock;
    std::vector<int64_t> ticks;
};

class NTimerTest : public ::testing::Test {
protected:
    void SetUp() override { NetTest::startReactor(); }

    // Closes the timer and waits for every event's handle_closed.
    void finish(CNTimer* timer, const std::vector<TickEvent*>& events)
    {
        timer->Close();
        for (TickEvent* ev : events) {
            ASSERT_TRUE(eventually([ev] { return ev->closedSeen > 0; }));
            EXPECT_EQ(ev->closedSeen, 1);
            delete ev;
        }
    }
};

} // namespace

// Slow tick callbacks do not shift the cadence: ticks stay on start + k periods.
TEST_F(NTimerTest, KeepsItsCadenceWhenTicksAreSlow)
{
    const int64_t period = 50000;
    int64_t created = monotonicUs();
    CNTimer* timer = CNTimer::Create(period);
    TickEvent* ev = new TickEvent;
    ev->holdUs = 30000;
    ASSERT_EQ(timer->AddEvent(ev), 0);
    ASSERT_EQ(ev->Start(), 0);
    ASSERT_TRUE(eventually([ev] { return ev->count() >= 8; }));
    std::vector<int64_t> times = ev->times();
    // Late ticks are caught up, so tick k never drifts a whole period.
    int64_t last = times[7] - created;
    EXPECT_GE(last, 8 * period - 2000 - period);
    EXPECT_LT(last, 8 * period + 2 * period) << "ticks drifted by their own length";
    finish(timer, {ev});
}

TEST_F(NTimerTest, StopAndStartResume)
{
    CNTimer* timer = CNTimer::Create(10000);
    TickEvent* ev = new TickEvent;
    ASSERT_EQ(timer->AddEvent(ev), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ev->count(), 0u) << "ready but not started";
    ASSERT_EQ(ev->Start(), 0);
    ASSERT_TRUE(eventually([ev] { return ev->count() >= 2; }));
    ASSERT_EQ(ev->Stop(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    size_t stopped = ev->count();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(ev->count(), stopped);
    ASSERT_EQ(ev->Start(), 0);
    ASSERT_TRUE(eventually([&] { return ev->count() > stopped; }));
    finish(timer, {ev});
}

TEST_F(NTimerTest, ClosedEventLeavesAtTheNextTick)
{
    CNTimer* timer = CNTimer::Create(10000);
    std::vector<TickEvent*> events;
    for (int i = 0; i < 5; ++i) {
        events.push_back(new TickEvent);
        ASSERT_EQ(timer->AddEvent(events.back()), 0);
        ASSERT_EQ(events.back()->Start(), 0);
    }
    ASSERT_TRUE(eventually([&] { return events[4]->count() >= 2; }));
    // First, middle and last: unlinking covers the head, the inside and the tail.
    for (int i : {0, 2, 4}) {
        events[static_cast<size_t>(i)]->Close();
        EXPECT_EQ(events[static_cast<size_t>(i)]->GetState(), CNTimerEvent::stateClosed);
    }
    for (int i : {0, 2, 4}) {
        TickEvent* ev = events[static_cast<size_t>(i)];
        ASSERT_TRUE(eventually([ev] { return ev->closedSeen > 0; }));
        size_t ticks = ev->count();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_EQ(ev->count(), ticks);
        EXPECT_FALSE(ev->lateTick);
        delete ev;
    }
    // The others still tick, and an event added after the tail is reached.
    size_t before = events[3]->count();
    TickEvent* added = new TickEvent;
    ASSERT_EQ(timer->AddEvent(added), 0);
    ASSERT_EQ(added->Start(), 0);
    ASSERT_TRUE(eventually([&] { return events[3]->count() > before + 2 && added->count() > 2; }));
    finish(timer, {events[1], events[3], added});
}

TEST_F(NTimerTest, EventNeverAddedClosesAtOnce)
{
    TickEvent* ev = new TickEvent;
    // Warnings and errors only: pool threads print debug lines of their own.
    PrintCapture capture(Orvik::Infra::printLevelWarn);
    EXPECT_EQ(ev->Start(), -1);
    EXPECT_TRUE(capture.contains("this timer event not ready for start!"));
    EXPECT_EQ(ev->Stop(), -1);
    EXPECT_TRUE(capture.contains("Can't stop a timer event not in running state!"));
    ev->Close();
    ASSERT_TRUE(eventually([ev] { return ev->closedSeen > 0; }));
    delete ev;
}

TEST_F(NTimerTest, ShortPeriodTicksEveryTwoMilliseconds)
{
    CNTimer* timer = CNTimer::Create(500);
    TickEvent* ev = new TickEvent;
    ASSERT_EQ(timer->AddEvent(ev), 0);
    ASSERT_EQ(ev->Start(), 0);
    ASSERT_TRUE(eventually([ev] { return ev->count() >= 30; }));
    std::vector<int64_t> times = ev->times();
    // A time-out may fire up to 2 ms early, so one interval can be near 0 and
    // a loaded machine has been seen to average 0.85 ms; catch-up ticks would
    // come microseconds apart, far below this bound.
    EXPECT_GE(times[29] - times[0], 29 * 2000 / 8);
    finish(timer, {ev});
}

// A tick that holds the thread for many periods re-bases the cadence instead
// of firing a burst of catch-up ticks.
TEST_F(NTimerTest, ReBasesInsteadOfCatchingUp)
{
    const int64_t period = 10000;
    CNTimer* timer = CNTimer::Create(period);
    TickEvent* ev = new TickEvent;
    ev->holdOnce = true;
    ASSERT_EQ(timer->AddEvent(ev), 0);
    ev->holdUs = 30 * period;
    ASSERT_EQ(ev->Start(), 0);
    ASSERT_TRUE(eventually([ev] { return ev->count() >= 1 && ev->holdUs == 0; }));
    int64_t resumed = ev->times()[0] + 30 * period;
    ASSERT_TRUE(eventually([ev] { return ev->count() >= 6; }));
    std::vector<int64_t> times = ev->times();
    // Ticks after the long one follow a period grid laid from its end: the
    // fifth comes five periods after it (a loaded machine only makes it
    // later; a time-out fires at most 2 ms early), where catching up would
    // fire the missed ticks 2 ms apart right at its end. Measured from the
    // end, not from the first tick after it, which a loaded machine may delay.
    EXPECT_GE(times[5], resumed + 3 * period);
    finish(timer, {ev});
}

TEST(NTimerDeathTest, ReadyTwiceIsABrokenInvariant)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CNTimerEvent ev;
            ev.set_event_ready();
            ev.set_event_ready();
        },
        "ASSERT|assertion");
}
