// The client end of the direct link against the test's socket as the P2P
// server: its request, its retransmission schedule (clock injected), and
// which answers it takes. In a network namespace of its own.
#include "tunnel/LinkThrough/P2PLinkThroughClient.h"

#include <cstdlib>
#include <memory>
#include <set>

#include "tunnel/tests/LinkThroughPeers.h"
#include "tunnel/tests/LogLines.h"

using namespace TunnelTest;
using Orvik::Memory::TSharedPtr;
using Orvik::NATTraver::Address;

namespace {

class P2PLinkClient : public LinkThroughTest {
public:
    void onVersion(const std::string& version) { m_versions.push_back(version); }

protected:
    void SetUp() override
    {
        LinkThroughTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Loopback addresses are no candidates: the namespace gets one more.
        ASSERT_EQ(0, std::system("ip link show lan0 >/dev/null 2>&1 || (ip link add lan0 type veth peer name lan1"
                                 " && ip addr add 10.201.0.1/24 dev lan0 && ip link set lan1 up &&"
                                 " ip link set lan0 up)"));
        m_client = onlineClient(m_server.port());
        m_link.reset(new CP2PLinkThroughClient(m_client, "D1", LinkReportProc(&Reports::onReport, &m_reports),
                                               PeerVersionProc(&P2PLinkClient::onVersion, this), 0, 5544, 0));
        Orvik::NATTraver::StunClientConfig stun;
        m_link->setStunConfig(stun);
        m_t0 = m_link->createTime();
    }

    // Heartbeats each millisecond from..to; the times at which a request
    // left (Stun Sucess turned into Wait Ice).
    std::vector<uint64_t> beat(uint64_t from, uint64_t to)
    {
        std::vector<uint64_t> sent;
        for (uint64_t t = from; t <= to; ++t) {
            int before = m_link->getState();
            m_link->heartbeat(m_t0 + t);
            if (before == CP2PLinkThrough::stateStunSuccess && m_link->getState() == CP2PLinkThrough::stateWaitIce) {
                sent.push_back(t);
            }
        }
        return sent;
    }

    // The first request on the server socket: its sender and CSeq.
    void readRequest()
    {
        SignalRecord record;
        std::string raw;
        ASSERT_TRUE(nextRequest(m_server, record, raw, &m_from, 60000));
        m_cseq = record.cseq;
    }

    void readByBeats(uint64_t at)
    {
        ASSERT_TRUE(::readByBeats(m_link->socket()->getFd(), [&] { m_link->heartbeat(m_t0 + at); }));
    }

    static SignalBody deviceBody(const char* ip, int port, bool version = true)
    {
        SignalBody body;
        body["LocalAddr"] = std::string(ip) + ":" + std::to_string(port);
        body["PubAddr"] = std::string(ip) + ":" + std::to_string(port);
        body["Identify"] = "1 2 3 4 5 6 7 8";
        if (version) {
            body["version"] = "5.0.0";
        }
        return body;
    }

    CUdpSocket m_server;
    sockaddr_in m_from = {};
    int32_t m_cseq = 0;
    TSharedPtr<CProxyP2PClient> m_client;
    Reports m_reports;
    std::vector<std::string> m_versions;
    std::unique_ptr<CP2PLinkThroughClient> m_link;
    uint64_t m_t0 = 0;
};

// Sends at 0, then after 100, 200, 400 ... ms each counted from the last
// send; one beat turns the wait into the send, one more sends.
TEST_F(P2PLinkClient, RetransmissionGapsDouble)
{
    std::vector<uint64_t> sent = beat(0, 9000);
    ASSERT_EQ(7u, sent.size());
    const uint64_t gaps[] = { 100, 200, 400, 800, 1600, 3200 };
    for (size_t i = 1; i < sent.size(); ++i) {
        uint64_t gap = sent[i] - sent[i - 1];
        EXPECT_GE(gap, gaps[i - 1] + 1) << i;
        EXPECT_LE(gap, gaps[i - 1] + 2) << i;
    }
    EXPECT_EQ(0u, m_reports.count());
}

// A 100 at 90 ms postpones the second send to 100 ms after it.
TEST_F(P2PLinkClient, TryingPostponesTheResend)
{
    std::vector<uint64_t> first = beat(0, 90);
    ASSERT_EQ(1u, first.size());
    readRequest();
    ASSERT_TRUE(m_server.sendTo(answer(100, "Trying", m_cseq), m_from));
    // The answer is read at 91, then the gap counts from it.
    readByBeats(91);
    std::vector<uint64_t> second = beat(92, 400);
    ASSERT_FALSE(second.empty());
    EXPECT_GE(second[0], 191u);
    EXPECT_LE(second[0], 193u);
}

// No answer: failure reported past 10 s after creation, again at every beat.
TEST_F(P2PLinkClient, WaitTimesOutAfterTenSeconds)
{
    CLogLines log;
    beat(0, 10000);
    EXPECT_EQ(0u, m_reports.count());
    m_link->heartbeat(m_t0 + 10001);
    m_link->heartbeat(m_t0 + 10002);
    ASSERT_EQ(2u, m_reports.count());
    EXPECT_EQ(linkFailure, m_reports.events[0]);
    EXPECT_EQ(linkP2P, m_reports.kinds[0]);
    EXPECT_EQ(5544, m_reports.last.localPort);
    EXPECT_TRUE(log.contains("wait p2p-channel response timeout!"));
}

// The time-out reports failure and stops nothing: the eighth send comes
// 6400 ms after the seventh, past the 10 s, and reaches the server with the
// CSeq of the first.
TEST_F(P2PLinkClient, RetransmissionsGoOnPastTheTimeOut)
{
    std::vector<uint64_t> sent = beat(0, 13000);
    ASSERT_EQ(8u, sent.size());
    EXPECT_GT(sent[7], 10000u);
    EXPECT_GE(sent[7] - sent[6], 6401u);
    EXPECT_LE(sent[7] - sent[6], 6402u);
    ASSERT_GT(m_reports.count(), 0u);
    for (int event : m_reports.events) {
        EXPECT_EQ(linkFailure, event);
    }
    EXPECT_EQ(CP2PLinkThrough::stateWaitIce, m_link->getState());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        SignalRecord record;
        std::string raw;
        ASSERT_TRUE(nextRequest(m_server, record, raw, &m_from, 60000));
        EXPECT_NE(std::string::npos, raw.find("/device/D1/p2p-channel")) << raw;
        if (i == 0) {
            m_cseq = record.cseq;
        }
        EXPECT_EQ(m_cseq, record.cseq);
    }
}

// The request as the device gets it: the first 12 of our 15 local
// addresses, scrambled, at the link's port; no "PubAddr"; our version;
// signed.
TEST_F(P2PLinkClient, RequestBody)
{
    std::string add = "ip link show lt0 >/dev/null 2>&1 || (ip link add lt0 type veth peer name lt1 &&"
                      " ip addr add 192.168.1.5/24 dev lt0";
    for (int i = 1; i <= 13; ++i) {
        add += " && ip addr add 10.50.0." + std::to_string(i) + "/32 dev lt0";
    }
    ASSERT_EQ(0, std::system((add + " && ip link set lt1 up && ip link set lt0 up)").c_str()));
    std::set<std::string> own;
    ASSERT_TRUE(Address::getLocalIP(own));
    ASSERT_EQ(15u, own.size());
    std::string expected;
    for (const std::string& ip : own) {
        std::string scrambled;
        ASSERT_TRUE(CP2PLinkThroughClient::scrambledAddress(ip, scrambled));
        if (ip == "192.168.1.5") {
            EXPECT_EQ("63.87.254.250", scrambled);
        }
        if (std::count(expected.begin(), expected.end(), ',') < 11) {
            expected += (expected.empty() ? "" : ",") + scrambled;
        }
    }
    m_link.reset(new CP2PLinkThroughClient(m_client, "D1", LinkReportProc(&Reports::onReport, &m_reports),
                                           PeerVersionProc(&P2PLinkClient::onVersion,
                                                           static_cast<P2PLinkClient*>(this)),
                                           0, 5544, 2));
    m_link->setStunConfig(Orvik::NATTraver::StunClientConfig());
    m_t0 = m_link->createTime();
    m_link->heartbeat(m_t0);
    m_link->heartbeat(m_t0 + 1);
    SignalRecord record;
    std::string raw;
    ASSERT_TRUE(nextRequest(m_server, record, raw, &m_from, 60000));
    EXPECT_NE(std::string::npos, raw.find("/device/D1/p2p-channel")) << raw;
    EXPECT_NE(std::string::npos, raw.find("<IpEncrpt>true</IpEncrpt>")) << raw;
    EXPECT_EQ(1, record.wsse) << raw;
    SignalBody body = bodyOf(record);
    EXPECT_EQ(expected + ":" + std::to_string(ntohs(m_from.sin_port)), body["LocalAddr"]);
    EXPECT_EQ(0u, body.count("PubAddr"));
    EXPECT_EQ("5.0.0", body["version"]);
    // Against a device channel of type 0 for a video channel.
    EXPECT_EQ("video", body["Type"]);
    std::system("ip link del lt0 2>/dev/null");
}

// Only the P2P server's answer with our CSeq leads the link; a forged 200
// from another host or port, or one for another request, is refused.
TEST_F(P2PLinkClient, OnlyTheServersAnswerWithOurCseqCounts)
{
    ASSERT_EQ("", NetTest::addAddress("lo:9", "10.66.0.9"));
    ASSERT_EQ(1u, beat(0, 0).size() + beat(1, 1).size());
    readRequest();
    CUdpSocket otherHost("10.66.0.9");
    CUdpSocket otherPort("127.0.0.1");
    struct Case {
        const char* name;
        CUdpSocket* from;
        int32_t cseqOffset;
    } forged[] = { { "another host", &otherHost, 0 },
                   { "another port of the server host", &otherPort, 0 },
                   { "the server, another CSeq", &m_server, 1 } };
    for (const Case& c : forged) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.from->sendTo(answer(200, "Server Nat Info!", m_cseq + c.cseqOffset,
                                          deviceBody("10.66.0.9", 6666)),
                                   m_from));
        // Read at a beat; the link must keep waiting.
        readByBeats(2);
        EXPECT_FALSE(m_link->hasPeerCandidate());
        EXPECT_EQ(CP2PLinkThrough::stateWaitIce, m_link->getState());
    }
    ASSERT_TRUE(m_server.sendTo(answer(200, "Server Nat Info!", m_cseq, deviceBody("127.0.0.1", 7777)), m_from));
    readByBeats(3);
    EXPECT_TRUE(m_link->hasPeerCandidate());
    EXPECT_STREQ("127.0.0.1", m_link->peerCandidates().entries[0].ip);
    EXPECT_EQ(7777, m_link->peerCandidates().entries[0].port);
    ASSERT_EQ(1u, m_versions.size());
    EXPECT_EQ("5.0.0", m_versions[0]);
}

// Answers wait while the P2P client is offline; a 200 without "version"
// leaves the version empty and the version callback gets "".
TEST_F(P2PLinkClient, AnswersWaitWhileOfflineAndVersionMayBeEmpty)
{
    beat(0, 1);
    readRequest();
    m_client->setState(CProxyP2PClient::stateOffLine);
    ASSERT_TRUE(m_server.sendTo(answer(200, "Server Nat Info!", m_cseq, deviceBody("127.0.0.1", 7777, false)),
                                m_from));
    readByBeats(2);
    EXPECT_FALSE(m_link->hasPeerCandidate());
    EXPECT_EQ(CP2PLinkThrough::stateWaitIce, m_link->getState());
    m_client->setState(CProxyP2PClient::stateOnline);
    m_link->heartbeat(m_t0 + 3);
    EXPECT_TRUE(m_link->hasPeerCandidate());
    ASSERT_EQ(1u, m_versions.size());
    EXPECT_EQ("", m_versions[0]);
    EXPECT_EQ("", m_link->peerVersion());
}


} // namespace
