// The channel-handler pool: its configuration, the pass grid, and handler
// threads serving channels that come and go, with no console component.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"
#include "naa/Assistance.h"
#include "naa/tests/FunctionLines.h"

using namespace Orvik::NetAutoAdaptor;
using Orvik::Infra::CThread;
using Orvik::Test::eventually;

namespace {

// Every handler passes on the slot boundaries.
TEST(PassGrid, StallsAndLongRunsStartAFreshGrid)
{
    const int32_t slot = 5000;
    CPassGrid grid;
    grid.align(1000000 + 1234, slot);
    EXPECT_EQ(grid.baseTime(), 1000000u);
    grid.countPass();
    EXPECT_EQ(grid.sleepAfterPass(1000000 + 2000, slot), 2 * slot - 2000);
    // Thirty slots late: no burst of missed passes, one slot's sleep.
    EXPECT_EQ(grid.sleepAfterPass(1000000 + 31 * slot + 700, slot), slot);
    EXPECT_EQ(grid.passCount(), 0);
    EXPECT_EQ(grid.baseTime(), 1000000u + 31 * slot);
    // Past 36 minutes at 5 ms the product leaves 32 bits; the grid holds.
    CPassGrid late;
    late.align(0, slot);
    for (int i = 0; i < 500000; ++i) {
        late.countPass();
    }
    EXPECT_EQ(late.sleepAfterPass(500001ull * slot - 100, slot), 100);
    EXPECT_EQ(late.passCount(), 500000);
}

// A handler woken from its sleep passes at the next time of the grid, and
// its grid goes on from there.
TEST(PassGrid, AWakeTakesTheNextTimeOfTheGrid)
{
    const int32_t slot = 5000;
    const struct {
        uint64_t now;
        uint64_t next;
    } cases[] = {
        {1000000 + 2000, 1000000 + slot},
        // On a time of the grid: that pass is under way, the next one is due.
        {1000000, 1000000 + slot},
        {1000000 - 1, 1000000},
        {1000, slot},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CPassGrid::nextPassAfter(c.now, slot), c.next) << c.now;
    }
    CPassGrid grid;
    grid.resumeAt(1005000, slot);
    grid.countPass();
    EXPECT_EQ(grid.sleepAfterPass(1005000 + 300, slot), slot - 300);
    grid.countPass();
    EXPECT_EQ(grid.sleepAfterPass(1005000 + slot + 100, slot), slot - 100);
}

// One channel as the thread tests drive it: the thread that serves it, and
// whether it was served after it reported closed or on another handler's
// thread than expected.
struct Channel {
    int id = 0;
    std::atomic<int> ticks{0};
    std::atomic<int> closeAfter{-1};
    std::atomic<bool> closed{false};
    std::atomic<bool> servedAfterClose{false};
    std::atomic<int> thread{0};
    const std::atomic<int>* expectedThread = nullptr;
    std::atomic<bool> wrongThread{false};
    std::atomic<int> stallMs{0};
    // When the first passes ran, in microseconds.
    std::atomic<uint64_t> passAt[8] = {};

    int proc(int& keep)
    {
        if (closed) {
            servedAfterClose = true;
        }
        thread = CThread::getCurrentThreadID();
        if (expectedThread != nullptr && expectedThread->load() != thread) {
            wrongThread = true;
        }
        int stall = stallMs.exchange(0);
        if (stall > 0) {
            CThread::sleepMs(stall);
        }
        int n = ++ticks;
        if (n <= 8) {
            passAt[n - 1] = Orvik::Infra::CTime::monotonicMicroseconds();
        }
        int limit = closeAfter;
        keep = limit >= 0 && n >= limit ? 0 : 1;
        if (keep == 0) {
            closed = true;
        }
        return 0;
    }
    int add()
    {
        return CAssistance::addChannel(id, {}, ChannelProc(&Channel::proc, this), ChannelDumpProc());
    }
};

class Assistance : public ::testing::Test {
protected:
    void TearDown() override { CAssistance::uninit(); }
};

TEST_F(Assistance, ConfigurationAndRefusals)
{
    // Before init a channel is a broken invariant.
    Channel early;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CAssistance::addChannel(1, {}, ChannelProc(&Channel::proc, &early), ChannelDumpProc()),
                 "assertion \\(m_chaChain.size\\(\\)\\) failed.*Please initialize Assistance first");
    EXPECT_EQ(CAssistance::channelCount(), -1);

    struct Case {
        int ms;
        bool force;
        int slot;
    } slots[] = {{0, false, 1}, {100, false, 40}, {50, true, 50}, {5, false, 5}};
    for (const Case& c : slots) {
        CAssistance::setSlot(c.ms, c.force);
        AssistanceConfig config;
        CAssistance::getConfig(config);
        EXPECT_EQ(config.ThreadSlot, c.slot) << c.ms;
    }
    CAssistance::setThread(1, 0);
    {
        Orvik::Test::CPrintCapture capture(Orvik::Infra::printLevelError);
        ASSERT_EQ(CAssistance::init(-2), 0);
        EXPECT_TRUE(capture.contains("registerCmd error!")) << "no console component in this program";
    }
    AssistanceConfig config;
    CAssistance::getConfig(config);
    EXPECT_EQ(config.ConfigThreadNum, 2 * static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_EQ(config.priority, 1);
    ASSERT_EQ(CAssistance::init(8), 0);
    CAssistance::getConfig(config);
    EXPECT_EQ(config.ConfigThreadNum, 2 * static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_EQ(CAssistance::addChannel(-1, {}, ChannelProc(&Channel::proc, &early), ChannelDumpProc()), -1);
    EXPECT_EQ(CAssistance::channelCount(), 0);
}

// Guards against a channel answered 0 while no thread serves it, and against
// its item keeping the handler from starting for the next channel.
TEST_F(Assistance, AChannelNoThreadServesIsRefusedAndLeavesItsHandlerFreeToStart)
{
    ASSERT_EQ(CAssistance::init(8), 0);
    Channel channel;
    CAssistance::setSlot(0, true);
    EXPECT_EQ(CAssistance::addChannel(3, {}, ChannelProc(&Channel::proc, &channel), ChannelDumpProc()), -1);
    EXPECT_EQ(CAssistance::channelCount(), 0);
    CAssistance::setSlot(5);
    channel.closeAfter = 1;
    EXPECT_EQ(CAssistance::addChannel(3, {}, ChannelProc(&Channel::proc, &channel), ChannelDumpProc()), 0);
    EXPECT_TRUE(eventually([&] { return channel.closed.load() && CAssistance::channelCount() == 0; }));
}

// The pool's lines name the pool's own functions, qualified as the
// compiler writes them: log readers search for those names.
TEST_F(Assistance, LinesNameThePoolsFunctions)
{
    ASSERT_EQ(CAssistance::init(8), 0);
    Orvik::Test::CPrintCapture quiet(Orvik::Infra::printLevelInfo);
    Orvik::Test::CFunctionLines lines;
    CAssistance::dump();
    Channel channel;
    CAssistance::setSlot(0, true);
    EXPECT_EQ(CAssistance::addChannel(3, {}, ChannelProc(&Channel::proc, &channel), ChannelDumpProc()), -1);
    CAssistance::setSlot(5);
    EXPECT_TRUE(lines.has("Orvik::NetAutoAdaptor::CAssistanceImp::dump", "-ConfigThreadNum")) << lines.text();
    EXPECT_TRUE(lines.has("Orvik::NetAutoAdaptor::CChannelHandler::addChannel", "channel handler thread failed"))
        << lines.text();
    EXPECT_TRUE(lines.has("Orvik::NetAutoAdaptor::CAssistanceImp::addChannel", "channel 3 not added"))
        << lines.text();
    EXPECT_EQ(lines.text().find("CAssistance::"), std::string::npos) << lines.text();
    EXPECT_EQ(lines.text().find("{anonymous}"), std::string::npos) << lines.text();
}

// Eight handlers at 5 ms: threads add and close channels at once while the
// slot changes, handlers end with their last channel and restart, a stall
// re-aligns the grid, and uninit ends it all.
TEST_F(Assistance, HandlersServeTheirChannelsUnderLoad)
{
    CAssistance::setSlot(5);
    ASSERT_EQ(CAssistance::init(8), 0);
    // A probe per handler keeps its thread (and its id) for the first phase.
    Channel probes[8];
    for (int i = 0; i < 8; ++i) {
        probes[i].id = i;
        ASSERT_EQ(probes[i].add(), 0);
    }
    ASSERT_TRUE(eventually([&] {
        for (const Channel& probe : probes) {
            if (probe.ticks == 0) {
                return false;
            }
        }
        return true;
    }));

    const int perThread = 40;
    std::vector<std::unique_ptr<Channel>> channels(4 * perThread);
    for (size_t i = 0; i < channels.size(); ++i) {
        channels[i].reset(new Channel);
        channels[i]->id = static_cast<int>(i * 7 + 3);
        channels[i]->closeAfter = 1 + static_cast<int>(i % 5);
        channels[i]->expectedThread = &probes[channels[i]->id % 8].thread;
    }
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
        adders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                EXPECT_EQ(channels[static_cast<size_t>(t * perThread + i)]->add(), 0);
                if (i % 7 == 0) {
                    CAssistance::setSlot(4 + i % 3);
                }
                CThread::sleepMs(i % 3);
            }
        });
    }
    for (std::thread& t : adders) {
        t.join();
    }
    CAssistance::setSlot(5);
    EXPECT_TRUE(eventually([&] { return CAssistance::channelCount() == 8; }));
    for (const auto& c : channels) {
        EXPECT_TRUE(c->closed) << c->id;
        EXPECT_FALSE(c->servedAfterClose) << c->id;
        EXPECT_FALSE(c->wrongThread) << c->id;
    }
    for (Channel& probe : probes) {
        EXPECT_FALSE(probe.wrongThread);
        probe.closeAfter = 0;
    }
    ASSERT_TRUE(eventually([&] { return CAssistance::channelCount() == 0; }));

    // The handler's last channel closes as the next one arrives: either it
    // joins the running thread or the ended thread starts again.
    std::vector<std::unique_ptr<Channel>> pairs(200);
    for (size_t i = 0; i < pairs.size(); ++i) {
        pairs[i].reset(new Channel);
        pairs[i]->id = 5 + 8 * static_cast<int>(i % 3);
        pairs[i]->closeAfter = 1;
        ASSERT_EQ(pairs[i]->add(), 0);
        if (i % 2 == 1) {
            ASSERT_TRUE(eventually([&] { return pairs[i - 1]->closed.load(); }));
            CThread::sleepMs(static_cast<int>(i % 4));
        }
    }
    EXPECT_TRUE(eventually([&] { return CAssistance::channelCount() == 0; }));
    for (const auto& c : pairs) {
        EXPECT_TRUE(c->closed);
        EXPECT_FALSE(c->servedAfterClose);
    }

    // A stall of 30 slots is followed by passes on the grid, not a burst.
    Channel stalled;
    stalled.id = 8;
    stalled.stallMs = 150;
    ASSERT_EQ(stalled.add(), 0);
    ASSERT_TRUE(eventually([&] { return stalled.ticks >= 7; }));
    // Counted from the stalled pass: a pass made late by a loaded machine
    // is caught up with on the grid, which shortens the time after it.
    EXPECT_GE(stalled.passAt[6] - stalled.passAt[0], 15000u) << "six passes after the stall take at least 3 slots";

    // Channels still running when the pool goes.
    Channel running[3];
    for (int i = 0; i < 3; ++i) {
        running[i].id = i;
        ASSERT_EQ(running[i].add(), 0);
    }
    EXPECT_EQ(CAssistance::uninit(), 0);
    EXPECT_EQ(CAssistance::channelCount(), -1);
    int after = running[0].ticks;
    CThread::sleepMs(20);
    EXPECT_EQ(running[0].ticks, after);
}

// Channel ids 1..9 on 8 handlers: 1 and 9 share a thread, 8 is on handler 0.
TEST_F(Assistance, ChannelIdModuloThePool)
{
    CAssistance::setSlot(5);
    ASSERT_EQ(CAssistance::init(8), 0);
    Channel channels[10];
    for (int id = 1; id <= 9; ++id) {
        channels[id].id = id;
        ASSERT_EQ(channels[id].add(), 0);
    }
    ASSERT_TRUE(eventually([&] { return channels[9].ticks > 2 && channels[1].ticks > 2; }));
    EXPECT_EQ(channels[1].thread.load(), channels[9].thread.load());
    for (int id = 2; id <= 8; ++id) {
        EXPECT_NE(channels[id].thread.load(), channels[1].thread.load()) << id;
    }
    EXPECT_EQ(CAssistance::channelCount(), 9);
    CAssistance::uninit();
}

} // namespace
