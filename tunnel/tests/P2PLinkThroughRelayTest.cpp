// The relay link against the test's socket as the P2P server, the relay
// server and the agent; the clock is injected. In a network namespace of
// its own.
#include "tunnel/LinkThrough/P2PLinkThroughRelay.h"

#include <memory>

#include "tunnel/tests/LinkThroughPeers.h"
#include "tunnel/tests/LogLines.h"

using namespace TunnelTest;
using Orvik::Memory::TSharedPtr;
using Orvik::NATTraver::Address;

namespace {

class RelayLink : public LinkThroughTest {
protected:
    void SetUp() override
    {
        LinkThroughTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        make(0);
    }

    void make(int channelType)
    {
        ServerAddress server;
        server.host = "127.0.0.1";
        server.port = m_peer.port();
        server.user = "P2PClient";
        server.password = "pw";
        m_link.reset(new CP2PLinkThroughRelay("D1", server, LinkReportProc(&Reports::onReport, &m_reports),
                                              channelType, 5544));
        m_t0 = m_link->startTime();
    }

    // Beats at the time until a request leaves (false if none by then).
    bool request(uint64_t at, SignalRecord& record, std::string& raw)
    {
        for (int i = 0; i < 600; ++i) {
            m_link->heartbeat(m_t0 + at);
            if (nextRequest(m_peer, record, raw, &m_from, 100)) {
                return true;
            }
        }
        return false;
    }

    void reply(int status, int32_t cseq, const SignalBody& body = {})
    {
        ASSERT_TRUE(m_peer.sendTo(answer(status, status == 200 ? "OK" : "Other", cseq, body), m_from));
    }

    // Beats at the time until the state is reached.
    bool reach(uint64_t at, int state)
    {
        return eventually([&] {
            m_link->heartbeat(m_t0 + at);
            return m_link->getState() == state;
        });
    }

    std::string here() const { return "127.0.0.1:" + std::to_string(m_peer.port()); }

    // Through the relay server and agent steps to the bound state.
    void bind()
    {
        SignalRecord record;
        std::string raw;
        ASSERT_TRUE(request(0, record, raw));
        ASSERT_NE(std::string::npos, raw.find("GET /online/relay ")) << raw;
        reply(200, record.cseq, { { "Address", here() } });
        ASSERT_TRUE(request(1, record, raw));
        ASSERT_NE(std::string::npos, raw.find("/relay/agent")) << raw;
        reply(200, record.cseq, { { "Agent", here() }, { "Token", "tok-1" } });
        ASSERT_TRUE(request(2, record, raw));
        ASSERT_NE(std::string::npos, raw.find("POST /relay/start/tok-1 ")) << raw;
        EXPECT_EQ(1, record.wsse) << raw;
        EXPECT_NE(std::string::npos, raw.find("<Client>:0</Client>")) << raw;
        reply(200, record.cseq);
        ASSERT_TRUE(reach(3, CP2PLinkThroughRelay::stateBound));
    }

    CUdpSocket m_peer;
    sockaddr_in m_from = {};
    Reports m_reports;
    std::unique_ptr<CP2PLinkThroughRelay> m_link;
    uint64_t m_t0 = 0;
};

// The device's version known: "relay-channel" naming the agent, and its
// 200 is the link, with the agent as the peer and no ICE.
TEST_F(RelayLink, RelayChannelWhenTheVersionIsKnown)
{
    bind();
    m_link->setPeerVersion("5.0.0");
    SignalRecord record;
    std::string raw;
    ASSERT_TRUE(request(4, record, raw));
    EXPECT_NE(std::string::npos, raw.find("/device/D1/relay-channel")) << raw;
    EXPECT_EQ(here(), bodyOf(record)["agentAddr"]) << raw;
    EXPECT_EQ(0u, bodyOf(record).count("Type"));
    reply(100, record.cseq);
    reply(200, record.cseq);
    ASSERT_TRUE(reach(5, CP2PLinkThroughRelay::stateIceSuccess));
    // Reported at every beat from then on.
    m_link->heartbeat(m_t0 + 6);
    ASSERT_EQ(2u, m_reports.count());
    EXPECT_EQ(linkSuccess, m_reports.events[0]);
    EXPECT_EQ(linkRelay, m_reports.kinds[0]);
    EXPECT_STREQ("127.0.0.1", m_reports.last.connection.peer.ip);
    EXPECT_EQ(m_peer.port(), m_reports.last.connection.peer.port);
    EXPECT_EQ("5.0.0", m_reports.last.peerVersion);
}

// An empty version: "p2p-channel" with the agent as our public address
// and the zero identifier, then ICE towards the device's candidates.
TEST_F(RelayLink, P2PChannelWhenTheVersionIsEmpty)
{
    make(2);
    bind();
    m_link->setPeerVersion("");
    SignalRecord record;
    std::string raw;
    ASSERT_TRUE(request(4, record, raw));
    EXPECT_NE(std::string::npos, raw.find("/device/D1/p2p-channel")) << raw;
    SignalBody body = bodyOf(record);
    EXPECT_EQ(here(), body["PubAddr"]);
    EXPECT_EQ("0 0 0 0 0 0 0 0", body["Identify"]);
    EXPECT_EQ("video", body["Type"]);
    CUdpSocket device;
    reply(200, record.cseq,
          { { "PubAddr", "127.0.0.1:" + std::to_string(device.port()) }, { "Identify", "1 2 3 4 5 6 7 8" } });
    ASSERT_TRUE(reach(5, CP2PLinkThroughRelay::stateIceStart));
    // The ICE checks go to the device's candidate.
    std::vector<uint8_t> check = device.receive(nullptr, 60000);
    EXPECT_FALSE(check.empty());
}

// 401 from the relay server twice, then 200: three agent requests, each
// sent again at once after its 401.
TEST_F(RelayLink, AgentRequestRepeatsAfter401)
{
    SignalRecord record;
    std::string raw;
    ASSERT_TRUE(request(0, record, raw));
    reply(200, record.cseq, { { "Address", here() } });
    int agentRequests = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(request(1, record, raw));
        ASSERT_NE(std::string::npos, raw.find("/relay/agent")) << raw;
        ++agentRequests;
        // The clock stands still: what is sent next answers the 401.
        reply(401, record.cseq);
    }
    ASSERT_TRUE(request(1, record, raw));
    ASSERT_NE(std::string::npos, raw.find("/relay/agent")) << raw;
    ++agentRequests;
    reply(200, record.cseq, { { "Agent", here() }, { "Token", "t" } });
    ASSERT_TRUE(request(1, record, raw));
    EXPECT_NE(std::string::npos, raw.find("/relay/start/t")) << raw;
    EXPECT_EQ(3, agentRequests);
}

// A second 200 to "/online/relay" finds no entry and is only logged; a
// 100 to it fails the step and the link.
TEST_F(RelayLink, RepeatedAndProvisionalAnswersToTheServerSteps)
{
    CLogLines log;
    SignalRecord record;
    std::string raw;
    ASSERT_TRUE(request(0, record, raw));
    reply(200, record.cseq, { { "Address", here() } });
    reply(200, record.cseq, { { "Address", "6.6.6.6:6" } });
    ASSERT_TRUE(eventually([&] {
        m_link->heartbeat(m_t0 + 1);
        return log.contains("recv retran message, [200, OK]!");
    }));
    ASSERT_TRUE(request(1, record, raw));
    EXPECT_NE(std::string::npos, raw.find("/relay/agent")) << raw;
    make(0);
    ASSERT_TRUE(request(0, record, raw));
    reply(100, record.cseq);
    ASSERT_TRUE(reach(1, CP2PLinkThroughRelay::stateIceFail));
    ASSERT_EQ(1u, m_reports.count());
    EXPECT_EQ(linkFailure, m_reports.events[0]);
    EXPECT_EQ(linkRelay, m_reports.kinds[0]);
}

// A version that never comes: bound, then failed 10 s after creation,
// with one log line on why it waits.
TEST_F(RelayLink, NoPeerVersionFailsAfterTenSecondsAndSaysWhy)
{
    CLogLines log;
    bind();
    for (uint64_t t = 4; t < 10000; t += 7) {
        m_link->heartbeat(m_t0 + t);
    }
    EXPECT_EQ(CP2PLinkThroughRelay::stateBound, m_link->getState());
    EXPECT_EQ(0u, m_reports.count());
    std::string all = log.text();
    const std::string waiting = "waiting for the peer version";
    ASSERT_NE(std::string::npos, all.find(waiting));
    EXPECT_EQ(all.find(waiting), all.rfind(waiting)) << "logged once";
    m_link->heartbeat(m_t0 + 10000);
    m_link->heartbeat(m_t0 + 10001);
    EXPECT_TRUE(log.contains("onBindSucess timeout!!!"));
    ASSERT_EQ(1u, m_reports.count());
    EXPECT_EQ(linkFailure, m_reports.events[0]);
}


} // namespace
