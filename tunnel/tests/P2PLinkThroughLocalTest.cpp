// The local-network link against the test's socket as the device: the
// subnet rule, its schedule (clock injected) and which answers it takes.
// In a network namespace of its own.
#include "tunnel/LinkThrough/P2PLinkThroughLocal.h"

#include <memory>

#include "tunnel/tests/LinkThroughPeers.h"
#include "tunnel/tests/LogLines.h"

using namespace TunnelTest;
using Orvik::Memory::TSharedPtr;
using Orvik::NATTraver::Address;

namespace {

TEST_F(LinkThroughTest, ConnectedSubnets)
{
    std::vector<LocalSubnet> subnets = { { 0x0a000001, 0xffffff00 }, { 0x7f000001, 0xff000000 },
                                         { 0xc0a80105, 0xffffffff } };
    struct Case {
        const char* ip;
        bool on;
    } cases[] = { { "10.0.0.77", true },   { "10.0.1.77", false },  { "127.9.9.9", true }, { "192.168.1.5", true },
                  { "192.168.1.6", false }, { "not an address", false }, { "", false } };
    for (const Case& c : cases) {
        EXPECT_EQ(c.on, onConnectedSubnet(c.ip, subnets)) << c.ip;
    }
    // The namespace's own loopback is among the host's subnets.
    EXPECT_TRUE(onConnectedSubnet("127.0.0.1", connectedSubnets()));
}

class LocalLink : public LinkThroughTest {
protected:
    void SetUp() override
    {
        LinkThroughTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        m_link.reset(new CP2PLinkThroughLocal("D1", LinkReportProc(&Reports::onReport, &m_reports), 1, 5544,
                                              "LocalUser", "local-pw"));
        m_link->setDestination("127.0.0.1", m_device.port());
        m_t0 = m_link->startTime();
        Address local;
        m_link->socket()->getLocalAddr(local);
        m_linkEnd = endpoint("127.0.0.1", local.getPort());
    }

    // The times at which a request left (Init turned into Wait).
    std::vector<uint64_t> beat(uint64_t from, uint64_t to)
    {
        std::vector<uint64_t> sent;
        for (uint64_t t = from; t <= to; ++t) {
            int before = m_link->getState();
            m_link->heartbeat(m_t0 + t);
            if (before == CP2PLinkThroughLocal::stateInit && m_link->getState() == CP2PLinkThroughLocal::stateWait) {
                sent.push_back(t);
            }
        }
        return sent;
    }

    CUdpSocket m_device;
    Reports m_reports;
    std::unique_ptr<CP2PLinkThroughLocal> m_link;
    uint64_t m_t0 = 0;
    sockaddr_in m_linkEnd = {};
    std::string m_lastRequest;
};

// Sends at about 0, 100, 300, 700 and 1500 ms; one failure at 2000 ms.
TEST_F(LocalLink, ScheduleAndOneFailure)
{
    std::vector<uint64_t> sent = beat(0, 2100);
    // Each wait ends one beat past its time and the send takes the next.
    const double expected[] = { 0, 100, 300, 700, 1500 };
    ASSERT_EQ(5u, sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_NEAR(expected[i] + 2 * static_cast<double>(i), static_cast<double>(sent[i]), 0.5) << i;
    }
    ASSERT_EQ(1u, m_reports.count());
    EXPECT_EQ(linkFailure, m_reports.events[0]);
    EXPECT_EQ(linkLocal, m_reports.kinds[0]);
    EXPECT_EQ(CP2PLinkThroughLocal::stateFail, m_link->getState());
    // Signed with the local credential it was given.
    SignalRecord record;
    ASSERT_TRUE(nextRequest(m_device, record, m_lastRequest, nullptr, 60000));
    EXPECT_NE(std::string::npos, m_lastRequest.find("Username=\"LocalUser\"")) << m_lastRequest;
    EXPECT_NE(std::string::npos, m_lastRequest.find("/device/D1/local-channel")) << m_lastRequest;
}

// A 200 that is there before our request is dropped; after the request a
// 401 records its sender and leaves the wait; the 200 of a host on our
// subnets is the link.
TEST_F(LocalLink, AnswersCountOnlyAfterTheRequest)
{
    CUdpSocket device2("127.0.0.2");
    ASSERT_TRUE(device2.sendTo(answer(200, "OK", 0), m_linkEnd));
    // Let it arrive before the first beat reads the socket.
    ASSERT_TRUE(eventually([&] { return pendingBytes(m_link->socket()->getFd()) > 0; }));
    ASSERT_EQ(1u, beat(0, 0).size());
    EXPECT_EQ(CP2PLinkThroughLocal::stateWait, m_link->getState());
    ASSERT_TRUE(m_device.sendTo(answer(401, "Unauthorized", 0), m_linkEnd));
    ASSERT_TRUE(readByBeats(m_link->socket()->getFd(), [&] { m_link->heartbeat(m_t0 + 1); }));
    EXPECT_EQ(m_device.port(), m_link->connection().peer.port);
    EXPECT_EQ(CP2PLinkThroughLocal::stateWait, m_link->getState());
    ASSERT_TRUE(m_device.sendTo(answer(200, "OK", 0), m_linkEnd));
    ASSERT_TRUE(eventually([&] {
        m_link->heartbeat(m_t0 + 2);
        return m_link->getState() == CP2PLinkThroughLocal::stateSuccess;
    }));
    ASSERT_EQ(1u, m_reports.count());
    EXPECT_EQ(linkSuccess, m_reports.events[0]);
    EXPECT_EQ(linkLocal, m_reports.kinds[0]);
    EXPECT_STREQ("127.0.0.1", m_reports.last.connection.peer.ip);
    EXPECT_EQ(m_device.port(), m_reports.last.connection.peer.port);
    EXPECT_EQ(1, m_reports.last.channelType);
    EXPECT_TRUE(m_reports.last.peerVersion.empty());
    int size = 0;
    m_link->socket()->getOption(Orvik::NATTraver::Socket::optionRecvBuffer, &size);
    EXPECT_GE(size, CP2PLinkThrough::linkBufferSize);
}

// The relay link-through against the test's socket, which plays the P2P
// server, the relay server and the agent; the clock is injected.

} // namespace
