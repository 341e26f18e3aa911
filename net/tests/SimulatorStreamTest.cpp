/*
 * Checks how a simulated stream limits what it sends to a given rate per time window. The clock is
 * a plain variable that the tests move by hand, so window edges are exact and nothing sleeps. The
 * first tests run with no stream set; the last ones put the simulator over a connected socket
 * pair.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <string>

#include "net/NetFramework/SimulatorStream.h"
#include "net/tests/StreamPair.h"

using namespace Orvik::NetFramework;

namespace {

uint64_t s_nowMs = 0;

uint64_t testClock()
{
    return s_nowMs;
}

class SimulatorStream : public ::testing::Test {
protected:
    void SetUp() override { s_nowMs = 1000000; }

    CSimulatorStream m_stream{CSimulatorStream::ClockProc(&testClock)};
};

} // namespace

TEST_F(SimulatorStream, OneMegabitLetsAWindowsShareThrough)
{
    // 1 Mbit is 1048576 bits, or 131072 bytes, which is the share of one window.
    ASSERT_EQ(m_stream.SetRate(1), 0);
    std::string data(200000, 'v');
    EXPECT_EQ(m_stream.Send(data.data(), 200000), 131072);
    EXPECT_EQ(m_stream.Send(data.data(), 200000), 0) << "the window's share is used up";
    s_nowMs += 1000;
    EXPECT_EQ(m_stream.Send(data.data(), 10), 0) << "a window lasts more than 1000 ms";
    s_nowMs += 1;
    EXPECT_EQ(m_stream.Send(data.data(), 10), 10);
}

TEST_F(SimulatorStream, HighRatesDoNotWrap)
{
    // 4096 Mbit/s would wrap to a limit of 0 in 32-bit arithmetic.
    ASSERT_EQ(m_stream.SetRate(4096), 0);
    std::string data(1000, 'v');
    EXPECT_EQ(m_stream.Send(data.data(), 1000), 1000);
}

TEST_F(SimulatorStream, WriteVStopsAtThePieceThatDidNotFit)
{
    ASSERT_EQ(m_stream.SetRate(1), 0);
    std::string data(100000, 'v');
    // The first piece passes whole and the second gets the remaining 31072 bytes of 131072, so the
    // third is not tried.
    struct iovec pieces[] = {{&data[0], 100000}, {&data[0], 100000}, {&data[0], 100000}};
    EXPECT_EQ(m_stream.WriteV(pieces, 3), 131072);
    EXPECT_EQ(m_stream.WriteV(nullptr, 1), -1);
}

TEST_F(SimulatorStream, SendsThroughTheRealStream)
{
    NetTest::StreamPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.connect("127.0.0.1"));
    EXPECT_EQ(m_stream.SetStream(&pair.client), pair.client.GetHandle());
    EXPECT_EQ(m_stream.GetType(), CSock::sockTypeSimulator);
    ASSERT_EQ(m_stream.SetRate(1), 0);
    EXPECT_EQ(m_stream.Send("abcdef", 6), 6);
    char buf[16];
    EXPECT_EQ(pair.server->Recv_n(buf, 6, 5000000), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST(SimulatorStreamHandle, TheStreamKeepsItsHandle)
{
    NetTest::StreamPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.connect("127.0.0.1"));
    {
        CSimulatorStream simulator;
        simulator.SetStream(&pair.client);
    }
    EXPECT_TRUE(pair.client.IsOpen());
    EXPECT_EQ(pair.client.Send("x", 1), 1) << "the simulator's end left the handle open";
}
