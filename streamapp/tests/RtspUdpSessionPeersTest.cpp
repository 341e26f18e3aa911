// The UDP client session against the rig's GStreamer RTSP server and our
// reply server, in a network namespace of the test's own (so the fixed
// ports from 10000 on are free and multicast stays on its loopback): the
// frames of a UDP and of a multicast mount decode to what ffmpeg decodes of
// the same clip over TCP, the port pairs the session takes, and that a
// unicast SETUP answer naming other client ports fails. Against VLC's live
// RTSP output the video decodes without errors, and a TCP session fails on
// its 461. Python peers: a server whose media only it gets to the data
// callback while third parties on other addresses and ports send RTP and
// goodbyes, and servers on IPv6 whose media follow the connection's family.
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "streamapp/rtsp/client/RtspClientSession.h"
#include "streamapp/rtsp/client/RtspUdpSession.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamapp/tests/RtspClientSessionSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/RtspRequestSupport.h"
#include "streamsvr/tests/VxavPayloads.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using namespace Orvik::StreamApp;
using namespace Orvik::StreamSvr;
using Orvik::StreamApp::ReplyTest::CReplyServer;
using Orvik::StreamApp::SessionTest::COwner;
using Orvik::StreamApp::SessionTest::finish;
using Orvik::StreamSvr::SessionTest::CPayloads;
using Orvik::StreamSvr::SessionTest::pictureMd5s;
using Orvik::Test::commandOutput;
using Orvik::Test::eventually;

namespace {

// Four seconds of test pattern and an 8 kHz tone as A-law.
std::string h264AlawClip()
{
    return Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 4 "
                     "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a pcm_alaw -ac 1 -shortest",
        "mov");
}

// What ffmpeg decodes of the clip's video played over TCP.
std::vector<std::string> tcpVideoMd5s(const std::string& clip)
{
    Rig::ServerOptions options;
    options.clip = clip;
    options.audio = "alaw";
    options.transports = "tcp";
    Rig::CRtspServer server(options);
    if (!server.start()) {
        return {};
    }
    return RtpTest::md5Column(commandOutput("ffmpeg -v error -nostdin -rtsp_transport tcp -i " + server.url()
        + " -map 0:v -fps_mode passthrough -f framemd5 -"));
}

// The SETUP requests a session sent.
class CSetupTransports {
public:
    void onRequest(const char* text)
    {
        std::string request(text);
        if (request.compare(0, 6, "SETUP ") == 0) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(request);
        }
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// A UDP socket bound without address reuse on any IPv4 address: whether
// nobody else holds the port.
bool bindable(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
}

class RtspUdpSessionPeers : public Orvik::StreamApp::SessionTest::SessionFixture {
protected:
    void SetUp() override
    {
        if (!NetTest::namespaceError().empty()) {
            GTEST_SKIP() << "needs a network namespace of its own: " << NetTest::namespaceError();
        }
        SessionFixture::SetUp();
    }
};

// Plays the mount through a session of this transport protocol until that
// many frames of the video's media index came (the rig's server describes
// video first); their payloads.
std::vector<std::string> playedVideo(
    const std::string& url, int transProtocol, size_t frames, TestLog::CLogLines& log, int videoIndex = 0)
{
    COwner* owner = new COwner;
    CRtspUdpSession* session = new CRtspUdpSession(transProtocol);
    CPayloads payloads;
    owner->playOnReady(session, CMediaSession::DataProc(&CPayloads::onFrame, &payloads));
    EXPECT_EQ(session->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_PLAY, detail));
    EXPECT_TRUE(eventually([&] { return payloads.of(videoIndex).size() >= frames; }, 30000));
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    finish(owner);
    return payloads.of(videoIndex);
}

} // namespace

TEST_F(RtspUdpSessionPeers, UdpMountGivesTheFramesOfTheTcpRun)
{
    std::string clip = h264AlawClip();
    std::vector<std::string> expected = tcpVideoMd5s(clip);
    ASSERT_GT(expected.size(), 50u);
    Rig::ServerOptions options;
    options.clip = clip;
    options.audio = "alaw";
    options.transports = "udp";
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();

    TestLog::CLogLines log;
    std::vector<std::string> video = playedVideo(server.url(), CRtspClientSessionImpl::transUdp, expected.size(), log);
    EXPECT_EQ(pictureMd5s(video, "h264"), expected);
    // RTCP of both media comes back on channels of their own.
    EXPECT_EQ(log.holding("add udp rtcp channel").size(), 2u);
}

// Option 5 of the facade sizes the receive buffer of every RTP socket.
TEST_F(RtspUdpSessionPeers, TheReceiveBufferOptionSizesTheRtpSockets)
{
    Rig::ServerOptions options;
    options.clip = h264AlawClip();
    options.audio = "alaw";
    options.transports = "udp";
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();

    TestLog::CLogLines log;
    CRtspClientSession* session = CRtspClientSession::create(CRtspClientSession::transUdp, false);
    ASSERT_NE(session, nullptr);
    int32_t sizes[2] = { 1 << 20, 0 };
    ASSERT_EQ(session->setOption(CRtspClientSession::optRecvBuffers, sizes, sizeof(sizes)), 0);
    COwner* owner = new COwner;
    ASSERT_EQ(session->Init(server.url().c_str(), owner->GetID(), 0, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_READY, detail));
    EXPECT_EQ(session->Play(), 0);
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_PLAY, detail));
    EXPECT_EQ(log.holding("udp recv buf is 1048576").size(), 2u);
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    finish(owner);
}

namespace {

// Runs the server on a neighbour host: a network namespace of its own,
// linked to the test's by a veth pair, where the groups route to the link.
// (On one host the server's own group sockets, bound without address reuse,
// would keep the client from binding the group's ports.)
const char neighbourAddress[] = "10.77.0.2";
const std::vector<std::string> neighbourLauncher = { "/usr/bin/unshare", "-n", "/bin/sh", "-c",
    "ip link set lo up; while ! ip link show neighbour >/dev/null 2>&1; do sleep 0.05; done; "
    "ip addr add 10.77.0.2/24 dev neighbour && ip link set neighbour up && ip route add 224.0.0.0/4 dev neighbour "
    "&& exec \"$@\"",
    "sh" };

std::string netNamespace(const std::string& pid)
{
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ignored).string();
}

// Links this namespace with the one the process made; empty, else why not.
std::string linkNeighbour(pid_t pid)
{
    const std::string id = std::to_string(pid);
    if (!eventually([&] { return netNamespace(id) != netNamespace("self"); })) {
        return "the server made no namespace";
    }
    return commandOutput("ip link add host type veth peer name neighbour netns " + id
        + " && ip addr add 10.77.0.1/24 dev host && ip link set host up && ip route add 224.3.0.0/24 dev host 2>&1");
}

} // namespace

// The server's groups announce port 0, so the session binds its own pairs;
// the server keeps its own ports, which the session moves to.
TEST_F(RtspUdpSessionPeers, MulticastMountGivesTheFramesWithoutRtcpChannels)
{
    std::string clip = h264AlawClip();
    std::vector<std::string> expected = tcpVideoMd5s(clip);
    ASSERT_GT(expected.size(), 50u);
    Rig::ServerOptions options;
    options.clip = clip;
    options.audio = "alaw";
    options.transports = "multicast";
    options.address = neighbourAddress;
    options.launcher = neighbourLauncher;
    Rig::CRtspServer server(options);
    ASSERT_EQ(linkNeighbour(server.pid()), "");
    ASSERT_TRUE(server.start()) << server.errors();

    TestLog::CLogLines log;
    std::vector<std::string> video
        = playedVideo(server.url(), CRtspClientSessionImpl::transMulticast, expected.size(), log);
    EXPECT_EQ(pictureMd5s(video, "h264"), expected);
    EXPECT_TRUE(log.holding("add udp rtcp channel").empty());
    EXPECT_FALSE(log.holding("is different with request").empty());
}

namespace {

// Errors ffmpeg reports while decoding the file as H.264, and the pictures it
// reads there.
struct Decoded {
    std::string errors;
    int pictures = 0;
};

Decoded decodedH264(const std::string& path)
{
    Decoded decoded;
    decoded.errors = commandOutput("ffmpeg -v error -nostdin -f h264 -i " + path + " -f null - 2>&1");
    std::string count = commandOutput("ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 "
        + path);
    decoded.pictures = atoi(count.c_str());
    return decoded;
}

// The index of the description's first media section of this kind, -1
// when it has none.
int mediaIndexOf(const std::string& sdp, const std::string& kind)
{
    int index = 0;
    for (size_t at = sdp.find("\nm="); at != std::string::npos; at = sdp.find("\nm=", at + 1), ++index) {
        if (sdp.compare(at + 3, kind.size(), kind) == 0) {
            return index;
        }
    }
    return -1;
}

// Whether the frame is Annex-B data holding an IDR slice. (A session that
// joins while a key frame's fragments pass gets its tail first, without
// start code.)
bool holdsIdr(const std::string& frame)
{
    if (frame.compare(0, 4, std::string("\0\0\0\1", 4)) != 0) {
        return false;
    }
    for (const std::string& unit : RtpTest::nalUnits(frame)) {
        if (!unit.empty() && (unit[0] & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

class RtspUdpSessionVlc : public RtspUdpSessionPeers {
protected:
    void SetUp() override
    {
        RtspUdpSessionPeers::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "VLC runs as the user nobody, which takes root";
        }
        // Twenty seconds, so that a session joins during the first pass: at
        // a loop VLC starts its streams afresh and sends the old sessions nothing more.
        std::string clip = Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                     "sine=frequency=440:sample_rate=8000 -t 20 -c:v libx264 -g 25 -pix_fmt yuv420p "
                                     "-c:a pcm_alaw -ac 1 -shortest",
            "mov");
        // VLC, running as nobody, reads it.
        ASSERT_EQ(chmod(clip.c_str(), 0644), 0);
        m_vlc.reset(new Rig::CVlcServer(clip));
        ASSERT_TRUE(m_vlc->start(2));
    }

    std::unique_ptr<Rig::CVlcServer> m_vlc;
};

} // namespace

// VLC serves live, so a session joins where the stream is: its video from the
// first key frame on, where any decoder starts, makes an Annex-B stream that
// ffmpeg decodes without errors, every frame a picture.
TEST_F(RtspUdpSessionVlc, LiveVideoDecodesWithoutErrors)
{
    // VLC describes its streams in the order they started.
    int videoIndex = mediaIndexOf(Rig::describe(m_vlc->url()), "video");
    ASSERT_GE(videoIndex, 0);
    TestLog::CLogLines log;
    std::vector<std::string> video = playedVideo(m_vlc->url(), CRtspClientSessionImpl::transUdp, 150, log, videoIndex);
    video.erase(video.begin(), std::find_if(video.begin(), video.end(), holdsIdr));
    ASSERT_GE(video.size(), 100u);
    Orvik::Test::CTempDir dir("vlcdump");
    Orvik::Test::writeFile(dir.path("dump.h264"), RtpTest::concatenated(video));
    Decoded decoded = decodedH264(dir.path("dump.h264"));
    EXPECT_EQ(decoded.errors, "");
    EXPECT_EQ(decoded.pictures, static_cast<int>(video.size()));
}

// VLC's RTSP output has no interleaved transport: the TCP session's SETUP is
// answered 461 and the session fails with that status.
TEST_F(RtspUdpSessionVlc, TcpSessionFailsOnUnsupportedTransport)
{
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    owner->playOnReady(session);
    ASSERT_EQ(session->Init(owner->GetID(), m_vlc->url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_FAIL, detail));
    EXPECT_EQ(owner->messages(),
        (std::vector<std::pair<int, int>> { { MSG_RTSP_READY, 0 }, { MSG_RTSP_FAIL, failOtherStatus } }));
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    finish(owner);
}

namespace {

struct PairCase {
    const char* name;
    // Ports another process holds, bound with address reuse.
    std::vector<int> held;
    std::vector<std::string> clientPorts;
};

const PairCase pairCases[] = {
    { "Fresh", {}, { "client_port=10000-10001", "client_port=10002-10003" } },
    { "RtpPortHeld", { 10000 }, { "client_port=10002-10003", "client_port=10004-10005" } },
    { "RtcpPortHeld", { 10003 }, { "client_port=10000-10001", "client_port=10004-10005" } },
};

void PrintTo(const PairCase& c, std::ostream* out) { *out << c.name; }

class RtspUdpSessionPairs : public RtspUdpSessionPeers, public ::testing::WithParamInterface<PairCase> { };

// In this process: the two media of a fresh session take the expected
// pairs while the held ports stay held.
bool pairsTaken(const PairCase& c)
{
    static const char holder[] = "import socket, sys, time\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                 "s.bind(('0.0.0.0', int(sys.argv[1])))\n"
                                 "print('ready', flush=True)\n"
                                 "time.sleep(600)\n";
    Test::CTempDir dir("udpholder");
    std::vector<std::unique_ptr<Rig::CChildProcess>> holders;
    for (int port : c.held) {
        std::string out = dir.path(std::to_string(port));
        holders.emplace_back(new Rig::CChildProcess(
            { "/usr/bin/python3", "-c", holder, std::to_string(port) }, out, dir.path("err")));
        if (!eventually([&] { return Test::readFile(out).find("ready") != std::string::npos; })) {
            return false;
        }
    }
    Rig::ServerOptions options;
    options.clip = h264AlawClip();
    options.audio = "alaw";
    options.transports = "udp";
    Rig::CRtspServer server(options);
    if (!server.start()) {
        return false;
    }
    TestLog::CLogLines log;
    CSetupTransports setups;
    COwner* owner = new COwner;
    CRtspUdpSession* session = new CRtspUdpSession;
    owner->playOnReady(session);
    session->Init(owner->GetID(), server.url().c_str(), 0, 1,
        CRtspClientSessionImpl::TraceCallback(&CSetupTransports::onRequest, &setups));
    int detail = 0;
    bool played = owner->waitFor(MSG_RTSP_PLAY, detail);
    std::vector<std::string> lines = setups.requests();
    session->close();
    eventually([&] { return !log.holding("Rtsp client session closed!").empty(); });
    finish(owner);
    bool taken = played && lines.size() == c.clientPorts.size();
    for (size_t index = 0; taken && index < lines.size(); ++index) {
        taken = lines[index].find(c.clientPorts[index]) != std::string::npos;
    }
    for (const std::string& line : lines) {
        fprintf(stderr, "%s", line.c_str());
    }
    return taken;
}

} // namespace

// The port counter is process-wide: each case runs in a process of its own.
TEST_P(RtspUdpSessionPairs, TakeFreePairsFrom10000)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(pairsTaken(GetParam()) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Ports, RtspUdpSessionPairs, ::testing::ValuesIn(pairCases),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

namespace {

// Every pair of the range once, then the first again.
bool counterWraps()
{
    int rtp = 0;
    int rtcp = 0;
    for (int expected = 10000; expected <= 59998; expected += 2) {
        if (CRtspUdpSession::getContinuousPair(rtp, rtcp) != 0 || rtp != expected || rtcp != expected + 1) {
            fprintf(stderr, "pair %d-%d where %d was expected\n", rtp, rtcp, expected);
            return false;
        }
    }
    return CRtspUdpSession::getContinuousPair(rtp, rtcp) == 0 && rtp == 10000 && rtcp == 10001;
}

} // namespace

TEST_F(RtspUdpSessionPeers, PortCounterWrapsAfter59998)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(counterWraps() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

namespace {

std::string oneTrackDescription()
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=clip\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
}

} // namespace

namespace {

// A SETUP answer's client ports: none, or a pair other than was asked for.
struct AnsweredPortsCase {
    const char* name;
    bool otherPorts;
};

const AnsweredPortsCase answeredPortsCases[] = { { "OtherPorts", true }, { "NoClientPort", false } };

void PrintTo(const AnsweredPortsCase& c, std::ostream* out) { *out << c.name; }

class RtspUdpSessionAnsweredPorts : public RtspUdpSessionPeers,
                                    public ::testing::WithParamInterface<AnsweredPortsCase> { };

} // namespace

// A SETUP answer that names other client ports moves both sockets of the
// pair there: the asked ports are given back and the media channels use the
// answered ones. An answer that names no client port keeps the asked ones.
TEST_P(RtspUdpSessionAnsweredPorts, ThePairTakesTheAnsweredPorts)
{
    const AnsweredPortsCase& c = GetParam();
    const int answered = Rig::freePort(SOCK_DGRAM, 4);
    ASSERT_GT(answered, 0);
    CReplyServer::Answer answer = [answered, c](int method, const std::string& request) {
        if (method != rtspSetup) {
            return std::string();
        }
        std::string clientPort = c.otherPorts
            ? ";client_port=" + std::to_string(answered) + "-" + std::to_string(answered + 1)
            : std::string();
        return "RTSP/1.0 200 OK\r\nCSeq: " + TransportTest::header(request, "CSeq")
            + "\r\nSession: 12345678\r\nTransport: RTP/AVP;unicast" + clientPort + ";server_port="
            + std::to_string(answered + 2) + "-" + std::to_string(answered + 3) + ";ssrc=1234ABCD\r\n\r\n";
    };
    CReplyServer server(oneTrackDescription(), std::string(), answer);
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspUdpSession* session = new CRtspUdpSession;
    ASSERT_EQ(session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY, detail));
    ASSERT_EQ(session->send_setup_request(0), 0);
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 3; }));
    std::vector<std::string> requests = server.requests();
    size_t at = requests[2].find("client_port=");
    ASSERT_NE(at, std::string::npos) << requests[2];
    int asked = std::stoi(requests[2].substr(at + strlen("client_port=")));
    EXPECT_NE(asked, answered);
    const int used = c.otherPorts ? answered : asked;
    const int unused = c.otherPorts ? asked : answered;
    EXPECT_TRUE(eventually(
        [&] { return !log.holding("add udp rtcp channel 1 with port " + std::to_string(used + 1)).empty(); }));
    EXPECT_EQ(log.holding("rtsp setup response port " + std::to_string(answered) + " is different with request "
                  + std::to_string(asked) + "!")
                  .size(),
        c.otherPorts ? 1u : 0u);
    EXPECT_FALSE(bindable(used));
    EXPECT_FALSE(bindable(used + 1));
    EXPECT_TRUE(bindable(unused));
    EXPECT_TRUE(bindable(unused + 1));
    EXPECT_EQ(owner->messages(), (std::vector<std::pair<int, int>> { { MSG_RTSP_READY, 0 } }));
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    // The transports give their sockets back on the reactor.
    EXPECT_TRUE(eventually([&] { return bindable(used) && bindable(used + 1); }));
    finish(owner);
}

INSTANTIATE_TEST_SUITE_P(Answers, RtspUdpSessionAnsweredPorts, ::testing::ValuesIn(answeredPortsCases),
    [](const ::testing::TestParamInfo<AnsweredPortsCase>& info) { return std::string(info.param.name); });

// A redirect starts the session again on another url: after the reset the
// next description binds new pairs instead of failing on the old ones.
TEST_F(RtspUdpSessionPeers, ResetTransportLetsTheNextDescriptionBindNewPairs)
{
    CReplyServer server(oneTrackDescription());
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspUdpSession* session = new CRtspUdpSession;
    ASSERT_EQ(session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY, detail));
    EXPECT_EQ(session->on_describe_rsp(), -1);
    session->resetTransport();
    EXPECT_EQ(session->on_describe_rsp(), 0);
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    finish(owner);
}

namespace {

// An RTSP server of one H.264 track on the address given, in Python: its
// SETUP answer names the client ports asked for, with its own server ports
// only in mode "serverport"; in mode "source" its media come from another
// address, which the answer names as source; in mode "renamed" the name
// "dualname" of the hosts file given gains an IPv4 address before the
// description goes out. It answers SETUP once the file
// "setup" exists in the control directory. After PLAY it sends an RTCP sender report and
// 20 frames "REAL<seq>" from its RTP and RTCP sockets, 20 more once "more"
// exists, then a report; its goodbye once
// "bye" exists. It prints "port", "client" (the ports asked for) and each
// step it finished.
const char mediaServer[] = R"PY(
import os, re, socket, struct, sys, threading, time
host, mode, control = sys.argv[1], sys.argv[2], sys.argv[3]
mediaHost = sys.argv[4] if mode == 'source' else host
# Mode "renamed": the hosts file whose names change before DESCRIBE is answered.
hostsFile = sys.argv[4] if mode == 'renamed' else None
family = socket.AF_INET6 if ':' in host else socket.AF_INET
SSRC = 0x11223344
SDP = ('v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=clip\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n'
       'm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n')

def say(text):
    print(text, flush=True)

def bound(kind, address):
    s = socket.socket(family, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 0))
    return s

rtp, rtcp = bound(socket.SOCK_DGRAM, mediaHost), bound(socket.SOCK_DGRAM, mediaHost)
listener = bound(socket.SOCK_STREAM, host)
listener.listen(4)

def waitFor(name):
    while not os.path.exists(os.path.join(control, name)):
        time.sleep(0.01)

def report():
    return struct.pack('!BBHIIIIII', 0x80, 200, 6, SSRC, 0, 0, 0, 0, 0)

def media(client, ports):
    rtpTo, rtcpTo = (client, ports[0]), (client, ports[1])
    rtcp.sendto(report(), rtcpTo)
    seq = [0]
    def frames(count):
        for _ in range(count):
            n = seq[0]
            header = struct.pack('!BBHII', 0x80, 0x80 | 96, n, n * 3600, SSRC)
            rtp.sendto(header + b'\x65REAL%04d' % n, rtpTo)
            seq[0] += 1
            time.sleep(0.005)
    frames(20)
    say('first')
    waitFor('more')
    frames(20)
    rtcp.sendto(report(), rtcpTo)
    say('second')
    waitFor('bye')
    rtcp.sendto(struct.pack('!BBHI', 0x81, 203, 1, SSRC), rtcpTo)
    say('bye')

def serve(conn, peer):
    data, ports = b'', None
    while True:
        got = conn.recv(65536)
        if not got:
            return
        data += got
        while b'\r\n\r\n' in data:
            head, data = data.split(b'\r\n\r\n', 1)
            lines = head.decode().split('\r\n')
            method, url = lines[0].split(' ')[0], lines[0].split(' ')[1]
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(':')
                headers[name.strip().lower()] = value.strip()
            data = data[int(headers.get('content-length', '0')):]
            extra, body = 'Session: 1234\r\n', ''
            if method == 'OPTIONS':
                extra = 'Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n'
            elif method == 'DESCRIBE':
                if hostsFile:
                    with open(hostsFile, 'w') as hosts:
                        hosts.write('127.0.0.1 dualname\nfd00::77 dualname\n')
                body = SDP
                extra = 'Content-Base: %s/\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n' % (url, len(body))
            elif method == 'SETUP':
                ports = [int(p) for p in re.search(r'client_port=(\d+)-(\d+)', headers['transport']).groups()]
                transport = 'RTP/AVP;unicast;client_port=%d-%d' % tuple(ports)
                if mode == 'serverport':
                    transport += ';server_port=%d-%d' % (rtp.getsockname()[1], rtcp.getsockname()[1])
                if mode == 'source':
                    transport += ';source=' + mediaHost
                extra = 'Transport: %s\r\nSession: 1234;timeout=60\r\n' % transport
                say('client %d %d' % tuple(ports))
                waitFor('setup')
            conn.sendall(('RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n%s' % (headers.get('cseq', '0'), extra, body)).encode())
            if method == 'PLAY':
                threading.Thread(target=media, args=(peer[0], ports), daemon=True).start()

say('port %d' % listener.getsockname()[1])
while True:
    conn, peer = listener.accept()
    threading.Thread(target=serve, args=(conn, peer), daemon=True).start()
)PY";

// A third party on the network: from each source address given, 150 RTP
// packets "EVIL<seq>" of the server's SSRC that continue its numbering, then
// an RTCP goodbye of that SSRC, sent to the client's ports.
const char thirdParty[] = R"PY(
import socket, struct, sys
target, rtpPort, rtcpPort = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
SSRC = 0x11223344
for source in sys.argv[4:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    for n in range(20, 170):
        s.sendto(struct.pack('!BBHII', 0x80, 0x80 | 96, n, n * 3600, SSRC) + b'\x65EVIL%04d' % n, (target, rtpPort))
    s.sendto(struct.pack('!BBHI', 0x81, 203, 1, SSRC), (target, rtcpPort))
print('sent', flush=True)
)PY";

// The Python server with its control directory and output.
class CMediaServer {
public:
    CMediaServer(const std::string& host, const std::string& mode, const std::string& mediaHost = "")
        : m_dir("mediaserver")
        , m_process({ "/usr/bin/python3", "-c", mediaServer, host, mode, m_dir.path(""), mediaHost }, m_dir.path("out"),
              m_dir.path("err"))
    {
    }
    // The listening port, 0 when the server did not come up.
    int port()
    {
        std::string out;
        if (!eventually([&] { return (out = Test::readFile(m_dir.path("out"))).find('\n') != std::string::npos; })) {
            return 0;
        }
        return out.compare(0, 5, "port ") == 0 ? atoi(out.c_str() + 5) : 0;
    }
    // A line beginning with the word was printed.
    bool waitFor(const std::string& word)
    {
        return eventually(
            [&] { return ("\n" + Test::readFile(m_dir.path("out"))).find("\n" + word) != std::string::npos; }, 60000);
    }
    // The client ports the SETUP asked for.
    std::pair<int, int> clientPorts()
    {
        std::string out = Test::readFile(m_dir.path("out"));
        size_t at = out.find("client ");
        std::pair<int, int> ports { 0, 0 };
        if (at != std::string::npos) {
            sscanf(out.c_str() + at, "client %d %d", &ports.first, &ports.second);
        }
        return ports;
    }
    void step(const std::string& name) { Test::writeFile(m_dir.path(name), ""); }
    std::string errors() { return Test::readFile(m_dir.path("err")); }

private:
    Test::CTempDir m_dir;
    Rig::CChildProcess m_process;
};

// The payloads that came, as text.
std::vector<std::string> framesHolding(const std::vector<std::string>& payloads, const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& payload : payloads) {
        if (payload.find(text) != std::string::npos) {
            found.push_back(payload.substr(payload.find(text)));
        }
    }
    return found;
}

std::vector<std::string> realFrames(int count)
{
    std::vector<std::string> frames;
    for (int n = 0; n < count; ++n) {
        char text[16];
        snprintf(text, sizeof(text), "REAL%04d", n);
        frames.push_back(text);
    }
    return frames;
}

bool failed(COwner* owner)
{
    for (const auto& message : owner->messages()) {
        if (message.first == MSG_RTSP_FAIL) {
            return true;
        }
    }
    return false;
}

struct HostileCase {
    const char* name;
    // The server's mode: whether its SETUP answer names server ports or
    // another source.
    const char* mode;
    const char* mediaHost;
    // Where the third parties send from before the SETUP answer, and while
    // the server plays. (Before the server's first datagram fixed the port,
    // one at the media's address would be taken for the server.)
    const char* early;
    const char* playing;
};

const HostileCase hostileCases[] = {
    { "NoServerPort", "noserverport", "", "127.0.0.3", "127.0.0.3 127.0.0.2" },
    { "ServerPort", "serverport", "", "127.0.0.3 127.0.0.2", "127.0.0.3 127.0.0.2" },
    // The RTSP peer itself is not the source the answer names.
    { "Source", "source", "127.0.0.4", "127.0.0.3 127.0.0.2", "127.0.0.3 127.0.0.2 127.0.0.4" },
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class RtspUdpSessionHostile : public RtspUdpSessionPeers, public ::testing::WithParamInterface<HostileCase> { };

} // namespace

// A third party at 127.0.0.3, and one at the media's address but another
// port than they come from, send RTP of the server's SSRC and a goodbye to
// the client's ports, once before the SETUP answer (so that they wait in
// the sockets) and once while the server at 127.0.0.2 plays: none of their
// frames reaches the data callback and their goodbyes change nothing, while
// every frame of the server arrives in order and its own goodbye ends the
// session.
TEST_P(RtspUdpSessionHostile, OnlyTheServersMediaAreTaken)
{
    CMediaServer server("127.0.0.2", GetParam().mode, GetParam().mediaHost);
    const int port = server.port();
    ASSERT_GT(port, 0) << server.errors();
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspUdpSession* session = new CRtspUdpSession;
    CPayloads payloads;
    owner->playOnReady(session, CMediaSession::DataProc(&CPayloads::onFrame, &payloads));
    const std::string url = "rtsp://127.0.0.2:" + std::to_string(port) + "/live";
    ASSERT_EQ(session->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    ASSERT_TRUE(server.waitFor("client")) << server.errors();
    const std::pair<int, int> ports = server.clientPorts();
    ASSERT_GT(ports.first, 0);
    Orvik::Test::CTempDir dir("thirdparty");
    Orvik::Test::writeFile(dir.path("send.py"), thirdParty);
    const std::string attack = "/usr/bin/python3 " + dir.path("send.py") + " 127.0.0.1 " + std::to_string(ports.first)
        + " " + std::to_string(ports.second) + " ";
    EXPECT_EQ(commandOutput(attack + GetParam().early), "sent\n");
    server.step("setup");
    int detail = 0;
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_PLAY, detail, 60000));
    ASSERT_TRUE(server.waitFor("first")) << server.errors();
    EXPECT_TRUE(eventually([&] { return framesHolding(payloads.of(0), "REAL").size() == 20; }, 60000));
    EXPECT_EQ(commandOutput(attack + GetParam().playing), "sent\n");
    server.step("more");
    ASSERT_TRUE(server.waitFor("second")) << server.errors();
    EXPECT_TRUE(eventually([&] { return framesHolding(payloads.of(0), "REAL").size() == 40; }, 60000));
    EXPECT_EQ(framesHolding(payloads.of(0), "REAL"), realFrames(40));
    EXPECT_EQ(framesHolding(payloads.of(0), "EVIL"), std::vector<std::string>());
    EXPECT_FALSE(failed(owner));

    // The server's own goodbye still ends the session.
    server.step("bye");
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_FAIL, detail, 60000));
    EXPECT_EQ(detail, failServerError);
    EXPECT_EQ(log.holding("receive rtcp BYE, notify to upper").size(), 1u);
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    finish(owner);
}

INSTANTIATE_TEST_SUITE_P(Answers, RtspUdpSessionHostile, ::testing::ValuesIn(hostileCases),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

namespace {

// A stream connection to the port on ::1; -1 when it failed.
int connectIPv6Loopback(int port)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The session adopts a connection to the server on ::1 while its url names
// "localhost", which resolves to 127.0.0.1 here: the media sockets are made
// for the connection's family and the media are taken from its peer, so the
// frames the server sends from ::1 arrive.
TEST_F(RtspUdpSessionPeers, MediaFollowTheConnectedPeersFamily)
{
    CMediaServer server("::1", "noserverport");
    const int port = server.port();
    ASSERT_GT(port, 0) << server.errors();
    server.step("setup");
    const int fd = connectIPv6Loopback(port);
    ASSERT_GE(fd, 0);
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspUdpSession* session = new CRtspUdpSession;
    CPayloads payloads;
    owner->playOnReady(session, CMediaSession::DataProc(&CPayloads::onFrame, &payloads));
    const std::string url = "rtsp://localhost:" + std::to_string(port) + "/live";
    ASSERT_EQ(session->Init(owner->GetID(), url.c_str(), fd, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_PLAY, detail, 60000));
    ASSERT_TRUE(server.waitFor("first")) << server.errors();
    EXPECT_TRUE(eventually([&] { return framesHolding(payloads.of(0), "REAL").size() == 20; }, 60000));
    EXPECT_EQ(framesHolding(payloads.of(0), "REAL"), realFrames(20));
    EXPECT_FALSE(failed(owner));
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    finish(owner);
}

namespace {

// In a mount namespace of its own where /etc/hosts names the server
// "dualname" at fd00::77 only (the system answers 127.0.0.1 for an IPv4
// look-up of a name of ::1): the session connects there by that name, and
// the name gains 127.0.0.1 before the description comes. The frames the
// server sends from fd00::77 arrive.
bool playedByName()
{
    Orvik::Test::CTempDir dir("dualname");
    const std::string hosts = dir.path("hosts");
    Orvik::Test::writeFile(hosts, "fd00::77 dualname\n");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        fprintf(stderr, "no mount namespace: %s\n", strerror(errno));
        return false;
    }
    const std::string added = commandOutput("ip -6 addr add fd00::77/128 dev lo nodad 2>&1");
    if (!added.empty() || NetFramework::InitNetFramework(4, 0) != 0) {
        fprintf(stderr, "no address: %s\n", added.c_str());
        return false;
    }
    // As the fixture: the session closes within a short tick.
    CSessionAliveTimer::setSharedPeriod(20000);
    CMediaServer server("fd00::77", "renamed", hosts);
    const int port = server.port();
    server.step("setup");
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspUdpSession* session = new CRtspUdpSession;
    CPayloads payloads;
    owner->playOnReady(session, CMediaSession::DataProc(&CPayloads::onFrame, &payloads));
    const std::string url = "rtsp://dualname:" + std::to_string(port) + "/live";
    int detail = 0;
    bool played = port > 0
        && session->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()) == 0
        && owner->waitFor(MSG_RTSP_PLAY, detail, 60000) && server.waitFor("first")
        && eventually([&] { return framesHolding(payloads.of(0), "REAL").size() == 20; }, 60000);
    bool renamed = Orvik::Test::readFile("/etc/hosts").find("127.0.0.1") != std::string::npos;
    fprintf(stderr, "played %d, frames %zu, renamed %d, failed %d\n%s", played,
        framesHolding(payloads.of(0), "REAL").size(), renamed, failed(owner), server.errors().c_str());
    bool right = played && renamed && framesHolding(payloads.of(0), "REAL") == realFrames(20) && !failed(owner);
    session->close();
    right = eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }) && right;
    finish(owner);
    return right;
}

} // namespace

// A name that resolves to more than one address: the media are set up on
// the connected peer's, not on what a second look-up gives.
TEST(RtspUdpSessionByName, MediaFollowTheConnectedAddressOfTheName)
{
    if (!NetTest::namespaceError().empty()) {
        GTEST_SKIP() << "needs a network namespace of its own: " << NetTest::namespaceError();
    }
    // A child of one thread can make a mount namespace.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(playedByName() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
