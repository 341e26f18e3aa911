/*
 * Checks when a session timer calls back, first with ticks the test makes itself, then with ticks
 * from the running reactor. The fixture starts the reactor, creates one timer and stops and closes
 * it afterwards. Callbacks do nothing but raise a counter, and the tests read time from how that
 * counter moves.
 */
#include "streamsvr/media/mediasession/SessionTimer.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/tests/ReactorSupport.h"

using namespace Orvik::StreamSvr;

namespace {

struct Calls {
    // Atomic because the reactor test polls it while callbacks come from outside the test body.
    std::atomic<int> count { 0 };
    void onCall() { ++count; }
    CSessionTimer::Callback callback() { return CSessionTimer::Callback(&Calls::onCall, this); }
};

// The ticks after which the callback ran, of ticks driven by the test.
std::vector<int> callTicks(CSessionTimer* timer, Calls& calls, int ticks)
{
    std::vector<int> at;
    for (int tick = 1; tick <= ticks; ++tick) {
        // A tick is recorded once however many calls it made, since only a change of the counter
        // is seen.
        int before = calls.count;
        timer->handle_timer_event();
        if (calls.count != before) {
            at.push_back(tick);
        }
    }
    return at;
}

class SessionTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        NetTest::startReactor();
        timer = CSessionTimer::create();
        ASSERT_NE(timer, nullptr);
    }
    void TearDown() override
    {
        // TearDown runs even when the assertion in SetUp failed, and the pointer is then null.
        if (timer != nullptr) {
            timer->stop();
            timer->close();
        }
    }

    CSessionTimer* timer = nullptr;
    Calls calls;
};

} // namespace

TEST_F(SessionTimer, CallsEveryIntervalAndKeepsTheCountAcrossAStop)
{
    ASSERT_EQ(timer->start(5, calls.callback()), 0);
    EXPECT_EQ(callTicks(timer, calls, 15), std::vector<int>({ 5, 10, 15 }));
    callTicks(timer, calls, 3);
    ASSERT_EQ(timer->stop(), 0);
    // This tick makes no call while stopped, yet it still advances the count from 3 to 4.
    EXPECT_TRUE(callTicks(timer, calls, 1).empty());
    ASSERT_EQ(timer->start(5, calls.callback()), 0);
    // 3 + 1 counted before: the 1st tick after the restart completes the 5.
    EXPECT_EQ(callTicks(timer, calls, 6), std::vector<int>({ 1, 6 }));
    ASSERT_EQ(timer->start(1, calls.callback()), 0);
    EXPECT_EQ(callTicks(timer, calls, 3), std::vector<int>({ 1, 2, 3 }));
}

TEST_F(SessionTimer, TheSharedReactorTimerTicksEveryStartedTimer)
{
    CSessionTimer* second = CSessionTimer::create();
    ASSERT_NE(second, nullptr);
    Calls other;
    ASSERT_EQ(timer->start(1, calls.callback()), 0);
    ASSERT_EQ(second->start(1, other.callback()), 0);
    EXPECT_TRUE(NetTest::eventually([&] { return calls.count >= 2 && other.count >= 2; }));
    second->stop();
    // Read after stop returned, so a later call would show as a difference.
    int seen = other.count;
    timer->stop();
    // Stopped: no call after stop returned, across more than one tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(other.count, seen);
    second->close();
}
