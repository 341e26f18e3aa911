// The TCP client session against real peers: from the rig's GStreamer RTSP
// server the clip ffmpeg made (H.264 and A-law) arrives as VXAV frames whose
// video decodes to what ffmpeg decodes of the same mount and whose audio is
// the clip's A-law, tshark showing the requests in order on the interleaved
// channels; talk reaches its ONVIF back channel; a push reaches ffmpeg, also
// from a UDP session.
#include <algorithm>
#include <csignal>
#include <chrono>
#include <ctime>
#include <cstring>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "naa/Assistance.h"
#include "streamapp/rtsp/client/RtspTcpSession.h"
#include "streamapp/rtsp/client/RtspUdpSession.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamapp/tests/RtspClientSessionSupport.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/tests/MediaFrameSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/RtspRequestSupport.h"
#include "streamsvr/tests/VxavPayloads.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/transport/TransportStrategy.h"

using namespace Orvik;
using namespace Orvik::StreamApp;
using namespace Orvik::StreamSvr;
using Orvik::StreamSvr::SessionTest::CPayloads;
using Orvik::StreamSvr::SessionTest::pictureMd5s;
using Orvik::Test::commandOutput;
using Orvik::Test::eventually;
using Orvik::StreamApp::SessionTest::COwner;
using Orvik::StreamApp::SessionTest::finish;

namespace {

// Four seconds of test pattern and an 8 kHz tone as A-law.
std::string h264AlawClip()
{
    return Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 4 "
                     "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a pcm_alaw -ac 1 -shortest",
        "mov");
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        all.push_back(line);
    }
    return all;
}

class RtspTcpSessionPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const int started = NetFramework::InitNetFramework(4, 0);
        ASSERT_EQ(started, 0);
    }
};

} // namespace

TEST_F(RtspTcpSessionPeers, GStreamerClipAsVxavFrames)
{
    Rig::ServerOptions options;
    options.clip = h264AlawClip();
    options.audio = "alaw";
    options.transports = "tcp";
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    const std::string& url = server.url();
    std::vector<std::string> expected = RtpTest::md5Column(commandOutput("ffmpeg -v error -nostdin -rtsp_transport tcp "
                                                                         "-i "
        + url + " -map 0:v -fps_mode passthrough -f framemd5 -"));
    ASSERT_GT(expected.size(), 50u);
    std::string alaw = commandOutput("ffmpeg -v error -nostdin -i " + options.clip + " -map 0:a -c copy -f alaw -");
    ASSERT_GT(alaw.size(), 16000u);
    Rig::CLoopbackCapture capture(server.port());
    ASSERT_TRUE(capture.start());

    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    CPayloads payloads;
    owner->playOnReady(session, CMediaSession::DataProc(&CPayloads::onFrame, &payloads));
    ASSERT_EQ(session->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY, detail));
    // The server says goodbye by RTCP at the clip's end, after its media.
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL, detail, 30000));
    EXPECT_EQ(detail, failServerError);
    EXPECT_TRUE(eventually([&] {
        return payloads.of(0).size() >= expected.size() && RtpTest::concatenated(payloads.of(1)).size() >= alaw.size();
    }));
    EXPECT_EQ(session->videoRtpChannel(), 0);
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    capture.finish();
    EXPECT_EQ(owner->messages(),
        (std::vector<std::pair<int, int>> { { MSG_RTSP_READY, 0 }, { MSG_RTSP_PLAY, 0 }, { MSG_RTSP_FAIL, failServerError } }));
    finish(owner);

    std::vector<std::string> video = payloads.of(0);
    std::vector<std::string> audio = payloads.of(1);
    for (const std::vector<std::string>* track : { &video, &audio }) {
        for (const std::string& payload : *track) {
            ASSERT_FALSE(payload.empty()) << "a frame that is no VXAV frame";
        }
    }
    EXPECT_EQ(pictureMd5s(video, "h264"), expected);
    EXPECT_TRUE(RtpTest::concatenated(audio) == alaw);

    std::string base = "/usr/bin/tshark -r " + capture.path() + " -d tcp.port==" + std::to_string(server.port())
        + ",rtsp -T fields -E occurrence=f ";
    EXPECT_EQ(lines(commandOutput(base + "-Y rtsp.request -e rtsp.method 2>/dev/null")),
        (std::vector<std::string> { "OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN" }));
    std::vector<std::string> transports = lines(commandOutput(base + "-Y 'rtsp.method==\"SETUP\"' -e rtsp.transport "
                                                                     "2>/dev/null"));
    ASSERT_EQ(transports.size(), 2u);
    EXPECT_NE(transports[0].find("interleaved=0-1"), std::string::npos) << transports[0];
    EXPECT_NE(transports[1].find("interleaved=2-3"), std::string::npos) << transports[1];
}

namespace {

// (seconds since the capture began, method) of each request the client sent.
std::vector<std::pair<double, std::string>> requestsOf(const Rig::CLoopbackCapture& capture, int port)
{
    std::vector<std::pair<double, std::string>> requests;
    std::istringstream in(commandOutput("/usr/bin/tshark -r " + capture.path() + " -d tcp.port==" + std::to_string(port)
        + ",rtsp -Y rtsp.request -T fields -E occurrence=f -e frame.time_relative -e rtsp.method 2>/dev/null"));
    double at = 0;
    std::string method;
    while (in >> at >> method) {
        requests.emplace_back(at, method);
    }
    return requests;
}

std::vector<std::string> methodsOf(const std::vector<std::pair<double, std::string>>& requests)
{
    std::vector<std::string> methods;
    for (const auto& request : requests) {
        methods.push_back(request.second);
    }
    return methods;
}

// The methods of the requests with an Authorization line sent on the port.
std::vector<std::string> authorizedOf(const Rig::CLoopbackCapture& capture, int port)
{
    return lines(commandOutput("/usr/bin/tshark -r " + capture.path() + " -d tcp.port==" + std::to_string(port)
        + ",rtsp -Y 'rtsp.request && tcp contains \"Authorization:\"' -T fields -e rtsp.method 2>/dev/null"));
}

// The owner's notices as a set: notices raised back to back reach it on
// whichever reactor thread takes them.
std::vector<std::pair<int, int>> sorted(std::vector<std::pair<int, int>> messages)
{
    std::sort(messages.begin(), messages.end());
    return messages;
}

struct AuthCase {
    const char* name;
    bool digest;
    const char* credentials;
    // Given by SetAuthrization instead of in the URL.
    bool byCall;
    std::vector<std::pair<int, int>> messages;
    // DESCRIBE requests on the wire.
    size_t describes;
};

const std::vector<std::pair<int, int>> playing { { MSG_RTSP_READY, 0 }, { MSG_RTSP_PLAY, 0 } };
// Sent without credentials, then twice with them.
const std::vector<std::pair<int, int>> refused {
    { MSG_RTSP_AUTHFAIL, 0 }, { MSG_RTSP_AUTHFAIL, 0 }, { MSG_RTSP_FAIL, failUnauthorized }
};

const AuthCase authCases[] = {
    { "BasicInTheUrl", false, "viewer:clip-word", false, playing, 2 },
    { "BasicByCall", false, "viewer:clip-word", true, playing, 2 },
    { "WrongBasic", false, "viewer:other-word", false, refused, 3 },
    { "DigestInTheUrl", true, "viewer:clip-word", false, playing, 2 },
    { "DigestByCall", true, "viewer:clip-word", true, playing, 2 },
    { "WrongDigest", true, "viewer:other-word", true, refused, 3 },
};

class RtspTcpSessionAuth : public Orvik::StreamApp::SessionTest::SessionFixture,
                           public ::testing::WithParamInterface<AuthCase> { };

} // namespace

// The credentials of the URL or of SetAuthrization answer the server's
// challenge; wrong ones are sent twice and refused.
TEST_P(RtspTcpSessionAuth, CredentialsAnswerTheChallenge)
{
    const AuthCase& c = GetParam();
    Rig::ServerOptions options;
    options.clip = Rig::h264AacClip();
    options.transports = "tcp";
    (c.digest ? options.digest : options.basic) = "viewer:clip-word";
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    std::string url = c.byCall ? server.url()
                               : "rtsp://" + std::string(c.credentials) + "@" + server.url().substr(strlen("rtsp://"));
    Rig::CLoopbackCapture capture(server.port());
    ASSERT_TRUE(capture.start());

    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    owner->playOnReady(session);
    if (c.byCall) {
        std::string credentials = c.credentials;
        size_t colon = credentials.find(':');
        std::string user = credentials.substr(0, colon);
        std::string password = credentials.substr(colon + 1);
        ASSERT_EQ(session->SetAuthrization(user.c_str(), password.c_str()), 0);
    }
    ASSERT_EQ(session->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    EXPECT_TRUE(eventually([&] { return owner->messages().size() >= c.messages.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sorted(owner->messages()), sorted(c.messages));
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    finish(owner);
    capture.finish();
    std::vector<std::string> methods = methodsOf(requestsOf(capture, server.port()));
    EXPECT_EQ(static_cast<size_t>(std::count(methods.begin(), methods.end(), "DESCRIBE")), c.describes);
}

INSTANTIATE_TEST_SUITE_P(Schemes, RtspTcpSessionAuth, ::testing::ValuesIn(authCases),
    [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

namespace {

struct RedirectCase {
    const char* name;
    // Where the GStreamer server listens.
    const char* address;
    // The redirecting server asks for Basic credentials, which the URL has.
    bool challenge;
};

const RedirectCase redirectCases[] = {
    { "OtherPort", "127.0.0.1", false },
    { "OtherHostWithCredentials", "127.0.0.2", true },
};

class RtspTcpSessionRedirect : public Orvik::StreamApp::SessionTest::SessionFixture,
                               public ::testing::WithParamInterface<RedirectCase> { };

} // namespace

// Our reply server answers DESCRIBE with 302 to the GStreamer server: the
// session connects there, starts again with OPTIONS and plays, and tells
// that server nothing of the first one's credentials.
TEST_P(RtspTcpSessionRedirect, PlaysWhereTheServerSends)
{
    const RedirectCase& c = GetParam();
    Rig::ServerOptions options;
    options.clip = Rig::h264AacClip();
    options.transports = "tcp";
    options.address = c.address;
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    std::string target = server.url();
    ReplyTest::CReplyServer redirecting(std::string(), c.challenge ? "Basic realm=\"clip\"" : "",
        [target](int method, const std::string& request) {
            return method == rtspDescribe ? "RTSP/1.0 302 Moved Temporarily\r\nCSeq: "
                    + TransportTest::header(request, "CSeq") + "\r\nLocation: " + target + "\r\n\r\n"
                                          : std::string();
        });
    std::string url = redirecting.url();
    if (c.challenge) {
        url = "rtsp://viewer:clip-word@" + url.substr(strlen("rtsp://"));
    }
    Rig::CLoopbackCapture capture(server.port());
    ASSERT_TRUE(capture.start());

    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    EXPECT_TRUE(owner->play(session, url));
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    EXPECT_EQ(owner->messages(), playing);
    finish(owner);
    capture.finish();
    if (c.challenge) {
        bool answered = false;
        for (const std::string& request : redirecting.requests()) {
            answered = answered || request.find("Authorization: Basic") != std::string::npos;
        }
        EXPECT_TRUE(answered);
    }
    std::vector<std::string> methods = methodsOf(requestsOf(capture, server.port()));
    // Keep-alive requests (every two ticks of the fixture's short timer)
    // come between PLAY and TEARDOWN when the close takes a while.
    auto play = std::find(methods.begin(), methods.end(), "PLAY");
    if (play != methods.end()) {
        methods.erase(std::remove(play + 1, methods.end(), "OPTIONS"), methods.end());
    }
    EXPECT_EQ(methods, (std::vector<std::string> { "OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN" }));
    EXPECT_EQ(authorizedOf(capture, server.port()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Targets, RtspTcpSessionRedirect, ::testing::ValuesIn(redirectCases),
    [](const ::testing::TestParamInfo<RedirectCase>& info) { return std::string(info.param.name); });

namespace {

// A GStreamer session lives five seconds without a request; the session's
// keep-alive then comes every 2 x 5 / 3 = 3 seconds, one tick, here 500 ms.
// The session fails after five seconds without an answer: long enough for
// a loaded machine to stall the server or the reactor for a while.
constexpr int sessionTimeoutSeconds = 5;
constexpr int64_t tickUs = 500000;

struct KeepAliveCase {
    const char* name;
    int method;
    // The keep-alive request on the wire; none for -1.
    const char* request;
    // The answer to PLAY after the pause: without keep-alive the server
    // has forgotten the session (454).
    std::pair<int, int> resumed;
};

const KeepAliveCase keepAliveCases[] = {
    { "Options", rtspOptions, "OPTIONS", { MSG_RTSP_PLAY, 0 } },
    { "GetParameter", rtspGetParameter, "GET_PARAMETER", { MSG_RTSP_PLAY, 0 } },
    { "None", -1, "", { MSG_RTSP_FAIL, failOtherStatus } },
};

class RtspTcpSessionKeepAlive : public Orvik::StreamApp::SessionTest::SessionFixture,
                                public ::testing::WithParamInterface<KeepAliveCase> {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        CSessionAliveTimer::setSharedPeriod(tickUs);
        options.clip = Rig::h264AacClip();
        options.transports = "tcp";
        options.sessionTimeout = sessionTimeoutSeconds;
    }

    Rig::ServerOptions options;
};

} // namespace

// Paused for several of the server's session timeouts, the session is kept
// by its keep-alive request each tick and plays again; without keep-alive
// requests the server forgets it.
TEST_P(RtspTcpSessionKeepAlive, PausedSessionIsKept)
{
    const KeepAliveCase& c = GetParam();
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    Rig::CLoopbackCapture capture(server.port());
    ASSERT_TRUE(capture.start());

    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    session->setKeepAliveMethod(c.method);
    ASSERT_TRUE(owner->play(session, server.url()));
    int detail = 0;
    owner->playOnReady(nullptr);
    EXPECT_EQ(session->pause(), 0);
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PAUSE, detail));
    std::this_thread::sleep_for(std::chrono::seconds(3 * sessionTimeoutSeconds));
    EXPECT_EQ(session->Play(), 0);
    EXPECT_TRUE(eventually([&] { return owner->messages().size() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    std::vector<std::pair<int, int>> messages = owner->messages();
    finish(owner);
    capture.finish();

    std::vector<std::pair<double, std::string>> requests = requestsOf(capture, server.port());
    auto paused = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.second == "PAUSE"; });
    auto resumed = std::find_if(paused, requests.end(), [](const auto& r) { return r.second == "PLAY"; });
    ASSERT_NE(resumed, requests.end());
    std::vector<double> keptAt;
    for (auto request = paused + 1; request != resumed; ++request) {
        EXPECT_EQ(request->second, c.request);
        keptAt.push_back(request->first);
    }
    EXPECT_EQ(messages, (std::vector<std::pair<int, int>> { { MSG_RTSP_READY, 0 }, { MSG_RTSP_PLAY, 0 },
                            { MSG_RTSP_PAUSE, 0 }, c.resumed }));
    if (c.method == -1) {
        EXPECT_TRUE(keptAt.empty());
        return;
    }
    // One request a tick: at least 15 s / 500 ms, less a few at the ends
    // and what a stall of the machine may cost; never two in one tick, and
    // never a gap the server's timeout would end the session in.
    EXPECT_GE(keptAt.size(), 14u);
    for (size_t i = 1; i < keptAt.size(); ++i) {
        EXPECT_GT(keptAt[i] - keptAt[i - 1], 0.25) << i;
        EXPECT_LT(keptAt[i] - keptAt[i - 1], static_cast<double>(sessionTimeoutSeconds)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, RtspTcpSessionKeepAlive, ::testing::ValuesIn(keepAliveCases),
    [](const ::testing::TestParamInfo<KeepAliveCase>& info) { return std::string(info.param.name); });

// A server that stops answering (SIGSTOP) fails the session at the first tick
// that finds it silent for longer than its session timeout.
TEST_F(RtspTcpSessionKeepAlive, StoppedServerFailsTheSession)
{
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    ASSERT_TRUE(owner->play(session, server.url()));
    int detail = 0;
    server.signal(SIGSTOP);
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_FAIL, detail));
    server.signal(SIGCONT);
    EXPECT_EQ(detail, failTimeout);
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    finish(owner);
}

namespace {

// A talk session as the talk wrapper makes it: the back channel is asked for
// in DESCRIBE.
class CTalkSession : public CRtspTcpSession {
public:
    CTalkSession()
    {
        m_backChannel = true;
        RtspExtraHeader require;
        require.name = "Require";
        require.value = "www.onvif.org/ver20/backchannel";
        m_exchange.describe.extraHeaders.push_back(require);
    }
};

} // namespace

// The GStreamer ONVIF server's PCMU back channel writes what it receives to
// a file: the mu-law bytes sent after PLAY succeeded arrive there whole and
// in order; audio sent before is refused and never sent.
TEST_F(RtspTcpSessionPeers, TalkOnTheOnvifBackChannel)
{
    Orvik::Test::CTempDir dir("talk");
    Rig::ServerOptions options;
    options.clip = h264AlawClip();
    options.audio = "alaw";
    options.transports = "tcp";
    options.backchannel = dir.path("backchannel.ulaw");
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();

    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CTalkSession* session = new CTalkSession;
    ASSERT_EQ(session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY, detail));
    CMediaFrame early = FrameTest::frameOf(VxavTest::talkFrame(0));
    EXPECT_EQ(session->sendTalk(early, 0), -1);
    ASSERT_EQ(session->Play(), 0);
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY, detail)) << server.errors();
    std::string sent;
    for (int number = 1; number <= 50; ++number) {
        CMediaFrame frame = FrameTest::frameOf(VxavTest::talkFrame(number));
        EXPECT_EQ(session->sendTalk(frame, 0), 0);
        sent += VxavTest::muLawPayload(number);
    }
    EXPECT_TRUE(eventually([&] { return Orvik::Test::readFile(options.backchannel).size() >= sent.size(); }));
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    finish(owner);
    EXPECT_TRUE(Orvik::Test::readFile(options.backchannel) == sent);
}

namespace {

// The session that pushes: interleaved in the RTSP connection, or on UDP
// from a socket pair, which the sending strategy feeds as well.
struct PushCase {
    const char* name;
    CRtspClientSessionImpl* (*make)();
};

const PushCase pushCases[] = {
    { "Tcp", [] { return static_cast<CRtspClientSessionImpl*>(new CRtspTcpSession); } },
    { "Udp", [] { return static_cast<CRtspClientSessionImpl*>(new CRtspUdpSession); } },
};

void PrintTo(const PushCase& c, std::ostream* out) { *out << c.name; }

class RtspSessionPush : public RtspTcpSessionPeers, public ::testing::WithParamInterface<PushCase> { };

} // namespace

// ffmpeg listening as an RTSP server takes what the session pushes: ANNOUNCE
// with the description the first frames gave, SETUP with mode=record, RECORD,
// then the frames on the interleaved channel or on UDP. What it writes
// decodes to the pictures of the frames pushed.
TEST_P(RtspSessionPush, PushToAListeningFfmpeg)
{
    // The sending strategy's handler threads, as the library's start-up and
    // exit make and end them.
    struct StrategyThreads {
        StrategyThreads() { EXPECT_EQ(CTransportStrategy::globalInit(2, 0, 0, 10), 0); }
        ~StrategyThreads() { CTransportStrategy::globalUninit(); }
    } strategyThreads;
    const std::string clip = MpegTest::h264Clip();
    std::vector<std::string> expected
        = RtpTest::md5Column(commandOutput("ffmpeg -v error -nostdin -i " + clip + " -f framemd5 -"));
    ASSERT_GT(expected.size(), 40u);
    std::vector<MpegTest::SourceFrame> source = MpegTest::sourceFrames(clip, 40, false);
    // ffmpeg's parser ends a frame when the next one starts: the first frame
    // once more behind the last lets the last one out.
    MpegTest::SourceFrame after = source.front();
    after.timeMs = source.size() * 40;
    source.push_back(after);
    std::vector<std::string> frames = VxavTest::clipFrames(source, 0, time(nullptr));

    Orvik::Test::CTempDir dir("push");
    int port = Rig::freePort();
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/x";
    // The capture's probe connects before ffmpeg listens, as ffmpeg takes
    // the first connection for the pushing client.
    Rig::CLoopbackCapture capture(port);
    ASSERT_TRUE(capture.start());
    // It writes each frame as it comes, and without waiting to analyse its
    // input, whose description says all it needs.
    Rig::CChildProcess ffmpeg({ "/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-rtsp_flags", "listen",
                                  "-analyzeduration", "1", "-probesize", "32", "-i", url, "-c", "copy",
                                  "-flush_packets", "1", "-f", "h264", dir.path("out.h264") },
        dir.path("ffmpeg.out"), dir.path("ffmpeg.err"));
    ASSERT_TRUE(eventually([&] {
        return commandOutput("ss -Hltn 'sport = :" + std::to_string(port) + "'").find("LISTEN") != std::string::npos;
    }));

    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspClientSessionImpl* session = GetParam().make();
    session->setPushMode();
    auto push = [&](size_t index) {
        CMediaFrame frame(frames[index].size(), CMediaFrame::memoryPacket);
        memcpy(frame.getBuffer(), frames[index].data(), frames[index].size());
        frame.setType(source[index].type);
        EXPECT_EQ(session->pushFrame(0, frame), 0);
    };
    // Shown before the session runs, the key frame describes the video and
    // is not sent.
    push(0);
    ASSERT_EQ(session->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY, detail)) << Orvik::Test::readFile(dir.path("ffmpeg.err"));
    ASSERT_EQ(session->Record(-1), 0);
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY, detail)) << Orvik::Test::readFile(dir.path("ffmpeg.err"));
    // At the clip's rate, as a device pushes: over UDP a burst would overrun
    // the receiving socket of a busy ffmpeg.
    for (size_t index = 0; index < frames.size(); ++index) {
        push(index);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // The TEARDOWN goes once every frame of the clip reached ffmpeg, out of
    // the strategy's queue.
    std::string pushed = dir.path("out.h264");
    auto received = [&] {
        return RtpTest::md5Column(commandOutput("ffmpeg -v error -nostdin -i " + pushed + " -f framemd5 -"));
    };
    EXPECT_TRUE(eventually([&] {
        std::vector<std::string> now = received();
        return now.size() >= expected.size() && std::equal(expected.begin(), expected.end(), now.begin());
    }, 30000)) << Orvik::Test::readFile(dir.path("ffmpeg.err"));
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    EXPECT_TRUE(eventually([&] { return !ffmpeg.running(); }, 10000));
    EXPECT_EQ(owner->messages(), (std::vector<std::pair<int, int>> { { MSG_RTSP_READY, 0 }, { MSG_RTSP_PLAY, 0 } }));
    finish(owner);
    // Behind the clip, the frame that let its last one out, whole or cut
    // by the TEARDOWN.
    std::vector<std::string> got = received();
    ASSERT_TRUE(got.size() == expected.size() || got.size() == expected.size() + 1) << got.size();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()))
        << Orvik::Test::readFile(dir.path("ffmpeg.err"));

    capture.finish();
    std::vector<std::string> methods = methodsOf(requestsOf(capture, port));
    ASSERT_GE(methods.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 4),
        (std::vector<std::string> { "OPTIONS", "ANNOUNCE", "SETUP", "RECORD" }));
    std::string setup = commandOutput("/usr/bin/tshark -r " + capture.path() + " -d tcp.port==" + std::to_string(port)
        + ",rtsp -Y 'rtsp.method==\"SETUP\"' -T fields -e rtsp.transport 2>/dev/null");
    EXPECT_NE(setup.find("mode=record"), std::string::npos) << setup;
}

// Guards against the process ending: without the sending strategy's handler
// threads (only the device-side server's loader starts them) the push's
// channel, made at the connection over TCP and at the SETUP answer over UDP,
// would be the sender's broken invariant. The start is refused instead, and
// nothing reaches the server.
TEST_P(RtspSessionPush, RefusedWithoutTheSenderThreads)
{
    ASSERT_EQ(NetAutoAdaptor::CAssistance::channelCount(), -1) << "the sender's threads were left started";
    ReplyTest::CReplyServer server(ReplyTest::oneTrackDescription());
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspClientSessionImpl* session = GetParam().make();
    session->setPushMode();
    EXPECT_EQ(session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), -1);
    EXPECT_EQ(log.holding("push refused: the adaptive sender's threads are not started").size(), 1u);
    session->close();
    EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
    EXPECT_TRUE(owner->messages().empty());
    finish(owner);
    server.stop();
    EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspSessionPush, ::testing::ValuesIn(pushCases),
    [](const ::testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });
