#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "base/Infra3/Time.h"
#include "base/tests/TestSupport.h"
#include "tunnel/net/NATEventDriver.h"
#include "tunnel/tests/LogLines.h"

using Orvik::NATTraver::CNATEventDriver;
using Orvik::NATTraver::NATEvent;
using Orvik::Test::eventually;
using TunnelTest::CLogLines;

namespace {

// Counts its calls; answers true for its first `keep` calls.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<uint64_t> lastNow{0};
    int keep;
    CNATEventDriver* driver = nullptr;
    Counter* attachOnFirstCall = nullptr;

    explicit Counter(int keepCalls) : keep(keepCalls) {}
    bool onTime(uint64_t now)
    {
        lastNow = now;
        int n = ++calls;
        if (n == 1 && attachOnFirstCall != nullptr) {
            driver->attach(attachOnFirstCall->event());
        }
        return n <= keep;
    }
    NATEvent event() { return NATEvent(&Counter::onTime, this); }
};

} // namespace

TEST(NATEventDriver, EventsRunUntilTheyAnswerFalse)
{
    CLogLines log(Orvik::Infra::printLevelInfo);
    Counter once(0);
    Counter thrice(2);
    Counter always(1 << 30);
    CNATEventDriver driver;
    driver.attach(once.event());
    driver.attach(thrice.event());
    driver.attach(always.event());
    EXPECT_TRUE(log.contains("attach event, total event count[3]\n")) << log.text();
    uint64_t before = Orvik::Infra::CTime::monotonicMilliseconds();
    driver.start();
    driver.start(); // already running: nothing more
    ASSERT_TRUE(eventually([&] { return always.calls >= 10; }, 60000));
    driver.stop();
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(thrice.calls, 3);
    EXPECT_GE(always.lastNow.load(), before);
    int stoppedAt = always.calls;
    driver.stop();
    EXPECT_EQ(always.calls, stoppedAt) << "nothing runs once stopped";
}

TEST(NATEventDriver, AnEventMayAttachAnotherToItsOwnDriver)
{
    CNATEventDriver driver;
    Counter joined(1 << 30);
    Counter first(1 << 30);
    first.driver = &driver;
    first.attachOnFirstCall = &joined;
    driver.attach(first.event());
    driver.start();
    ASSERT_TRUE(eventually([&] { return joined.calls >= 3; }, 60000));
}

TEST(NATEventDriver, EmptyDriverRunsUntilStopped)
{
    CNATEventDriver driver;
    driver.start();
    ASSERT_TRUE(eventually([&] { return driver.getThreadID() != -1; }, 60000));
    EXPECT_TRUE(driver.looping());
    driver.stop();
    EXPECT_FALSE(driver.looping());
}
