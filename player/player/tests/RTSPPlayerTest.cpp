// RTSP players over real peers: the rig's GStreamer RTSP server on
// 127.0.0.1 (transport 0 with "Connect-Type: p2p", tshark as the oracle of
// the wire, ffmpeg's decode as the oracle of the pictures), an encrypting
// device stand-in for the pre-shared key, and a device scripted by the test
// on 127.0.0.2 (transport 4) that sends a recording faster than real time
// to the playback player's flow control.
#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/Infra3/StreamLogPrinter.h"
#include "base/Memory/SharedPtr.h"
#include "player/player/PlayerFactory.h"
#include "player/player/RTSPPBPlayer.h"
#include "player/player/RTSPRTPlayer.h"
#include "player/player/tests/PlayerTestSupport.h"
#include "player/player/tests/ScriptedDevice.h"
#include "player/task/Task.h"
#include "player/tests/LogCapture.h"
#include "streamapp/tests/DeviceStandIn.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

using VxPlay::Test::CSinkRecorder;

CRTSPCamera* rtspCamera(const std::string& url, bool playback = false)
{
    auto* camera = new CRTSPCamera();
    camera->url = url;
    camera->bPlayback = playback;
    return camera;
}

// The player attached to the sink with the camera, as the manager sets it up.
template <typename PlayerType>
void setUp(PlayerType& player, CCamera* camera, CRecordingAdapter& adapter, CSinkRecorder& sink, int index = 2)
{
    player.setCamera(camera);
    player.setIndex(index);
    player.setListener(&adapter);
    player.attachWindow(sink.handle());
    ASSERT_NE(player.getPort(), -1);
}

// Runs a play task on the player, as a task thread does.
void runPlayTask(const Memory::TSharedPtr<IPlayer>& player)
{
    PlayTask task;
    task.init(player, player->getCamera()->getUrl(), nullptr, true);
    task.execute();
}

std::vector<int> resultCodes(CRecordingAdapter& adapter)
{
    std::vector<int> codes;
    for (const Report& report : adapter.reports("result")) {
        codes.push_back(static_cast<int>(report.a));
    }
    return codes;
}

std::string liveClip()
{
    return StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p", "mp4");
}

// The RTSP requests tshark finds on the client's side, one a line: method
// and, with a filter, only those that match it.
std::string wireRequests(const StreamSvr::Rig::CLoopbackCapture& capture, int port, const std::string& also = "")
{
    return Orvik::Test::commandOutput("/usr/bin/tshark -r " + capture.path() + " -d tcp.port==" +
                                      std::to_string(port) + ",rtsp -Y 'rtsp.request && tcp.dstport==" +
                                      std::to_string(port) + (also.empty() ? "" : " && " + also) +
                                      "' -T fields -e rtsp.method 2>/dev/null");
}

// The live player on the GStreamer server: code 4 (source 0, type 1) once,
// every picture of the sink equal to ffmpeg's decode of the clip, and on the
// wire every request says "Connect-Type: p2p" and the media come
// interleaved over the RTSP connection.
TEST(RTSPPlayer, LivePlayerShowsTheStreamOverTheLocalTunnelTransport)
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = liveClip();
    options.audio = "none";
    options.transports = "tcp";
    StreamSvr::Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    const std::vector<std::string> expected = VxPlay::Test::ffmpegMd5s(options.clip);
    ASSERT_EQ(expected.size(), 100u);
    StreamSvr::Rig::CLoopbackCapture capture(server.port());
    ASSERT_TRUE(capture.start());

    CRecordingAdapter adapter;
    CSinkRecorder sink(320, 240, false);
    auto* live = new RTSPRTPlayer();
    Memory::TSharedPtr<IPlayer> player(live);
    setUp(*live, rtspCamera(server.url()), adapter, sink);
    ASSERT_TRUE(sink.waitFor(1));
    const size_t cleaned = sink.count();
    runPlayTask(player);
    ASSERT_TRUE(adapter.waitFor("result", 1));
    const Report playing = adapter.reports("result")[0];
    EXPECT_EQ(playing.index, 2);
    EXPECT_EQ(playing.a, 4);
    EXPECT_EQ(playing.b, 0);
    EXPECT_EQ(live->getState(), playStatePlaying);
    ASSERT_TRUE(sink.waitFor(cleaned + expected.size())) << sink.count();
    const std::vector<std::string> md5s = sink.md5s();
    EXPECT_EQ(std::vector<std::string>(md5s.begin() + static_cast<ptrdiff_t>(cleaned), md5s.end()), expected);
    EXPECT_EQ(adapter.count("streamPlayed"), 1u);
    EXPECT_EQ(live->stop(), 1);
    live->detachWindow();
    capture.finish();

    const std::string methods = wireRequests(capture, server.port());
    const std::string played = "OPTIONS\nDESCRIBE\nSETUP\nPLAY\n";
    EXPECT_EQ(methods.compare(0, played.size(), played), 0) << methods;
    EXPECT_EQ(wireRequests(capture, server.port(), "!(rtsp contains \"Connect-Type: p2p\")"), "");
    EXPECT_EQ(wireRequests(capture, server.port(), "rtsp.transport contains \"RTP/AVP/TCP\""), "SETUP\n");
    EXPECT_EQ(wireRequests(capture, server.port(), "rtsp contains \"User-Agent: Rtsp Client/2.0 KQMT\""),
              methods);
    EXPECT_GT(capture.serverCounts().packets[0], 100);
}

// Credentials in the URL: the right ones play (4), wrong ones are refused
// (3); the password shows in no log line either way.
TEST(RTSPPlayer, CredentialsAndTheLog)
{
    struct Case {
        const char* user;
        int code;
    };
    for (const Case& c : {Case{"viewer:Right-Secret-1", 4}, Case{"viewer:Wrong-Secret-2", 3}}) {
        SCOPED_TRACE(c.user);
        StreamSvr::Rig::ServerOptions options;
        options.clip = liveClip();
        options.audio = "none";
        options.transports = "tcp";
        options.basic = "viewer:Right-Secret-1";
        StreamSvr::Rig::CRtspServer server(options);
        ASSERT_TRUE(server.start()) << server.errors();
        std::string url = server.url();
        url.insert(url.find("//") + 2, std::string(c.user) + "@");

        CLogCapture log;
        CRecordingAdapter adapter;
        CSinkRecorder sink(320, 240, false);
        {
            RTSPRTPlayer player;
            setUp(player, rtspCamera(url), adapter, sink);
            ASSERT_EQ(player.play(), 1);
            ASSERT_TRUE(adapter.waitFor("result", 1));
            EXPECT_EQ(resultCodes(adapter).front(), c.code);
            player.stop();
            player.detachWindow();
        }
        const std::string password = std::string(c.user).substr(7);
        EXPECT_EQ(log.count(password), 0);
        EXPECT_GT(log.count("getStream url:rtsp://"), 0);
    }
}

// A pre-shared key of 2000 bytes goes to the client cut to its first 1023
// (the longest key the key exchange takes): the device keyed with those
// plays, one keyed with the first 1022 refuses the encryption (7).
TEST(RTSPPlayer, PreSharedKeyIsCutTo1023Bytes)
{
    std::string psk(2000, '\0');
    for (size_t i = 0; i < psk.size(); ++i) {
        psk[i] = static_cast<char>('A' + i % 53);
    }
    struct Case {
        size_t deviceKeyLength;
        int code;
    };
    for (const Case& c : {Case{1023, 4}, Case{1022, 7}}) {
        SCOPED_TRACE(c.deviceKeyLength);
        StreamApp::DeviceTest::CDeviceStandIn device(psk.substr(0, c.deviceKeyLength));
        ASSERT_FALSE(HasFatalFailure());
        CRecordingAdapter adapter;
        CSinkRecorder sink(320, 240, false);
        RTSPRTPlayer player;
        StreamApp::ReplyTest::CReplyServer server(device.description());
        device.serveOn(server, 0, [&] { return adapter.count("result") > 0; });
        CRTSPCamera* camera = rtspCamera(server.url());
        camera->bEncrypt = true;
        camera->psk = psk;
        setUp(player, camera, adapter, sink);
        ASSERT_EQ(player.play(), 1);
        ASSERT_TRUE(adapter.waitFor("result", 1));
        EXPECT_EQ(resultCodes(adapter).front(), c.code);
        server.stop();
        player.stop();
        player.detachWindow();
    }
}

// A stream that cannot start: the player answers 0 and reports code 1 itself
// (the task does not, the player reporting its own results), the play task
// leaves it failed, and the client is closed and freed.
TEST(RTSPPlayer, FailedStartIsReportedAndTheClientFreed)
{
    for (const char* url : {"rtsp://", "http://127.0.0.2/not-rtsp"}) {
        SCOPED_TRACE(url);
        CLogCapture log;
        CRecordingAdapter adapter;
        CSinkRecorder sink(320, 240, false);
        auto* live = new RTSPRTPlayer();
        Memory::TSharedPtr<IPlayer> player(live);
        setUp(*live, rtspCamera(url), adapter, sink, 6);
        runPlayTask(player);
        const std::vector<Report> results = adapter.reports("result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].index, 6);
        EXPECT_EQ(results[0].a, 1);
        EXPECT_EQ(results[0].b, 0);
        EXPECT_EQ(live->getState(), playStateFailed);
        // The wrapper that failed to start is destroyed.
        const std::string text = log.text();
        const std::string failed = "start failed!this: ";
        const size_t at = text.find(failed);
        ASSERT_NE(at, std::string::npos);
        const std::string wrapper = text.substr(at + failed.size(), text.find('\n', at) - at - failed.size());
        EXPECT_TRUE(Orvik::Test::eventually([&] {
            std::istringstream lines(log.text());
            for (std::string line; std::getline(lines, line);) {
                if (line.find("[" + wrapper + "]") != std::string::npos &&
                    line.find("destroy CRtspClientWrapper") != std::string::npos) {
                    return true;
                }
            }
            return false;
        }));
        live->detachWindow();
    }
}

// Whether a line of the log holds both texts.
bool lineWith(const CLogCapture& log, const std::string& first, const std::string& second)
{
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The client's log hook brings the RTSP library's lines into the component
// log while the client lives; without a stream, pause answers 0 and resume,
// seek and close 1, and send nothing.
TEST(RTSPClient, LogHookAndOperationsWithoutStream)
{
    CLogCapture log;
    {
        RTSPClient client(0, nullptr);
        EXPECT_EQ(RTSPClient::rtspLogCallBack(nullptr), -1);
        EXPECT_EQ(RTSPClient::rtspLogCallBack("a line of its own"), 0);
        CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "RtspParser", CStreamLogPrinter::levelDebug,
                                             "library line %d\n", 7);
        EXPECT_FALSE(client.isOpen());
        EXPECT_EQ(client.pauseStream(), 0);
        EXPECT_EQ(client.resumeStream(), 1);
        EXPECT_EQ(client.seekStream(3.0f), 1);
        EXPECT_EQ(client.closeStream(), 1);
    }
    CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "RtspParser", CStreamLogPrinter::levelDebug,
                                         "library line %d\n", 8);
    EXPECT_TRUE(lineWith(log, "RTSPClient|", "a line of its own."));
    EXPECT_TRUE(lineWith(log, "RTSPClient|", "library line 7"));
    EXPECT_FALSE(lineWith(log, "RTSPClient|", "library line 8"));
}

// The recording of the scripted device: a clip of large frames twice over.
std::vector<VxPlay::Test::Bytes> recordingFrames()
{
    const std::string heavy = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=640x360:rate=25 -t 3 -vf noise=alls=30:allf=t "
        "-c:v libx264 -bf 0 -g 25 -qp 10 -pix_fmt yuv420p",
        "h264");
    std::vector<VxPlay::Test::Bytes> frames;
    const Clip first = makeFrames(heavy, 640, 360);
    const Clip second = makeFrames(heavy, 640, 360, first.units.size());
    for (const Clip* clip : {&first, &second}) {
        for (size_t k = 0; k < clip->units.size(); ++k) {
            frames.push_back(frameAt(clip->frames, k));
        }
    }
    return frames;
}

// A play task queued behind the player's removal holds its last reference:
// the player goes with its stream open, and its connection is closed
// before it goes, so no callback reaches a deleted player.
TEST(RTSPPlayer, LastReferenceInAPlayTaskClosesTheStream)
{
    const std::string clip = VxPlay::Test::makeClip(VxPlay::Test::h264NoBCodec(), 320, 240, 3);
    const Clip frames = makeFrames(clip, 320, 240);
    std::vector<VxPlay::Test::Bytes> recording;
    for (size_t k = 0; k < frames.units.size(); ++k) {
        recording.push_back(frameAt(frames.frames, k));
    }
    CScriptedDevice device(recording, 25);
    CRecordingAdapter adapter;
    CSinkRecorder sink(320, 240, false);
    std::unique_ptr<PlayTask> task(new PlayTask());
    {
        auto* live = new RTSPRTPlayer();
        Memory::TSharedPtr<IPlayer> player(live);
        setUp(*live, rtspCamera(device.url()), adapter, sink);
        task->init(player, device.url(), nullptr, true);
    }
    task->execute();
    ASSERT_TRUE(adapter.waitFor("result", 1));
    EXPECT_EQ(resultCodes(adapter).front(), 4);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return device.sentFrames() > 10; }));
    EXPECT_EQ(device.count("SETUP"), 1);
    EXPECT_EQ(device.requests()[0].find("Connect-Type"), std::string::npos) << "no local tunnel on 127.0.0.2";
    task.reset();
    EXPECT_TRUE(Orvik::Test::eventually([&] { return device.closed(); }, 60000));
}

// The playback player on the scripted device, which sends twice as fast as
// the recording plays: the watermark pauses the device at 8 MiB buffered
// and resumes it at 2 MiB, and the device's answers to those (6 and 4) are
// not reported. A second pause is not sent and reports 6; a resume by the
// user while the watermark holds the device reports 4 and sends nothing; a
// seek reports the first picture again; "File Over" (5) ends the play once
// the decoder drained, and a failure after it is not reported.
TEST(RTSPPlayer, PlaybackFlowControl)
{
    CScriptedDevice device(recordingFrames(), 50);
    device.failAfterEnd();
    StreamSvr::Rig::CLoopbackCapture capture(device.port());
    ASSERT_TRUE(capture.start());
    CLogCapture log;
    CRecordingAdapter adapter;
    CSinkRecorder sink(640, 360, false);
    auto* playback = new RTSPPBPlayer();
    Memory::TSharedPtr<IPlayer> player(playback);
    setUp(*playback, rtspCamera(device.url(), true), adapter, sink);
    runPlayTask(player);
    ASSERT_TRUE(adapter.waitFor("result", 1));
    EXPECT_EQ(resultCodes(adapter), std::vector<int>{4});

    // The first watermark pause, answered by the device.
    ASSERT_TRUE(Orvik::Test::eventually([&] { return log.count("Pause ready filter") >= 1; }, 60000));
    EXPECT_GE(log.count("pauseStream by Component"), 1);
    ASSERT_TRUE(playback->isWatermarkPaused());
    // The decoder holds still: the watermark cannot resume meanwhile.
    ASSERT_EQ(PLAY_Pause(playback->getPort(), 1), 1);
    const int pausesSent = device.count("PAUSE");
    const int playsSent = device.count("PLAY");
    EXPECT_EQ(playback->pauseStream(), 1);
    EXPECT_EQ(log.count("pauseStream virtual"), 1);
    EXPECT_EQ(playback->resumeStream(), 1);
    EXPECT_EQ(log.count("resumeStream virtual222"), 1);
    EXPECT_EQ(resultCodes(adapter), (std::vector<int>{4, 6, 4}));
    ASSERT_EQ(PLAY_Pause(playback->getPort(), 0), 1);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return log.count("Resume ready filter") >= 1; }, 60000));
    EXPECT_EQ(device.count("PAUSE"), pausesSent);
    EXPECT_EQ(device.count("PLAY"), playsSent + 1) << "only the watermark's resume";

    // A seek plays from 2 s and reports the first picture again.
    ASSERT_TRUE(adapter.waitFor("streamPlayed", 1));
    SeekTask seek;
    seek.init(player, device.url(), new int32_t(2), true);
    seek.execute();
    EXPECT_EQ(playback->getState(), playStatePlaying);
    ASSERT_TRUE(adapter.waitFor("streamPlayed", 2));

    // To the end: finished once, the failure after "File Over" dropped.
    ASSERT_TRUE(adapter.waitFor("finished", 1));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return log.count("state_procc state = 1\n") >= 1; }, 60000));
    EXPECT_EQ(log.count("receive file over"), 1);
    EXPECT_EQ(adapter.count("finished"), 1u);
    const std::vector<int> codes = resultCodes(adapter);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 0);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 5), 0);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 6), 1) << "only the virtual pause's";
    playback->stop();
    playback->detachWindow();
    capture.finish();

    // The wire agrees: one PAUSE per pause logged as sent, none for the virtual one.
    const std::string pauses = wireRequests(capture, device.port(), "rtsp.method == \"PAUSE\"");
    EXPECT_EQ(static_cast<int>(std::count(pauses.begin(), pauses.end(), '\n')),
              log.count("pauseStream by Component") + log.count("pauseStream by App"));
    EXPECT_EQ(wireRequests(capture, device.port(), "rtsp contains \"Connect-Type\""), "");
}

// The device's answers after one full watermark round (its pause answered
// by 6, its resume by 4, neither reported): the user's own pause and resume
// that follow are the user's, and their answers 6 and 4 are reported.
TEST(RTSPPlayer, UserPauseAndResumeAfterAWatermarkRoundAreReported)
{
    CLogCapture log;
    CRecordingAdapter adapter;
    RTSPPBPlayer playback;
    playback.setCamera(rtspCamera("rtsp://127.0.0.2:554/rec", true));
    playback.setIndex(2);
    playback.setListener(&adapter);

    playback.onBufferNearlyFull();
    playback.onMessage(6);
    ASSERT_TRUE(playback.isWatermarkPaused());
    playback.onBufferNearlyEmpty();
    playback.onMessage(4);
    EXPECT_EQ(log.count("Pause ready filter\n"), 1);
    EXPECT_EQ(log.count("Resume ready filter\n"), 1);
    EXPECT_FALSE(playback.isWatermarkPaused());
    EXPECT_FALSE(playback.isPauseByComponent());
    EXPECT_FALSE(playback.isResumeByComponent());
    EXPECT_EQ(resultCodes(adapter), std::vector<int>{});

    playback.pauseStream();
    playback.onMessage(6);
    playback.resumeStream();
    playback.onMessage(4);
    EXPECT_EQ(log.count("pauseStream by App\n"), 1);
    EXPECT_EQ(log.count("resumeStream by App\n"), 1);
    EXPECT_EQ(log.count("ready filter"), 2);
    EXPECT_EQ(resultCodes(adapter), (std::vector<int>{6, 4}));
}

// What the manager does with a live player, 100 times over: made by the
// factory, attached, played by a task to code 4 and data, stopped by a
// task, detached and removed. Every tenth removal has a play task queued
// behind it, which opens the stream again and holds the last reference.
TEST(RTSPPlayer, HundredPlayStopRemoveCycles)
{
    StreamSvr::Rig::ServerOptions options;
    options.live = true;
    options.audio = "none";
    options.transports = "tcp";
    StreamSvr::Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    CSinkRecorder sink(320, 240, false);
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        CRecordingAdapter adapter;
        Memory::TSharedPtr<IPlayer> player(
            PlayerFactory::createPlayer(rtspCamera(server.url()), &adapter, 10000, cycle));
        ASSERT_TRUE(player);
        player->attachWindow(sink.handle());
        runPlayTask(player);
        ASSERT_TRUE(adapter.waitFor("result", 1));
        EXPECT_EQ(resultCodes(adapter).front(), 4);
        ASSERT_TRUE(Orvik::Test::eventually([&] { return adapter.receiveCalls > 0; }));
        StopTask stop;
        stop.init(player, server.url(), nullptr, true);
        stop.execute();
        player->detachWindow();
        player->removeListener();
        if (cycle % 10 == 9) {
            std::unique_ptr<PlayTask> queued(new PlayTask());
            queued->init(player, server.url(), nullptr, true);
            player = Memory::TSharedPtr<IPlayer>();
            queued->execute();
            queued.reset();
        }
    }
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
