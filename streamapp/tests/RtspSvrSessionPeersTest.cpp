// The RTSP server session with real clients on 127.0.0.1: ffprobe, ffmpeg,
// GStreamer and a python client of the test's own talk to sessions made for the connections a test
// listener accepts; the test host replays a clip ffmpeg made, which is the
// oracle of what they receive.
#include "streamapp/rtsp/server/RtspSvrSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <future>
#include <memory>
#include <unistd.h>
#include <map>
#include <mutex>
#include <sstream>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/authcenter/AuthModule.h"
#include "streamapp/rtsp/client/SessionAliveTimer.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using namespace FrameMd5;
using ServerTest::CRawClient;
using ServerTest::CServedHost;
using ServerTest::CServerConfig;
using ServerTest::CTestRtspServer;

std::string h264Aac()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -shortest",
        "mp4");
    return clip;
}

// "key=value" lines of ffprobe's default output, stream by stream.
std::vector<std::map<std::string, std::string>> streamsOf(const std::string& output)
{
    std::vector<std::map<std::string, std::string>> streams;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line == "[STREAM]") {
            streams.emplace_back();
        } else if (!streams.empty() && line.find('=') != std::string::npos) {
            streams.back()[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        }
    }
    return streams;
}

class RtspSvrSessionPeers : public ::testing::Test {
protected:
    void SetUp() override { NetTest::startReactor(); }
};

std::string h265Alaw()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=300:sample_rate=8000 -t 3 "
        "-c:v libx265 -x265-params keyint=25:bframes=0:log-level=none -pix_fmt yuv420p -c:a pcm_alaw -ac 1 -shortest",
        "mkv");
    return clip;
}

// ffprobe over TCP and UDP finds the clip's streams with the clip's codecs,
// picture size and sample rate, and has nothing to complain of: the H.265
// parameter sets of the description (sprop-vps, -sps, -pps of RFC 7798) are
// the ones it reads first.
TEST_F(RtspSvrSessionPeers, FfprobeSeesTheClipsStreams)
{
    for (const std::string& clipPath : { h264Aac(), h265Alaw() }) {
        CServedHost host(clipPath);
        CServerConfig config;
        CTestRtspServer server;
        std::vector<std::map<std::string, std::string>> clip
            = streamsOf(Orvik::Test::commandOutput("ffprobe -v error -show_streams '" + clipPath + "'"));
        ASSERT_EQ(2u, clip.size());
        for (const char* transport : { "tcp", "udp" }) {
            SCOPED_TRACE(clipPath + " " + transport);
            Orvik::Test::CTempDir dir("svrprobe");
            std::string output = Orvik::Test::commandOutput(std::string("timeout 60 ffprobe -v error -rtsp_transport ")
                + transport + " -show_streams '" + server.url() + "' 2>" + dir.path("err"));
            // ffprobe logs each client port pair it finds taken by another
            // program before it binds the next one; only other lines count.
            std::string errors;
            std::istringstream lines(Orvik::Test::readFile(dir.path("err")));
            for (std::string line; std::getline(lines, line);) {
                if (line.find("bind failed: Address already in use") == std::string::npos) {
                    errors += line + "\n";
                }
            }
            EXPECT_EQ("", errors);
            std::vector<std::map<std::string, std::string>> ours = streamsOf(output);
            ASSERT_EQ(clip.size(), ours.size()) << output;
            for (auto& stream : clip) {
                auto same = std::find_if(ours.begin(), ours.end(),
                    [&](std::map<std::string, std::string>& our) { return our["codec_type"] == stream["codec_type"]; });
                ASSERT_NE(same, ours.end()) << stream["codec_type"] << "\n" << output;
                for (const char* key : { "codec_name", "profile", "width", "height", "sample_rate", "channels" }) {
                    EXPECT_EQ(stream[key], (*same)[key]) << key << " of " << stream["codec_type"] << "\n" << output;
                }
            }
        }
    }
}

std::string peersDir() { return RTSP_TEST_PEERS; }

// A "TsOverRtp" URL describes MPEG-TS in RTP (payload 33): ffprobe over TCP
// and UDP reads transport streams holding the clip's H.264 picture and its
// AAC sound.
TEST_F(RtspSvrSessionPeers, FfprobeReadsTsOverRtp)
{
    CServedHost host(h264Aac());
    CServerConfig config;
    CTestRtspServer server;
    const std::string url = server.url("cam/realmonitor?channel=1&subtype=0&proto=TsOverRtp");
    for (const char* transport : { "tcp", "udp" }) {
        SCOPED_TRACE(transport);
        Orvik::Test::CTempDir dir("svrtsprobe");
        std::string output = Orvik::Test::commandOutput(std::string("timeout 60 ffprobe -v error -rtsp_transport ")
            + transport + " -show_streams -show_format '" + url + "' 2>" + dir.path("err"));
        EXPECT_NE(std::string::npos, output.find("format_name=rtsp")) << output;
        std::vector<std::map<std::string, std::string>> ours = streamsOf(output);
        // Each track's transport stream lists both elementary streams; the
        // one its track carries is read.
        auto carried = [&](const char* type, const char* codec, const char* key, const char* value) {
            return std::any_of(ours.begin(), ours.end(), [&](std::map<std::string, std::string>& stream) {
                return stream["codec_type"] == type && stream["codec_name"] == codec && stream[key] == value;
            });
        };
        EXPECT_TRUE(carried("video", "h264", "width", "320")) << output << Orvik::Test::readFile(dir.path("err"));
        // The picture came in a transport stream: its stream type (0x1B) is the tag.
        EXPECT_TRUE(carried("video", "h264", "codec_tag_string", "[27][0][0][0]")) << output;
        EXPECT_TRUE(carried("audio", "aac", "sample_rate", "48000")) << output;
    }
    // The description itself: every media is MPEG-TS of payload 33.
    CRawClient client(server.port());
    client.request("DESCRIBE", url);
    std::string described = client.reply();
    ASSERT_EQ(200, CRawClient::status(described)) << described;
    EXPECT_NE(std::string::npos, described.find("m=video 0 RTP/AVP 33\r\n")) << described;
    EXPECT_NE(std::string::npos, described.find("a=rtpmap:33 MP2T/90000\r\n")) << described;
    EXPECT_EQ(std::string::npos, described.find("H264")) << described;
    EXPECT_EQ(std::string::npos, described.find("m=audio")) << described;
    client.request("SETUP", url + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    std::string setup = client.reply();
    EXPECT_EQ(200, CRawClient::status(setup)) << setup;
    EXPECT_NE(std::string::npos, setup.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1")) << setup;
}

// With keep-alive requests on, a client of the test's own that only
// described the stream receives the server's OPTIONS requests each check
// (two thirds of the time-out), with the client's own address and port, the
// server's agent and the session's own CSeq; it answers them and the
// session goes on.
TEST_F(RtspSvrSessionPeers, KeepAliveOptionsReachTheClient)
{
    CServedHost host(h264Aac());
    CServerConfig config;
    config.config.keepAliveTimeout = 3;
    config.config.RtspSvrConfigSendKeepAliveEnable = true;
    config.apply();
    // The sessions' timers hang on a shared tick: a quarter second here.
    CSessionAliveTimer::destroySharedTimer();
    CSessionAliveTimer::setSharedPeriod(250000);
    std::string output;
    {
        CTestRtspServer server;
        output = Orvik::Test::commandOutput("timeout 120 /usr/bin/python3 " + peersDir() + "/keepalive_client.py '"
            + server.url() + "' 3 2>&1");
    }
    CSessionAliveTimer::destroySharedTimer();
    CSessionAliveTimer::setSharedPeriod(CSessionAliveTimer::sharedPeriodUs);
    size_t at = output.find("local-port=");
    ASSERT_NE(std::string::npos, at) << output;
    int port = atoi(output.c_str() + at + 11);
    std::vector<std::string> requests;
    std::istringstream lines(output);
    std::string request;
    for (std::string line; std::getline(lines, line);) {
        if (line == "--") {
            requests.push_back(request);
            request.clear();
        } else if (line.compare(0, 11, "local-port=") != 0) {
            request += line + "\n";
        }
    }
    ASSERT_EQ(3u, requests.size()) << output;
    for (size_t n = 0; n < requests.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(0u, requests[n].find("OPTIONS rtsp://127.0.0.1:" + std::to_string(port)
                          + "/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\n"))
            << requests[n];
        EXPECT_NE(std::string::npos, requests[n].find("\nCSeq: " + std::to_string(n + 1) + "\n")) << requests[n];
        EXPECT_NE(std::string::npos, requests[n].find("\nUser-Agent: Rtsp Server/3.0\n")) << requests[n];
    }
}

// ffmpeg copies the served frames over TCP: from the key frame it starts
// with, video and audio are the clip's packets in the clip's order.
// ffmpeg's copy of the served clip over TCP: from the first picture on,
// video and audio are the clip's packets in the clip's order. Gives the
// first picture's place in the clip.
size_t expectClipCopied(const std::string& url, const char* name)
{
    Orvik::Test::CTempDir dir(name);
    std::string out = Orvik::Test::commandOutput("timeout 90 ffmpeg -v error -nostdin -rtsp_transport tcp -i '" + url
        + "' -t 6 -map 0:v -map 0:a -c copy -bsf:v h264_metadata -f framemd5 - 2>" + dir.path("err"));
    std::vector<std::string> video = md5sOf(out, 0);
    std::vector<std::string> audio = md5sOf(out, 1);
    EXPECT_GE(video.size(), 100u) << Orvik::Test::readFile(dir.path("err")) << out;
    EXPECT_GE(audio.size(), 100u) << out;
    if (video.empty()) {
        return 0;
    }
    std::vector<std::string> clipVideo = clipMd5s(h264Aac(), "v:0", "h264_mp4toannexb", "h264_metadata");
    std::vector<std::string> clipAudio = clipMd5s(h264Aac(), "a:0", "", "");
    EXPECT_EQ(video.size(), firstOutOfOrder(video, clipVideo)) << out;
    EXPECT_EQ(audio.size(), firstOutOfOrder(audio, clipAudio)) << out;
    return static_cast<size_t>(std::find(clipVideo.begin(), clipVideo.end(), video[0]) - clipVideo.begin());
}

TEST_F(RtspSvrSessionPeers, FfmpegCopiesTheClipsFrames)
{
    CServedHost host(h264Aac());
    CServerConfig config;
    CTestRtspServer server;
    // The first picture is a key frame: the clip's GOP starts every 25.
    const size_t first = expectClipCopied(server.url(), "svrframes");
    EXPECT_EQ(0u, first % 25) << first;
}

int sourceTypeZero(const char* url, char* mapped, int size)
{
    snprintf(mapped, static_cast<size_t>(size), "%s", url);
    return 0;
}

// A source of type 0 (the host's answer) is written to the connection by
// the session's private media sender: ffmpeg copies the clip's frames in
// order over TCP, with RTSP on the connection beside them.
TEST_F(RtspSvrSessionPeers, FfmpegCopiesTheFramesOfTheConnectionsOwnSender)
{
    CServedHost host(h264Aac());
    CServerConfig config;
    config.config.RtspSvrConfigSrcTypeProc = SrcTypeProc(&sourceTypeZero);
    config.apply();
    CTestRtspServer server;
    expectClipCopied(server.url(), "svrsender");
}

// GStreamer's rtspsrc over TCP depayloads and parses the served H.264 until
// its sink has had enough. (Closing, it may PAUSE first, which a live stream
// answers 455; it then reports an error after the end, so its exit status
// tells nothing.)
TEST_F(RtspSvrSessionPeers, GStreamerPlaysOverTcp)
{
    CServedHost host(h264Aac(), false);
    CServerConfig config;
    CTestRtspServer server;
    std::string output = Orvik::Test::commandOutput("timeout 90 gst-launch-1.0 rtspsrc location='" + server.url()
        + "' protocols=tcp ! rtph264depay ! h264parse ! fakesink num-buffers=100 2>&1; echo rc=$?");
    size_t eos = output.find("Got EOS from element \"pipeline0\"");
    size_t error = output.find("ERROR:");
    EXPECT_NE(std::string::npos, eos) << output;
    EXPECT_TRUE(error == std::string::npos || error > eos) << output;
}

// Our own client API plays the served stream with transport types 0 (the
// private frames over TCP), 1 (UDP) and 3 (RTP over TCP): it reports the
// play and hands on frames.
TEST_F(RtspSvrSessionPeers, OurClientApiPlays)
{
    CServedHost host(h264Aac());
    CServerConfig config;
    CTestRtspServer server;
    struct Received {
        std::mutex lock;
        std::vector<int> codes;
        size_t frames = 0;
        StreamClientHandle* handle = nullptr;
    };
    for (int type : { 0, 1, 3 }) {
        SCOPED_TRACE(type);
        Received received;
        StreamClientCreateParam param = { [](const char*, int32_t, void* user) {
                                             auto* r = static_cast<Received*>(user);
                                             std::lock_guard<std::mutex> guard(r->lock);
                                             ++r->frames;
                                             return 0;
                                         },
            [](int32_t code, void* user) {
                auto* r = static_cast<Received*>(user);
                {
                    std::lock_guard<std::mutex> guard(r->lock);
                    r->codes.push_back(code);
                }
                if (code == 2) {
                    StreamClientPlayParam play = { 0, -1.0f, 0.0f, 1.0f };
                    StreamClient_Play(r->handle, &play);
                }
            },
            0 };
        received.handle = StreamClient_Create(&param, &received);
        ASSERT_NE(nullptr, received.handle);
        StreamClientUrl url = {};
        snprintf(url.url, sizeof(url.url), "%s", server.url().c_str());
        url.transportType = type;
        ASSERT_EQ(0, StreamClient_Start(received.handle, &url));
        bool played = Orvik::Test::eventually(
            [&] {
                std::lock_guard<std::mutex> guard(received.lock);
                return received.frames >= 100;
            },
            60000);
        {
            std::lock_guard<std::mutex> guard(received.lock);
            EXPECT_TRUE(played) << received.frames;
            EXPECT_EQ(std::vector<int>({ 2, 4 }), received.codes);
        }
        StreamClient_Close(received.handle);
        StreamClient_Destroy(received.handle);
    }
}

// One "arrival seq gap key" line of the interleaved reader.
struct ReadFrame {
    double arrival = 0;
    int seq = 0;
    bool gap = false;
    bool key = false;
};

struct ReaderRun {
    std::vector<ReadFrame> frames;
    double stallFrom = 0;
    double stallTo = 0;
    bool alive = false;
};

ReaderRun readerRunOf(const std::string& output)
{
    ReaderRun run;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "stall") {
            words >> run.stallFrom >> run.stallTo;
        } else if (first == "alive") {
            int alive = 0;
            words >> alive;
            run.alive = alive == 1;
        } else if (!first.empty() && isdigit(static_cast<unsigned char>(first[0]))) {
            ReadFrame frame;
            frame.arrival = atof(first.c_str());
            int gap = 0;
            int key = 0;
            words >> frame.seq >> gap >> key;
            frame.gap = gap == 1;
            frame.key = key == 1;
            run.frames.push_back(frame);
        }
    }
    return run;
}

// A client that stops reading for eight seconds does not hold the others
// up: its frames queue in the adaptive sender, which drops them by level
// (the pictures that refer to others before the key frames), so that what
// it reads after the stall resumes at key frames, while a second client
// goes on receiving the whole time.
TEST_F(RtspSvrSessionPeers, ASlowReaderLosesFramesByLevelWhileAnotherPlays)
{
    CServedHost host(h264Aac(), false);
    CServerConfig config;
    // A small send buffer on the connection: the stall reaches the queue soon.
    config.config.RtspSvrConfigTcpSndBufLen = 16384;
    config.apply();
    CTestRtspServer server;
    std::string reader = "timeout 90 python3 " + peersDir() + "/interleaved_reader.py '" + server.url() + "' ";
    auto slow = std::async(std::launch::async, [&] { return Orvik::Test::commandOutput(reader + "2 8 5 2>&1"); });
    auto steady = std::async(std::launch::async, [&] { return Orvik::Test::commandOutput(reader + "15 2>&1"); });
    std::string slowOutput = slow.get();
    std::string steadyOutput = steady.get();
    ReaderRun stalled = readerRunOf(slowOutput);
    ReaderRun other = readerRunOf(steadyOutput);
    ASSERT_TRUE(stalled.alive) << slowOutput;
    ASSERT_TRUE(other.alive) << steadyOutput;
    ASSERT_GT(stalled.stallTo, stalled.stallFrom) << slowOutput;

    // The other client's frames kept coming while the slow one read nothing.
    double lastArrival = stalled.stallFrom;
    double longestPause = 0;
    for (const ReadFrame& frame : other.frames) {
        if (frame.arrival > stalled.stallFrom && frame.arrival < stalled.stallTo) {
            longestPause = std::max(longestPause, frame.arrival - lastArrival);
            lastArrival = frame.arrival;
        }
    }
    longestPause = std::max(longestPause, stalled.stallTo - lastArrival);
    EXPECT_LT(longestPause, 3.0) << steadyOutput;

    // The slow client lost frames, and each run it lost ends at a key frame.
    size_t gaps = 0;
    size_t keysAfterStall = 0;
    for (const ReadFrame& frame : stalled.frames) {
        if (frame.gap) {
            ++gaps;
            EXPECT_TRUE(frame.key) << "frame from seq " << frame.seq << " follows lost frames\n" << slowOutput;
        }
        keysAfterStall += frame.arrival > stalled.stallTo && frame.key ? 1 : 0;
    }
    EXPECT_GE(gaps, 1u) << slowOutput;
    EXPECT_GE(keysAfterStall, 2u) << slowOutput;
}

// The status of the last reply a client shows.
int lastStatus(const std::string& output)
{
    int status = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 9, "RTSP/1.0 ") == 0) {
            status = atoi(line.c_str() + 9);
        }
    }
    return status;
}

std::string base64Of(const std::string& text)
{
    return Orvik::Test::commandOutput("printf '%s' '" + text + "' | base64 -w0");
}

enum Credentials { none, basic, digest, authbasic };

struct AuthCase {
    const char* name;
    int authType;
    bool channelCheck;
    Credentials credentials;
    const char* user;
    const char* password;
    int status;
    // A challenge the last 401 must carry, or none.
    const char* challenge;
};

void PrintTo(const AuthCase& c, std::ostream* out) { *out << c.name; }

const AuthCase authCases[] = {
    { "NoneNeedsNothing", RtspSvrSessionConfig::authNone, true, none, "", "", 200, "" },
    { "BasicWithout", RtspSvrSessionConfig::authBasic, false, none, "", "", 401, "Basic realm=\"RazezEdevid3.0\"" },
    { "BasicRight", RtspSvrSessionConfig::authBasic, false, basic, "admin", "secret", 200, "" },
    { "BasicWrongPassword", RtspSvrSessionConfig::authBasic, false, basic, "admin", "wrong", 401, "Basic realm=" },
    { "BasicAuthbasic", RtspSvrSessionConfig::authBasic, false, authbasic, "admin", "secret", 200, "" },
    { "BasicAuthbasicWrong", RtspSvrSessionConfig::authBasic, false, authbasic, "admin", "wrong", 401,
        "Basic realm=\"RazezEdevid3.0\"" },
    { "BasicNoRight", RtspSvrSessionConfig::authBasic, true, basic, "guest", "guest", 403, "" },
    { "BasicRightChecked", RtspSvrSessionConfig::authBasic, true, basic, "admin", "secret", 200, "" },
    { "DigestRight", RtspSvrSessionConfig::authDigest, false, digest, "admin", "secret", 200, "" },
    { "DigestWrongPassword", RtspSvrSessionConfig::authDigest, false, digest, "admin", "wrong", 401,
        "Digest realm=\"Login to TH0001\"" },
    // Plain-text credentials are no way around a Digest-only server.
    { "DigestRefusesBasic", RtspSvrSessionConfig::authDigest, false, basic, "admin", "secret", 401, "Digest realm=" },
    { "DigestRefusesAuthbasic", RtspSvrSessionConfig::authDigest, false, authbasic, "admin", "secret", 401,
        "Digest realm=" },
    { "DigestNoRight", RtspSvrSessionConfig::authDigest, true, digest, "guest", "guest", 403, "" },
    { "AlterDigest", RtspSvrSessionConfig::authAlter, false, digest, "admin", "secret", 200, "" },
    { "AlterBasic", RtspSvrSessionConfig::authAlter, false, basic, "admin", "secret", 200, "" },
    { "AlterAuthbasic", RtspSvrSessionConfig::authAlter, false, authbasic, "admin", "secret", 200, "" },
    { "AlterWrong", RtspSvrSessionConfig::authAlter, false, digest, "admin", "wrong", 401, "Basic realm=" },
    { "AlterNoRight", RtspSvrSessionConfig::authAlter, true, basic, "guest", "guest", 403, "" },
    // An unset type lets nobody in.
    { "UnsetRefuses", RtspSvrSessionConfig::authUnset, false, basic, "admin", "secret", 500, "" },
};

// One host for every case: the component registry keeps logged-in clients,
// which must not outlive the accounts of the host that made them.
class RtspSvrSessionAuth : public ::testing::TestWithParam<AuthCase> {
protected:
    static void SetUpTestSuite() { s_host = new CServedHost(h264Aac()); }
    static void TearDownTestSuite()
    {
        delete s_host;
        s_host = nullptr;
    }
    void SetUp() override { NetTest::startReactor(); }

    static CServedHost* s_host;
};

CServedHost* RtspSvrSessionAuth::s_host = nullptr;

// A DESCRIBE with each kind of credentials against each module.
TEST_P(RtspSvrSessionAuth, Describe)
{
    const AuthCase& c = GetParam();
    CServerConfig config(c.authType);
    config.config.RtspSvrConfigChannelAuth = c.channelCheck;
    config.apply();
    CTestRtspServer server;
    std::string url = server.url();
    const char* kind = c.credentials == basic ? "basic" : c.credentials == digest ? "digest" : "none";
    if (c.credentials == authbasic) {
        url += "&authbasic=" + base64Of(std::string(c.user) + ":" + c.password);
    }
    // tshark decodes every reply on the wire.
    bool capturing = geteuid() == 0;
    std::unique_ptr<StreamSvr::Rig::CLoopbackCapture> capture;
    if (capturing) {
        capture.reset(new StreamSvr::Rig::CLoopbackCapture(server.port()));
        ASSERT_TRUE(capture->start());
    }
    std::string output = Orvik::Test::commandOutput(std::string("timeout 60 python3 ") + peersDir() + "/rtsp_auth_client.py DESCRIBE '"
        + url + "' " + kind + " '" + c.user + "' '" + c.password + "' 2>&1");
    if (capturing) {
        capture->finish();
        int replies = 0;
        for (size_t at = output.find("RTSP/1.0 "); at != std::string::npos; at = output.find("RTSP/1.0 ", at + 1)) {
            ++replies;
        }
        EXPECT_EQ(replies, capture->serverCounts().messages) << output;
        // Replies without a description must decode cleanly. (tshark's H.264
        // dissector stops inside the timing information of the clip's own
        // parameter sets in a description, which ffmpeg reads well.)
        EXPECT_EQ("", capture->malformedFrames("!sdp"));
    }
    EXPECT_EQ(c.status, lastStatus(output)) << output;
    if (c.status == 200) {
        EXPECT_NE(std::string::npos, output.find("m=video")) << output;
    }
    if (c.challenge[0] != '\0') {
        EXPECT_NE(std::string::npos, output.find(std::string("WWW-Authenticate: ") + c.challenge)) << output;
    }
}

// Password guessing on one connection ends with the fifth failed login in
// a row: its 401 is the last reply, without a challenge to answer, and the
// sixth attempt, a right one even, meets a closed connection, closed in
// order: the server reads and drops what still comes instead of leaving it
// unread, which makes the kernel reset the connection and can cost the
// client the 401 it has not read yet. A login that passes starts the count
// anew; a new connection with the right password plays (ffprobe).
TEST_F(RtspSvrSessionAuth, FailedLoginsInARowCloseTheConnection)
{
    ASSERT_EQ(5, IAuthModule::maxFailedLogins);
    const struct {
        const char* name;
        int authType;
        // A wrong answer; a Digest answer to a nonce the server never gave.
        std::string wrong;
    } cases[] = {
        { "Basic", RtspSvrSessionConfig::authBasic, "Basic " + base64Of("admin:wrong") },
        { "DigestOrBasic", RtspSvrSessionConfig::authAlter,
            "Digest username=\"admin\", realm=\"Login to TH0001\", nonce=\"0123\", uri=\"/\", "
            "response=\"00000000000000000000000000000000\"" },
    };
    const std::string right = "Authorization: Basic " + base64Of("admin:secret") + "\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CServerConfig config(c.authType);
        config.config.RtspSvrConfigChannelAuth = false;
        config.apply();
        CTestRtspServer server;
        const std::string wrong = "Authorization: " + c.wrong + "\r\n";
        ServerTest::CRawClient guesser(server.port());
        ASSERT_TRUE(guesser.connected);
        for (int i = 1; i < IAuthModule::maxFailedLogins; ++i) {
            guesser.request("OPTIONS", server.url(), wrong);
            std::string reply = guesser.reply();
            EXPECT_EQ(401, ServerTest::CRawClient::status(reply)) << i;
            // Also the first, to credentials sent unasked: a 401 without a challenge locks the client out.
            EXPECT_NE(std::string::npos, reply.find("WWW-Authenticate: ")) << i << ": " << reply;
        }
        guesser.request("OPTIONS", server.url(), right);
        EXPECT_EQ(200, ServerTest::CRawClient::status(guesser.reply()));
        for (int i = 1; i <= IAuthModule::maxFailedLogins; ++i) {
            guesser.request("DESCRIBE", server.url(), wrong);
            std::string reply = guesser.reply();
            EXPECT_EQ(401, ServerTest::CRawClient::status(reply)) << i << ": " << reply;
            EXPECT_EQ(i < IAuthModule::maxFailedLogins, reply.find("WWW-Authenticate: ") != std::string::npos)
                << i << ": " << reply;
        }
        guesser.trySend("DESCRIBE " + server.url() + " RTSP/1.0\r\nCSeq: 20\r\n" + right + "\r\n");
        EXPECT_TRUE(guesser.closedWithoutReply());
        EXPECT_EQ(0, guesser.closeError()) << strerror(guesser.closeError());
        std::string url = server.url();
        url.insert(strlen("rtsp://"), "admin:secret@");
        std::string probed = Orvik::Test::commandOutput("timeout 60 ffprobe -v error -rtsp_transport tcp "
            "-show_entries stream=codec_name -of csv=p=0 '" + url + "' 2>&1");
        EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, RtspSvrSessionAuth, ::testing::ValuesIn(authCases),
    [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace StreamApp
} // namespace Orvik
