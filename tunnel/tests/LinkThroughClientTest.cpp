// The client's link search: the choice between the methods, the version
// rule, and each method's exchange with peers played by the test (its
// clock injected where the schedule matters). In a network namespace of
// its own.
#include "tunnel/LinkThrough/LinkThroughClientImpl.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sys/ioctl.h>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/UdpSupport.h"

using namespace Orvik::Tou;
using namespace TunnelTest;
using Orvik::Memory::TSharedPtr;
using Orvik::NATTraver::Address;
using Orvik::Test::eventually;

namespace {

std::string text(const std::vector<uint8_t>& data)
{
    return std::string(data.begin(), data.end());
}

std::vector<uint8_t> answer(int status, const std::string& reason, int32_t cseq, const SignalBody& body = {})
{
    SignalResponse response;
    response.cseq = cseq;
    response.status = status;
    response.reason = reason;
    response.body = body;
    SignalRecord record;
    std::string bodyText;
    fillResponseRecord(response, record, bodyText);
    std::vector<char> buffer(signalBufferSize);
    int n = serializeSignal(&record, buffer.data(), signalBufferSize);
    EXPECT_GT(n, 0);
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::max(n, 0));
}

// The next signalling request on the socket, or false after limitMs.
bool nextRequest(CUdpSocket& socket, SignalRecord& record, std::string& raw, sockaddr_in* from, int limitMs)
{
    std::vector<uint8_t> data = socket.receive(from, limitMs);
    if (data.empty()) {
        return false;
    }
    raw = text(data);
    return parseSignal(&record, raw.c_str(), static_cast<int>(raw.size())) > 0;
}

SignalBody bodyOf(const SignalRecord& record)
{
    SignalBody body;
    if (record.contentLength > 0) {
        std::string xml(record.body, static_cast<size_t>(record.contentLength));
        onXmlParse(xml.c_str(), body);
    }
    return body;
}

int pendingBytes(int fd)
{
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 ? pending : 0;
}

// Beats until the datagram sent to the socket has arrived and been read.
template <typename Beat>
bool readByBeats(int fd, Beat beat)
{
    return eventually([&] { return pendingBytes(fd) > 0; }) && eventually([&] {
               beat();
               return pendingBytes(fd) == 0;
           });
}

struct Reports {
    void onReport(int event, LinkThroughResult* result, int kind)
    {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
        kinds.push_back(kind);
        if (result != nullptr) {
            last = *result;
        }
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events.size();
    }
    std::mutex mutex;
    std::vector<int> events;
    std::vector<int> kinds;
    LinkThroughResult last;
};

class LinkThroughClient : public NetTest::PrivateNetwork {
protected:
    // A P2P client online at the test's server socket.
    TSharedPtr<CProxyP2PClient> onlineClient(int serverPort)
    {
        TSharedPtr<CProxyP2PClient> client(new CProxyP2PClient(CProxyP2PClient::roleClient));
        ServerAddress server;
        server.host = "127.0.0.1";
        server.port = serverPort;
        server.user = "P2PClient";
        server.password = "pw";
        EXPECT_TRUE(client->initClient(server));
        return client;
    }
};

TEST_F(LinkThroughClient, PeerVersionRule)
{
    struct Case {
        const char* version;
        bool supports;
    } cases[] = { { "", false },      { "5.0", false },  { "5.1.0", true }, { "12.1.0", true }, { "4.9.1", false },
                  { ".1.0", false },  { "5..", true },   { "50", false },   { "x.1.0", false }, { "5.0.0", true } };
    for (const Case& c : cases) {
        EXPECT_EQ(c.supports, isPeerSupportLinkSwitchAndLocalP2P(c.version)) << "'" << c.version << "'";
    }
}

// Which method is taken, by the switches, the methods' states and the
// peer's version.
TEST_F(LinkThroughClient, ChoiceOfTheLink)
{
    const int S = CLinkThroughClientImpl::methodSearching;
    const int F = CLinkThroughClientImpl::methodFound;
    const int X = CLinkThroughClientImpl::methodFailed;
    struct Case {
        const char* name;
        uint8_t relay, local, linkSwitch;
        const char* version; // null: none arrived
        int p2p, relayState, localState;
        int result, kind;
    } cases[] = {
        { "only P2P, failed", 0, 0, 0, nullptr, X, S, S, 2, 1 },
        { "only P2P, searching", 0, 0, 0, nullptr, S, S, S, 0, 0 },
        { "P2P found", 1, 1, 1, nullptr, F, F, F, 1, 1 },
        { "local while P2P searches, old peer", 0, 1, 0, "", S, S, F, 1, 0 },
        { "local before relay", 1, 1, 1, nullptr, S, F, F, 1, 0 },
        { "relay at once before any version", 1, 0, 1, nullptr, S, F, S, 1, 2 },
        { "relay at once after 5.1.0", 1, 0, 1, "5.1.0", S, F, S, 1, 2 },
        { "relay waits after 4.9.1", 1, 0, 1, "4.9.1", S, F, S, 0, 0 },
        { "relay once P2P failed after 4.9.1", 1, 0, 1, "4.9.1", X, F, S, 1, 2 },
        { "relay waits without link switch", 1, 0, 0, nullptr, S, F, S, 0, 0 },
        { "relay waits after 5.0", 1, 0, 1, "5.0", S, F, S, 0, 0 },
        { "relay at once after 12.1.0", 1, 0, 1, "12.1.0", S, F, S, 1, 2 },
        { "all failed", 1, 1, 1, nullptr, X, X, X, 2, 1 },
        { "relay still searching", 1, 1, 1, nullptr, X, S, X, 0, 0 },
        { "local still searching", 1, 1, 1, nullptr, X, X, S, 0, 0 },
        { "old peer: local not waited for", 1, 1, 1, "", X, X, S, 2, 1 },
        // Without the relay switch the version is ignored, so local is waited for.
        { "relay off ignores the version", 0, 1, 1, "", X, S, S, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkSwitches switches;
        switches.relay = c.relay;
        switches.local = c.local;
        switches.linkSwitch = c.linkSwitch;
        CLinkThroughClientImpl impl(TSharedPtr<CProxyP2PClient>(), ServerAddress(), switches, "D1", 5544, 0);
        if (c.version != nullptr) {
            impl.onPeerVersion(c.version);
        }
        impl.setMethodState(CLinkThroughClientImpl::methodP2P, c.p2p);
        impl.setMethodState(CLinkThroughClientImpl::methodRelay, c.relayState);
        impl.setMethodState(CLinkThroughClientImpl::methodLocal, c.localState);
        EXPECT_EQ(c.result == 0, impl.checkState());
        LinkThroughResult record;
        int kind = -1;
        EXPECT_EQ(c.result, impl.getLinkResult(&record, &kind));
        if (c.result == 1) {
            EXPECT_EQ(c.kind, kind);
        }
    }
}

TEST_F(LinkThroughClient, AllFailedIsLogged)
{
    CLogLines log;
    CLinkThroughClientImpl impl(TSharedPtr<CProxyP2PClient>(), ServerAddress(), LinkSwitches(), "D1", 5544, 0);
    impl.setMethodState(CLinkThroughClientImpl::methodP2P, CLinkThroughClientImpl::methodFailed);
    EXPECT_FALSE(impl.checkState());
    EXPECT_TRUE(log.contains("All Link failed.\r\n"));
    CLinkThroughClient none(TSharedPtr<CProxyP2PClient>(), ServerAddress(), 0, 0, 0, 0, "D1", 1, 0);
    EXPECT_EQ(0, none.getLinkResult(nullptr, nullptr));
}

class P2PLinkClient : public LinkThroughClient {
public:
    void onVersion(const std::string& version) { m_versions.push_back(version); }

protected:
    void SetUp() override
    {
        LinkThroughClient::SetUp();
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

TEST_F(LinkThroughClient, ConnectedSubnets)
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

class LocalLink : public LinkThroughClient {
protected:
    void SetUp() override
    {
        LinkThroughClient::SetUp();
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
class RelayLink : public LinkThroughClient {
protected:
    void SetUp() override
    {
        LinkThroughClient::SetUp();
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
