// The edge cases of the server session's request handling, through a real
// connection on 127.0.0.1: request sequences and the statuses (or the
// silence) that answer them, the verdict of authentication per stream, the
// server's UDP ports, multicast destinations, and the keep-alive check on an
// injected clock.
#include "streamapp/rtsp/server/RtspSvrSession.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators count the bytes they hand out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <dirent.h>
#include <malloc.h>
#include <memory>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"
#include "naa/NaaStat.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/rtsp/server/SessionEventHandler.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/streamsource/LocalOnvifTalkStreamSink.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using ServerTest::CRawClient;
using ServerTest::CServedHost;
using ServerTest::CServerConfig;
using ServerTest::CTestRtspServer;
using ServerTest::CTunnelServer;

std::string clipPath()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -shortest",
        "mp4");
    return clip;
}

const char tcp0[] = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
const char tcp1[] = "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n";

struct Step {
    const char* method;
    // Appended to the stream's URL.
    const char* suffix;
    const char* lines;
    // 0: no reply, the connection closes.
    int status;
    // A text the reply must hold.
    const char* holds;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    int maxConns;
};

void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

std::vector<SequenceCase> sequenceCases()
{
    return {
        { "PlaySequence",
            { { "OPTIONS", "", "", 200, "Public:" }, { "DESCRIBE", "", "", 200, "m=video" },
                { "SETUP", "/trackID=0", tcp0, 200, "interleaved=0-1" },
                { "SETUP", "/trackID=1", tcp1, 200, "interleaved=2-3" }, { "PLAY", "", "", 200, "RTP-Info:" },
                // A live stream cannot pause; the session goes on.
                { "PAUSE", "", "", 455, "" }, { "GET_PARAMETER", "", "", 200, "" }, { "TEARDOWN", "", "", 200, "" },
                { "OPTIONS", "", "", 0, "" } },
            -1 },
        { "PlayFirst", { { "PLAY", "", "", 455, "" }, { "OPTIONS", "", "", 0, "" } }, -1 },
        { "SecondDescribe",
            { { "DESCRIBE", "", "", 200, "" }, { "DESCRIBE", "", "", 400, "" }, { "OPTIONS", "", "", 0, "" } }, -1 },
        { "SetupTrack8", { { "DESCRIBE", "", "", 200, "" }, { "SETUP", "/trackID=8", tcp0, 451, "" } }, -1 },
        { "SetupWithoutTrack", { { "DESCRIBE", "", "", 200, "" }, { "SETUP", "", tcp0, 451, "" } }, -1 },
        // A track the description lacks sets up its first media, on that media's channels.
        { "SetupUndescribedTrack",
            { { "DESCRIBE", "", "", 200, "" }, { "SETUP", "/trackID=6", tcp1, 200, "interleaved=0-1" } }, -1 },
        // The media session sends every track through one channel: a track
        // of the other transport would lose its frames, and is refused.
        { "UdpAfterTcp",
            { { "DESCRIBE", "", "", 200, "" }, { "SETUP", "/trackID=0", tcp0, 200, "" },
                { "SETUP", "/trackID=1", "Transport: RTP/AVP;unicast;client_port=40002-40003\r\n", 461, "" } },
            -1 },
        { "TcpAfterUdp",
            { { "DESCRIBE", "", "", 200, "" },
                { "SETUP", "/trackID=0", "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n", 200, "" },
                { "SETUP", "/trackID=1", tcp1, 461, "" } },
            -1 },
        // The stream goes only to a multicast group the client names.
        { "MulticastToAHost",
            { { "DESCRIBE", "", "", 200, "" },
                { "SETUP", "/trackID=0", "Transport: RTP/AVP;multicast;destination=127.0.0.1;port=40000-40001\r\n",
                    461, "" } },
            -1 },
        // No multicast entry for the stream: the cap is a TTL of 1, which
        // a client may ask for but not go above.
        { "MulticastTtlAtCap",
            { { "DESCRIBE", "", "", 200, "" },
                { "SETUP", "/trackID=0",
                    "Transport: RTP/AVP;multicast;destination=239.255.42.1;port=40000-40001;ttl=1\r\n", 200,
                    "destination=239.255.42.1;port=40000-40001;ttl=1;" } },
            -1 },
        { "MulticastTtlAboveCap",
            { { "DESCRIBE", "", "", 200, "" },
                { "SETUP", "/trackID=0",
                    "Transport: RTP/AVP;multicast;destination=239.255.42.1;port=40000-40001;ttl=100\r\n", 461,
                    "" } },
            -1 },
        { "MaxConnsZero", { { "OPTIONS", "", "", 503, "" }, { "OPTIONS", "", "", 0, "" } }, 0 },
    };
}

class RtspSvrSessionSequence : public ::testing::TestWithParam<SequenceCase> {
protected:
    void SetUp() override { NetTest::startReactor(); }
};

std::string sessionOf(const std::string& reply)
{
    size_t at = reply.find("Session: ");
    if (at == std::string::npos) {
        return "";
    }
    at += 9;
    return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

TEST_P(RtspSvrSessionSequence, Answers)
{
    const SequenceCase& c = GetParam();
    CServedHost host(clipPath());
    CServerConfig config;
    config.config.maxConns = c.maxConns;
    config.apply();
    CTestRtspServer server;
    CRawClient client(server.port());
    ASSERT_TRUE(client.connected);
    std::string session;
    for (const Step& step : c.steps) {
        SCOPED_TRACE(std::string(step.method) + step.suffix);
        std::string lines = step.lines;
        if (!session.empty()) {
            lines += "Session: " + session + "\r\n";
        }
        client.request(step.method, server.url() + step.suffix, lines);
        if (step.status == 0) {
            EXPECT_TRUE(client.closedWithoutReply());
            break;
        }
        std::string reply = client.reply();
        EXPECT_EQ(step.status, CRawClient::status(reply)) << reply;
        EXPECT_NE(std::string::npos, reply.find("CSeq: " + std::to_string(client.cseq()) + "\r\n")) << reply;
        EXPECT_NE(std::string::npos, reply.find(step.holds)) << reply;
        if (session.empty()) {
            session = sessionOf(reply);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, RtspSvrSessionSequence, ::testing::ValuesIn(sequenceCases()),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

class RtspSvrSession : public ::testing::Test {
protected:
    void SetUp() override { NetTest::startReactor(); }
};

std::string basicOf(const char* pair)
{
    return "Authorization: Basic " + Orvik::Test::commandOutput(std::string("printf '%s' '") + pair + "' | base64 -w0")
        + "\r\n";
}

// A verdict holds for the stream it was given for: a user let in for
// channel 2 asks again, and is refused, for channel 1. The challenge of the
// 401 goes with the later status-only reply too.
TEST_F(RtspSvrSession, AuthorisationIsCheckedAgainForAnotherStream)
{
    CServedHost host(clipPath());
    CServerConfig config(RtspSvrSessionConfig::authBasic);
    config.config.RtspSvrConfigChannelAuth = true;
    config.apply();
    CTestRtspServer server;
    CRawClient client(server.port());
    client.request("OPTIONS", server.url("cam/realmonitor?channel=2&subtype=0"), basicOf("guest:guest"));
    EXPECT_EQ(200, CRawClient::status(client.reply()));
    client.request("DESCRIBE", server.url());
    std::string reply = client.reply();
    EXPECT_EQ(401, CRawClient::status(reply)) << reply;
    EXPECT_NE(std::string::npos, reply.find("WWW-Authenticate: Basic realm=")) << reply;
    client.request("DESCRIBE", server.url(), basicOf("guest:guest"));
    reply = client.reply();
    EXPECT_EQ(403, CRawClient::status(reply)) << reply;
    EXPECT_NE(std::string::npos, reply.find("WWW-Authenticate: Basic realm=")) << reply;
    EXPECT_TRUE(client.closedWithoutReply());
}

int hookFails(int*, const char*, const char*, const char*) { return -1; }
int hookLetsIn(int* verdict, const char*, const char*, const char*)
{
    *verdict = 0;
    return 0;
}
int hookLeavesItToUs(int* verdict, const char*, const char*, const char*)
{
    *verdict = 1;
    return 0;
}
int hookRefuses(int* verdict, const char*, const char*, const char*)
{
    *verdict = 7;
    return 0;
}

// The host's hook decides before the module: only its own verdict lets a
// client in; a hook that fails or gives an unknown verdict refuses, since
// letting it in would leave its login unchecked.
TEST_F(RtspSvrSession, AuthHookVerdicts)
{
    CServedHost host(clipPath());
    const struct {
        const char* name;
        AuthHookProc hook;
        int status;
    } cases[] = {
        { "Fails", AuthHookProc(&hookFails), 500 },
        { "LetsIn", AuthHookProc(&hookLetsIn), 200 },
        { "LeavesItToTheModule", AuthHookProc(&hookLeavesItToUs), 401 },
        { "Refuses", AuthHookProc(&hookRefuses), 403 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CServerConfig config(RtspSvrSessionConfig::authDigest);
        config.config.RtspSvrConfigAuthHookProc = c.hook;
        config.apply();
        CTestRtspServer server;
        CRawClient client(server.port());
        client.request("OPTIONS", server.url());
        EXPECT_EQ(c.status, CRawClient::status(client.reply()));
    }
}

// A multicast SETUP that names no group is refused with what it lacks: an
// address at all, or one that is a group.
TEST_F(RtspSvrSession, AMulticastSetupWithoutAGroupIsRefused)
{
    CServedHost host(clipPath());
    CServerConfig config;
    config.apply();
    CTestRtspServer server;
    const struct {
        const char* transport;
        const char* logged;
    } cases[] = {
        { "Transport: RTP/AVP;multicast;port=40000-40001\r\n", "not support multicast transport! [no ip addr]" },
        { "Transport: RTP/AVP;multicast;destination=127.0.0.1;port=40000-40001\r\n",
            "not support multicast transport! [no group address]" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        TestLog::CLogLines log;
        CRawClient client(server.port());
        client.request("DESCRIBE", server.url());
        ASSERT_EQ(200, CRawClient::status(client.reply()));
        client.request("SETUP", server.url() + "/trackID=0", c.transport);
        EXPECT_EQ(461, CRawClient::status(client.reply()));
        EXPECT_EQ(1u, log.holding(c.logged).size());
    }
}

// The send strategy of a session comes with its first track: uniform
// handling for a datagram track when the configuration asks for it, none
// over TCP. Without the transports it needs, setAlgorithm and the playback
// send buffer refuse.
TEST_F(RtspSvrSession, TheFirstTrackBringsTheSendStrategy)
{
    TestLog::CLogLines log;
    {
        CRtspSvrSession bare(nullptr);
        RtspSvrSessionConfig none = defaultRtspSvrSessionConfig();
        EXPECT_EQ(-1, bare.setAlgorithm(0));
        EXPECT_EQ(-1, bare.set_transportbuff(0, none));
        EXPECT_EQ(1u, log.holding("CRtspSvrSession::setAlgorithm fail!").size());
        EXPECT_EQ(1u, log.holding("CRtspSvrSession::set_transportbuff fail!").size());
    }
    CServedHost host(clipPath());
    CServerConfig config;
    config.config.RtspSvrConfigUdpSendStrategy = 1;
    config.apply();
    CTestRtspServer server;
    const struct {
        const char* transport;
        const char* second;
        const char* installed;
        const char* policy;
    } cases[] = {
        { "Transport: RTP/AVP;unicast;client_port=50010-50011\r\n",
            "Transport: RTP/AVP;unicast;client_port=50012-50013\r\n", "udpstrategy", "handlePolicy=1," },
        { tcp0, tcp1, "tcpstrategy", "handlePolicy=0," },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        size_t before = log.holding(c.installed).size();
        size_t policies = log.holding(c.policy).size();
        CRawClient client(server.port());
        client.request("DESCRIBE", server.url());
        ASSERT_EQ(200, CRawClient::status(client.reply()));
        client.request("SETUP", server.url() + "/trackID=0", c.transport);
        std::string reply = client.reply();
        ASSERT_EQ(200, CRawClient::status(reply)) << reply;
        client.request("SETUP", server.url() + "/trackID=1",
            std::string(c.second) + "Session: " + sessionOf(reply) + "\r\n");
        ASSERT_EQ(200, CRawClient::status(client.reply()));
        // One strategy for the session's channel, whatever the tracks.
        EXPECT_EQ(before + 1, log.holding(c.installed).size());
        EXPECT_EQ(policies + 1, log.holding(c.policy).size());
        std::vector<CRtspSvrSession*> sessions = server.sessions();
        ASSERT_EQ(1u, sessions.size());
        EXPECT_EQ(-1, sessions[0]->set_transportbuff(8, config.config));
        EXPECT_EQ(0, sessions[0]->set_transportbuff(0, config.config));
        EXPECT_EQ(0, sessions[0]->setAlgorithm(0));
        client.request("TEARDOWN", server.url(), "Session: " + sessionOf(reply) + "\r\n");
        client.reply();
        ASSERT_TRUE(Orvik::Test::eventually([&] { return server.running() == 0; }, 60000));
    }
}

// The send algorithm of a tunnel session's strategy follows the SVC flag
// its manager hands it, 8 for on and 0 for off, whatever the stored
// configuration says (read from there, a flag handed before the store, or
// without one, was lost). The adaptive sender's policy prints each
// algorithm it is given while its detail lines are on.
TEST_F(RtspSvrSession, ATunnelsSendAlgorithmFollowsTheFlagItIsGiven)
{
    CServedHost host(clipPath());
    CServerConfig config;
    config.config.RtspSvrConfigRtspOverHttpAuthType = RtspSvrSessionConfig::authNone;
    CTunnelServer tunnels;
    const std::string url = "rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0";
    struct DetailLines {
        DetailLines() { print("1"); }
        ~DetailLines() { print("0"); }
        static void print(const char* on)
        {
            const char* command[] = { "--print", on };
            NetAutoAdaptor::CNaaStat::onConsole(2, command);
        }
    } detail;
    const struct {
        const char* name;
        bool stored;
        bool given;
        const char* line;
    } cases[] = {
        { "on, stored off", false, true, "setAlgorithm:ALG_SVC \n" },
        { "off, stored on", true, false, "setAlgorithm:ALG_NONE \n" },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.config.svc = c.stored;
        config.apply();
        {
            CTunnelServer::Legs tunnel
                = tunnels.open("svc" + std::to_string(++n), "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
            ASSERT_EQ(200, CRawClient::status(tunnel.get->reply()));
            // The track's SETUP installs the session's send strategy.
            tunnel.post->send(ServerTest::base64("SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n" + tcp0 + "\r\n"));
            std::string reply = tunnel.get->reply();
            ASSERT_EQ(200, CRawClient::status(reply)) << reply;
            Orvik::Test::CPrintCapture capture;
            RtspSvrSessionConfig given = config.config;
            given.svc = c.given;
            tunnels.manager().updateConfig(config.config, given);
            EXPECT_TRUE(capture.contains(c.line)) << capture.text();
        }
        ASSERT_TRUE(Orvik::Test::eventually([&] { return tunnels.manager().tunnels() == 0; }, 60000));
    }
}

// The server's UDP ports of each track are an even-odd pair within the
// configured RTP range: where only it is let in, a port beyond it loses the
// client's RTCP, which keeps the session alive.
TEST_F(RtspSvrSession, UdpPortsComeFromTheConfiguredRange)
{
    CServedHost host(clipPath());
    CServerConfig config;
    int first = StreamSvr::Rig::freePort(SOCK_DGRAM, 16);
    first += first & 1;
    config.config.rtpStartPort = first;
    config.config.rtpEndPort = first + 9;
    config.apply();
    CTestRtspServer server;
    CRawClient client(server.port());
    client.request("DESCRIBE", server.url());
    ASSERT_EQ(200, CRawClient::status(client.reply()));
    std::string session;
    for (int track = 0; track < 2; ++track) {
        client.request("SETUP", server.url() + "/trackID=" + std::to_string(track),
            "Transport: RTP/AVP;unicast;client_port=" + std::to_string(50000 + 2 * track) + "-"
                + std::to_string(50001 + 2 * track) + "\r\n" + (session.empty() ? "" : "Session: " + session + "\r\n"));
        std::string reply = client.reply();
        ASSERT_EQ(200, CRawClient::status(reply)) << reply;
        session = sessionOf(reply);
        size_t at = reply.find("server_port=");
        ASSERT_NE(std::string::npos, at) << reply;
        int rtp = atoi(reply.c_str() + at + 12);
        int rtcp = atoi(reply.c_str() + reply.find('-', at) + 1);
        EXPECT_EQ(0, rtp % 2) << reply;
        EXPECT_EQ(rtp + 1, rtcp) << reply;
        EXPECT_GE(rtp, first) << reply;
        EXPECT_LE(rtcp, first + 9) << reply;
    }
}

// A UDP socket on 127.0.0.1 at a port the kernel picks.
int boundUdp(int& port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        port = -1;
        return fd;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The client's RTCP goodbye over UDP ends its session, alone or together
// with a TEARDOWN on the connection (as clients send them). The goodbye
// arrives on the transport's receive thread, which holds the transport's
// lock that a SETUP or the close takes after the connection's: the close
// it asks for runs off that thread (the thread sanitizer sees no lock
// order inversion).
TEST_F(RtspSvrSession, AnRtcpByeOverUdpEndsTheSession)
{
    CServedHost host(clipPath());
    CServerConfig config;
    for (bool teardown : { false, true }) {
        SCOPED_TRACE(teardown ? "with TEARDOWN" : "alone");
        CTestRtspServer server;
        CRawClient client(server.port());
        int rtpPort = 0;
        int rtcpPort = 0;
        int rtp = boundUdp(rtpPort);
        int rtcp = boundUdp(rtcpPort);
        ASSERT_GT(rtpPort, 0);
        ASSERT_GT(rtcpPort, 0);
        client.request("DESCRIBE", server.url());
        ASSERT_EQ(200, CRawClient::status(client.reply()));
        client.request("SETUP", server.url() + "/trackID=0",
            "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtcpPort)
                + "\r\n");
        std::string setup = client.reply();
        ASSERT_EQ(200, CRawClient::status(setup)) << setup;
        size_t at = setup.find("server_port=");
        ASSERT_NE(std::string::npos, at) << setup;
        int serverRtcp = atoi(setup.c_str() + setup.find('-', at) + 1);
        client.request("PLAY", server.url(), "Session: " + sessionOf(setup) + "\r\n");
        ASSERT_EQ(200, CRawClient::status(client.reply()));
        // The stream flows before the goodbye.
        pollfd ready = { rtp, POLLIN, 0 };
        ASSERT_EQ(1, ::poll(&ready, 1, 60000));
        // A receiver report and the goodbye of one source, as one datagram.
        const uint8_t bye[] = { 0x80, 201, 0, 1, 1, 2, 3, 4, 0x81, 203, 0, 1, 1, 2, 3, 4 };
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(serverRtcp));
        ASSERT_EQ(static_cast<ssize_t>(sizeof(bye)),
            ::sendto(rtcp, bye, sizeof(bye), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        if (teardown) {
            client.request("TEARDOWN", server.url(), "Session: " + sessionOf(setup) + "\r\n");
        }
        EXPECT_TRUE(Orvik::Test::eventually([&] { return server.running() == 0; }, 60000)) << server.running();
        ::close(rtp);
        ::close(rtcp);
    }
}

std::atomic<int64_t> s_now { 1000000 };
int64_t testClock() { return s_now.load(); }

// The keep-alive check ends a session silent for longer than the time-out
// (60 s when none is configured) and keeps one that is not.
TEST_F(RtspSvrSession, KeepAliveEndsASilentSession)
{
    CServedHost host(clipPath());
    const struct {
        int timeout;
        int64_t silentMs;
        bool ends;
    } cases[] = { { 0, 59000, false }, { 0, 61000, true }, { 5, 4000, false }, { 5, 5001, true } };
    CSvrSessionBase::setClock(&testClock);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + "/" + std::to_string(c.silentMs));
        CServerConfig config;
        config.config.keepAliveTimeout = c.timeout;
        config.apply();
        CTestRtspServer server;
        CRawClient client(server.port());
        client.request("OPTIONS", server.url());
        ASSERT_EQ(200, CRawClient::status(client.reply()));
        std::vector<CRtspSvrSession*> sessions = server.sessions();
        ASSERT_EQ(1u, sessions.size());
        s_now += c.silentMs;
        sessions[0]->onKeepAliveTick();
        EXPECT_EQ(c.ends ? 0u : 1u, server.running());
        if (!c.ends) {
            client.request("OPTIONS", server.url());
            EXPECT_EQ(200, CRawClient::status(client.reply()));
        } else {
            EXPECT_TRUE(client.closedWithoutReply());
        }
    }
    CSvrSessionBase::setClock(nullptr);
}

// A keep-alive check of a session that is not silent sends the client an
// OPTIONS request of its own when the setting asks for it, numbered by the
// session's own CSeq; without the setting the client hears nothing.
TEST_F(RtspSvrSession, KeepAliveChecksSendOptionsWhenEnabled)
{
    CServedHost host(clipPath());
    for (bool enabled : { true, false }) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        CServerConfig config;
        config.config.RtspSvrConfigSendKeepAliveEnable = enabled;
        config.apply();
        CTestRtspServer server;
        CRawClient client(server.port());
        client.request("DESCRIBE", server.url());
        ASSERT_EQ(200, CRawClient::status(client.reply()));
        std::vector<CRtspSvrSession*> sessions = server.sessions();
        ASSERT_EQ(1u, sessions.size());
        sockaddr_in local = {};
        socklen_t length = sizeof(local);
        ASSERT_EQ(0, getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length));
        const std::string line = "OPTIONS rtsp://127.0.0.1:" + std::to_string(ntohs(local.sin_port))
            + "/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\n";
        for (int n = 1; n <= 2; ++n) {
            sessions[0]->onKeepAliveTick();
            if (!enabled) {
                continue;
            }
            std::string request = client.reply();
            EXPECT_EQ(0u, request.find(line)) << request;
            EXPECT_NE(std::string::npos, request.find("\r\nCSeq: " + std::to_string(n) + "\r\n")) << request;
            EXPECT_NE(std::string::npos, request.find("\r\nUser-Agent: Rtsp Server/3.0\r\n")) << request;
            client.send("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(n) + "\r\n\r\n");
        }
        // The next message is the answer to the client's own request.
        client.request("OPTIONS", server.url());
        std::string reply = client.reply();
        EXPECT_EQ(200, CRawClient::status(reply)) << reply;
        EXPECT_NE(std::string::npos, reply.find("CSeq: " + std::to_string(client.cseq()) + "\r\n")) << reply;
        EXPECT_EQ(1u, server.running());
    }
}

// Heap bytes the program holds: the sanitizer's allocator count, or
// glibc's bytes in use (freed memory it keeps for reuse is not counted).
size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Resident kilobytes, for the record: freed pages may stay with the allocator.
long residentKb()
{
    std::istringstream status(Orvik::Test::readFile("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return atol(line.c_str() + 6);
        }
    }
    return 0;
}

size_t countEntries(const char* folder)
{
    size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

// 500 clients that connect, play and drop at random (before a whole
// request, in the middle of the stream, or never reading what is sent).
void dropWave(CTestRtspServer& server, std::mt19937& random)
{
    std::vector<std::unique_ptr<CRawClient>> clients;
    for (int i = 0; i < 500; ++i) {
        clients.emplace_back(new CRawClient(server.port()));
        CRawClient& client = *clients.back();
        ASSERT_TRUE(client.connected);
        switch (random() % 4) {
        case 0:
            client.send("DESCRIBE rtsp://127.0.0.1/cam/real");
            clients.pop_back();
            break;
        case 1:
            client.request("OPTIONS", server.url());
            break;
        case 2:
            client.request("DESCRIBE", server.url());
            client.request("SETUP", server.url() + "/trackID=0", tcp0);
            break;
        default: {
            // Plays, then reads nothing more.
            client.request("DESCRIBE", server.url());
            client.reply();
            client.request("SETUP", server.url() + "/trackID=0", tcp0);
            std::string setup = client.reply();
            client.request("PLAY", server.url(), "Session: " + sessionOf(setup) + "\r\n");
            break;
        }
        }
        if (random() % 3 == 0 && !clients.empty()) {
            clients.erase(clients.begin() + static_cast<long>(random() % clients.size()));
        }
    }
    ASSERT_TRUE(Orvik::Test::eventually([&] { return server.made() == 500; }, 120000)) << server.made();
    clients.clear();
    ASSERT_TRUE(Orvik::Test::eventually([&] { return server.running() == 0; }, 120000)) << server.running();
}

// Many clients drop at random (dropWave): once they have gone, the program
// holds the descriptors and threads it held before, and a second wave
// leaves the heap where the first left it. The packet memory cache keeps
// up to some MB of freed blocks for reuse (bounded by size class and
// thread), which the first wave fills; a session that kept 20 KB would
// leave 10 MB more after the second (one with its connection's separator,
// 64 KB, over 30 MB).
TEST_F(RtspSvrSession, ClientsThatDropLeaveNothingBehind)
{
    CServedHost host(clipPath());
    CServerConfig config;
    size_t fds = 0;
    size_t threads = 0;
    {
        CTestRtspServer server;
        // One session first, so that what stays for good (the reactor's and
        // the shared timer's threads) is there before the count.
        CRawClient warm(server.port());
        warm.request("DESCRIBE", server.url());
        ASSERT_EQ(200, CRawClient::status(warm.reply()));
        warm.request("SETUP", server.url() + "/trackID=0", tcp0);
        std::string reply = warm.reply();
        warm.request("PLAY", server.url(), "Session: " + sessionOf(reply) + "\r\n");
        ASSERT_EQ(200, CRawClient::status(warm.reply()));
    }
    fds = countEntries("/proc/self/fd");
    threads = countEntries("/proc/self/task");
    long resident = residentKb();
    std::mt19937 random(12345);
    size_t heap = 0;
    for (int wave = 0; wave < 2; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        {
            CTestRtspServer server;
            dropWave(server, random);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
        EXPECT_TRUE(Orvik::Test::eventually([&] { return countEntries("/proc/self/fd") <= fds; }, 60000))
            << countEntries("/proc/self/fd") << " descriptors, " << fds << " before";
        EXPECT_TRUE(Orvik::Test::eventually([&] { return countEntries("/proc/self/task") <= threads; }, 60000))
            << countEntries("/proc/self/task") << " threads, " << threads << " before";
        EXPECT_EQ(0, CSvrSessionBase::sessionCount());
        if (wave == 0) {
            heap = heapInUse();
            continue;
        }
        // The cache may take some more of what the second wave frees.
        const size_t slack = 8 * 1024 * 1024;
        EXPECT_TRUE(Orvik::Test::eventually([&] { return heapInUse() <= heap + slack; }, 60000))
            << heapInUse() << " heap bytes in use, " << heap << " after the first wave";
    }
    RecordProperty("heap_bytes_after_first_wave", std::to_string(heap));
    RecordProperty("heap_bytes_after_second_wave", std::to_string(heapInUse()));
    RecordProperty("rss_kb_before", std::to_string(resident));
    RecordProperty("rss_kb_after", std::to_string(residentKb()));
}

// A live session through the default event procedure: the host's event
// manager gets the opening and, once, the close of the session, and the
// request notices of a live stream when the mask asks for them. Two
// requests read with the connection are both answered, in order.
TEST_F(RtspSvrSession, SessionEventsReachTheHost)
{
    CServedHost host(clipPath());
    CServerConfig config;
    config.config.eventProc = SessionEventProc(&CSessionEventHandler::handleEvent);
    config.config.RtspSvrConfigSubcribeRtspState = 2;
    config.apply();
    {
        CTestRtspServer server;
        CRawClient client(server.port());
        client.send("OPTIONS " + server.url() + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: events-test\r\n\r\nDESCRIBE "
            + server.url() + " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: events-test\r\n\r\n");
        std::string options = client.reply();
        std::string describe = client.reply();
        EXPECT_NE(std::string::npos, options.find("CSeq: 1\r\n")) << options;
        EXPECT_NE(std::string::npos, describe.find("CSeq: 2\r\n")) << describe;
        EXPECT_EQ(200, CRawClient::status(describe));
        client.request("TEARDOWN", server.url(), "Session: x\r\n");
        client.reply();
        ASSERT_TRUE(Orvik::Test::eventually([&] { return server.running() == 0; }, 60000));
    }
    std::string events = Orvik::Test::readFile(host.root.path("events.jsonl"));
    std::vector<Json::Value> lines;
    std::istringstream text(events);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(HostTest::json(line));
    }
    std::vector<std::pair<std::string, int>> disconnects;
    std::vector<std::string> states;
    for (const Json::Value& line : lines) {
        EXPECT_EQ(0, line["Index"].asInt()) << events;
        EXPECT_EQ("127.0.0.1", line["Data"]["Device"].asString()) << events;
        if (line["Code"].asString() == "RtspSessionDisconnect") {
            disconnects.push_back({ line["Data"]["StreamType"].asString(), line["Action"].asInt() });
        } else if (line["Code"].asString() == "RtspSessionState") {
            EXPECT_EQ(4, line["Action"].asInt());
            EXPECT_EQ("live", line["Data"]["UrlType"].asString());
            states.push_back(line["Data"]["State"].asString());
        }
    }
    std::vector<std::pair<std::string, int>> opened_closed = { { "Main", 1 }, { "Main", 0 } };
    EXPECT_EQ(opened_closed, disconnects) << events;
    EXPECT_EQ(std::vector<std::string>({ "DESCRIBE", "TEARDOWN" }), states) << events;
}

// A sink of the back channel that takes and drops what the client says.
class CDroppingSink : public IStreamSink {
public:
    int start(int, int, int, int) override { return 0; }
    int put(int, const StreamSvr::CMediaFrame&) override { return 0; }
    int stop() override
    {
        delete this;
        return 0;
    }
    uint32_t getSsrc() override { return 0; }
};

void* droppingSinkProc(const char*) { return static_cast<IStreamSink*>(new CDroppingSink); }

// The host's "RtspSessionState" events, as (UrlType, State) pairs.
std::vector<std::pair<std::string, std::string>> sessionStates(const std::string& events)
{
    std::vector<std::pair<std::string, std::string>> states;
    std::istringstream text(events);
    for (std::string line; std::getline(text, line);) {
        Json::Value event = HostTest::json(line);
        if (event["Code"].asString() == "RtspSessionState") {
            states.push_back({ event["Data"]["UrlType"].asString(), event["Data"]["State"].asString() });
        }
    }
    return states;
}

// A session that asked for the back channel is a talk session: its request
// notices say "talk" and go to a host that subscribes to talk sessions
// (mask bit 1) only; a plain live session's do not.
TEST_F(RtspSvrSession, TalkSessionsAreNoticedAsTalk)
{
    const struct {
        const char* name;
        bool backChannel;
        int mask;
        std::vector<std::pair<std::string, std::string>> states;
    } cases[] = {
        { "TalkToTalkSubscriber", true, 1,
            { { "talk", "DESCRIBE" }, { "talk", "SETUP" }, { "talk", "PLAY" }, { "talk", "TEARDOWN" } } },
        { "TalkToLiveSubscriber", true, 2, {} },
        { "LiveToTalkSubscriber", false, 1, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CServedHost host(clipPath());
        CServerConfig config;
        config.config.eventProc = SessionEventProc(&CSessionEventHandler::handleEvent);
        config.config.RtspSvrConfigSubcribeRtspState = c.mask;
        config.config.streamSinkCreateProc = StreamSinkCreateProc(&droppingSinkProc);
        config.apply();
        {
            CTestRtspServer server;
            CRawClient client(server.port());
            client.request(
                "DESCRIBE", server.url(), c.backChannel ? "Require: www.onvif.org/ver20/backchannel\r\n" : "");
            ASSERT_EQ(200, CRawClient::status(client.reply()));
            client.request("SETUP", server.url() + "/trackID=0", tcp0);
            std::string setup = client.reply();
            ASSERT_EQ(200, CRawClient::status(setup)) << setup;
            client.request("PLAY", server.url(), "Session: " + sessionOf(setup) + "\r\n");
            ASSERT_EQ(200, CRawClient::status(client.reply()));
            client.request("TEARDOWN", server.url(), "Session: " + sessionOf(setup) + "\r\n");
            client.reply();
            ASSERT_TRUE(Orvik::Test::eventually([&] { return server.running() == 0; }, 60000));
        }
        std::string events = Orvik::Test::readFile(host.root.path("events.jsonl"));
        EXPECT_EQ(c.states, sessionStates(events)) << events;
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
