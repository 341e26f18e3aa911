// The UDP client session against the rig's GStreamer RTSP server and our
// reply server, in a network namespace of the test's own (so the fixed
// ports from 10000 on are free and multicast stays on its loopback): the
// frames of a UDP and of a multicast mount decode to what ffmpeg decodes of
// the same clip over TCP, the port pairs the session takes, and the sockets
// it moves to the ports a SETUP answer names. Against VLC's live RTSP output
// the video decodes without errors, and a TCP session fails on its 461.
#include <netinet/in.h>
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

// The server answers other client ports than were asked for: the sockets
// move there and the asked-for ports are given back.
TEST_F(RtspUdpSessionPeers, AnsweredClientPortsMoveTheSockets)
{
    const int answered = Rig::freePort(SOCK_DGRAM, 4);
    ASSERT_GT(answered, 0);
    CReplyServer::Answer answer = [answered](int method, const std::string& request) {
        if (method != rtspSetup) {
            return std::string();
        }
        return "RTSP/1.0 200 OK\r\nCSeq: " + TransportTest::header(request, "CSeq")
            + "\r\nSession: 12345678\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(answered) + "-"
            + std::to_string(answered + 1) + ";server_port=" + std::to_string(answered + 2) + "-"
            + std::to_string(answered + 3) + ";ssrc=1234ABCD\r\n\r\n";
    };
    CReplyServer server(oneTrackDescription(), std::string(), answer);
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspUdpSession* session = new CRtspUdpSession;
    ASSERT_EQ(session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY, detail));
    ASSERT_EQ(session->send_setup_request(0), 0);
    EXPECT_TRUE(eventually([&] {
        return !log.holding("add udp rtcp channel 1 with port " + std::to_string(answered + 1)).empty();
    }));
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    size_t at = requests[2].find("client_port=");
    ASSERT_NE(at, std::string::npos) << requests[2];
    int asked = std::stoi(requests[2].substr(at + strlen("client_port=")));
    EXPECT_NE(asked, answered);
    EXPECT_EQ(log.holding("is different with request").size(), 2u);
    EXPECT_FALSE(bindable(answered));
    EXPECT_FALSE(bindable(answered + 1));
    EXPECT_TRUE(bindable(asked));
    EXPECT_TRUE(bindable(asked + 1));
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    // The transports give their sockets back on the reactor.
    EXPECT_TRUE(eventually([&] { return bindable(answered) && bindable(answered + 1); }));
    finish(owner);
}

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
