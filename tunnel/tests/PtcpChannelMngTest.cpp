#include "tunnel/PTCP/PtcpChannelMng.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/tests/LogLines.h"

using namespace Orvik::Tou;
using Orvik::Memory::TSharedPtr;
using TunnelTest::CLogLines;

namespace {

typedef TSharedPtr<CPtcpChannel> ChannelPtr;

ChannelPtr makeChannel()
{
    ChannelPtr channel;
    CPtcpChannelMng::create(channel, 0, 1 << 16, 1 << 16, CPtcpChannel::DataProc(), nullptr,
        TSharedPtr<Orvik::NATTraver::Socket>(), "device", 0);
    return channel;
}

} // namespace

TEST(PtcpChannelMng, LookupsAndRemovalsOfUnknownIds)
{
    CLogLines log;
    ChannelPtr out;
    EXPECT_FALSE(CPtcpChannelMng::getPtcpChannel(0, out));
    EXPECT_FALSE(out);
    EXPECT_TRUE(log.contains("Not found ptcp channel with id[0]")) << log.text();

    ChannelPtr channel = makeChannel();
    uint32_t id = channel->getId();
    EXPECT_NE(0u, id);
    ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(id, out));
    EXPECT_EQ(channel, out);
    out.reset();

    log.clear();
    EXPECT_TRUE(CPtcpChannelMng::destroy(id));
    EXPECT_FALSE(log.contains("not found")) << log.text();
    EXPECT_FALSE(CPtcpChannelMng::destroy(id));
    EXPECT_TRUE(log.contains("not found the channel id[" + std::to_string(id) + "]")) << log.text();
    EXPECT_FALSE(CPtcpChannelMng::getPtcpChannel(id, out));

    // The holder's share still works once the table let go of it.
    EXPECT_EQ(1, channel.use_count());
    channel->setState(ptcpChannelConnSuccess);
    EXPECT_EQ(ptcpChannelConnSuccess, channel->getState());
    EXPECT_EQ(id, channel->getId());
}

TEST(PtcpChannelMng, DestroyByChannelFindsItUnderAnyId)
{
    CLogLines log;
    ChannelPtr channel = makeChannel();
    ChannelPtr other = makeChannel();
    uint32_t id = channel->getId();
    channel->setId(id + 1);
    size_t before = CPtcpChannelMng::count();
    CPtcpChannelMng::destroyByChannel(channel);
    EXPECT_EQ(before - 1, CPtcpChannelMng::count());
    ChannelPtr out;
    EXPECT_FALSE(CPtcpChannelMng::getPtcpChannel(id, out));
    EXPECT_EQ(1, channel.use_count());
    CPtcpChannelMng::destroyByChannel(channel);
    EXPECT_EQ(before - 1, CPtcpChannelMng::count());
    ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(other->getId(), out));
    EXPECT_EQ(other, out);
    EXPECT_TRUE(CPtcpChannelMng::destroy(other->getId()));
}

// The same id sequence drawn again (the generator reseeded) runs into the
// channel holding the first id: the newcomer gets another id and the live
// channel keeps its entry.
TEST(PtcpChannelMng, ACollisionDrawsAnotherId)
{
    CLogLines log;
    CPtcpChannelMng::seedIds(12345);
    ChannelPtr first = makeChannel();
    CPtcpChannelMng::seedIds(12345);
    ChannelPtr second = makeChannel();
    EXPECT_NE(first->getId(), second->getId());
    EXPECT_TRUE(log.contains("repeat key[" + std::to_string(static_cast<int>(first->getId())) + "]")) << log.text();
    ChannelPtr out;
    ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(first->getId(), out));
    EXPECT_EQ(first, out);
    ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(second->getId(), out));
    EXPECT_EQ(second, out);
    EXPECT_TRUE(CPtcpChannelMng::destroy(first->getId()));
    EXPECT_TRUE(CPtcpChannelMng::destroy(second->getId()));
}

// Threads that all restart the id sequence before each channel draw the
// same id at once, again and again; still each finds its own channel under
// the id it got, never one that replaced it.
TEST(PtcpChannelMng, ConcurrentCollisionsNeverReplaceALiveChannel)
{
    CLogLines log(Orvik::Infra::printLevelError, 0);
    size_t before = CPtcpChannelMng::count();
    const int threads = 4, each = 20000;
    std::atomic<int> failures { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&failures] {
            for (int i = 0; i < each; ++i) {
                CPtcpChannelMng::seedIds(99);
                ChannelPtr channel = makeChannel();
                ChannelPtr out;
                if (!CPtcpChannelMng::getPtcpChannel(channel->getId(), out) || out != channel) {
                    ++failures;
                }
                if (!CPtcpChannelMng::destroy(channel->getId())) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(before, CPtcpChannelMng::count());
}

// 4 threads create, look up and destroy 10 000 channels in all, all alive
// at once per thread: every id is unique and not 0, the ids spread evenly
// over all 32 bits (a peer that sends ids back cannot guess another
// client's from a narrow or lopsided range), and the table ends empty.
TEST(PtcpChannelMng, TenThousandChannelsFromFourThreads)
{
    CLogLines log(Orvik::Infra::printLevelError, 0);
    size_t before = CPtcpChannelMng::count();
    const int threads = 4, each = 2500;
    std::mutex idsLock;
    std::set<uint32_t> ids;
    std::atomic<int> failures { 0 };
    int bitCounts[32] = {};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::vector<ChannelPtr> mine;
            for (int i = 0; i < each; ++i) {
                mine.push_back(makeChannel());
                uint32_t id = mine.back()->getId();
                std::lock_guard<std::mutex> g(idsLock);
                if (id == 0 || !ids.insert(id).second) {
                    ++failures;
                }
                for (int b = 0; b < 32; ++b) {
                    bitCounts[b] += (id >> b) & 1;
                }
            }
            for (auto& channel : mine) {
                ChannelPtr out;
                if (!CPtcpChannelMng::getPtcpChannel(channel->getId(), out) || out != channel) {
                    ++failures;
                }
            }
            for (auto& channel : mine) {
                if (!CPtcpChannelMng::destroy(channel->getId())) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(static_cast<size_t>(threads * each), ids.size());
    // Each bit is set in about half the ids (0.5 % standard deviation).
    for (int b = 0; b < 32; ++b) {
        EXPECT_NEAR(threads * each / 2, bitCounts[b], threads * each / 10) << "bit " << b;
    }
    EXPECT_EQ(before, CPtcpChannelMng::count());
}
