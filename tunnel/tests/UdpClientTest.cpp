// The polled UDP client: its callbacks on the "udp client thread", the
// one-shot timer and its end.
#include "tunnel/P2PSDK/UdpClient.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"

using namespace Orvik::Tou;
using Orvik::Test::eventually;

namespace {

// Polls and timer counts from the udp client thread; atomics.
class Counter : public IUdpClientNotify {
public:
    void onPacket() override { ++packets; }
    void onTimer() override { ++timers; }
    bool onStop() override
    {
        ++stops;
        return true;
    }
    std::atomic<int> packets{ 0 };
    std::atomic<int> timers{ 0 };
    std::atomic<int> stops{ 0 };
};

TEST(UdpClient, PollsFiresTheTimerOnceAndStops)
{
    Counter counter;
    CUdpClient client(&counter);
    ASSERT_TRUE(client.start(nullptr));
    ASSERT_TRUE(eventually([&] { return counter.packets.load() > 2; }, 60000));
    client.startTimer(0);
    ASSERT_TRUE(eventually([&] { return counter.timers.load() == 1; }, 60000));
    int seen = counter.packets.load();
    ASSERT_TRUE(eventually([&] { return counter.packets.load() > seen + 2; }, 60000));
    EXPECT_EQ(1, counter.timers.load());
    EXPECT_TRUE(client.stop());
    EXPECT_EQ(1, counter.stops.load());
    // Stop returns after a poll in progress: no poll comes after it.
    int after = counter.packets.load();
    Counter other;
    CUdpClient probe(&other);
    ASSERT_TRUE(probe.start(nullptr));
    ASSERT_TRUE(eventually([&] { return other.packets.load() > 2; }, 60000));
    EXPECT_EQ(after, counter.packets.load());
    probe.stop();
}

TEST(UdpClient, RemovingAnUnknownPollChangesNothing)
{
    Counter counter;
    CUdpClient client(&counter);
    ASSERT_TRUE(client.start(nullptr));
    Counter stranger;
    CUdpClient unknown(&stranger);
    CUdpClientSingleThread::instance()->removePoll(UdpPollProc(&IUdpClientNotify::onStop, static_cast<IUdpClientNotify*>(&stranger)));
    int seen = counter.packets.load();
    ASSERT_TRUE(eventually([&] { return counter.packets.load() > seen + 2; }, 60000));
    client.stop();
}

} // namespace
