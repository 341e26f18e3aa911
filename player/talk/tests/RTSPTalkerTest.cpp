// The RTSP talker against real peers: the rig's GStreamer ONVIF server,
// whose PCMU or PCMA back channel ends in a file and whose stream carries
// the device's A-law audio, and a PulseAudio daemon of the test's own with
// a clip written into its pipe source (the microphone) and a null sink
// (the speaker). ffmpeg decodes the back channel's file, tshark watches
// the wire.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vxplay/tests/VxPlayAudioSupport.h"
#include "player/talk/AudioPacker.h"
#include "player/talk/TalkerFactory.h"
#include "player/talk/tests/TalkTestSupport.h"
#include "player/tests/LogCapture.h"
#include "streamapp/tests/DeviceStandIn.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

using VxPlay::Test::CPulseServer;
using VxPlay::Test::CSinkRecording;
using VxPlay::Test::Samples;

// The device's audio: twenty seconds of A-law tone.
std::string deviceClip()
{
    return StreamSvr::Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 20 -c:a pcm_alaw -f mov", "mov");
}

StreamSvr::Rig::ServerOptions talkServer(const std::string& backchannel, const std::string& codec = "pcmu",
                                         const std::string& address = "127.0.0.1")
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = deviceClip();
    options.video = "none";
    options.audio = "alaw";
    options.transports = "tcp";
    options.backchannel = backchannel;
    options.backchannelCodec = codec;
    options.address = address;
    return options;
}

// The microphone's clip: 16-bit PCM at 8000 Hz.
const VxPlay::Test::AudioCodec& pcmCodec() { return VxPlay::Test::audioCodecs()[2]; }

// The RTSP requests on the wire to the server's port (a tshark filter may narrow them).
std::string wireRequests(const StreamSvr::Rig::CLoopbackCapture& capture, int port, const std::string& also = "")
{
    return Orvik::Test::commandOutput("/usr/bin/tshark -r " + capture.path() + " -d tcp.port==" +
                                      std::to_string(port) + ",rtsp -Y 'rtsp.request && tcp.dstport==" +
                                      std::to_string(port) + (also.empty() ? "" : " && " + also) +
                                      "' -T fields -e rtsp.method 2>/dev/null");
}

size_t loudSamples(const Samples& samples)
{
    size_t n = 0;
    for (int16_t s : samples) {
        n += std::abs(s) > 1500 ? 1 : 0;
    }
    return n;
}

struct TalkCase {
    const char* name;
    int encodeType;
    const char* backchannel;
    const char* format; // ffmpeg's name of the back channel's bytes
};

void PrintTo(const TalkCase& c, std::ostream* os) { *os << c.name; }

class RTSPTalkerEndToEnd : public ::testing::TestWithParam<TalkCase> {};

// Talk JSON "identify" 2: onPlayReady, then onState (4); the back
// channel's file decodes to the microphone's clip and holds nothing coded
// before PLAY; the device's audio plays on the null sink.
TEST_P(RTSPTalkerEndToEnd, MicrophoneToTheBackChannelAndTheDeviceToTheSpeaker)
{
    const TalkCase& c = GetParam();
    CPulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    pulse.pactl("set-default-source mic");
    CSinkRecording speaker(pulse, "speaker.raw");
    ASSERT_TRUE(speaker.ready());

    Orvik::Test::CTempDir dir("talk-e2e");
    const std::string backchannel = dir.path(std::string("backchannel.") + c.format);
    StreamSvr::Rig::CRtspServer server(talkServer(backchannel, c.backchannel));
    ASSERT_TRUE(server.start()) << server.errors();
    CLogCapture log;

    std::unique_ptr<ITalker> talker(TalkerFactory::createTalker(talkJson(server.url(), c.encodeType)));
    ASSERT_NE(talker, nullptr);
    CTalkListener listener(talker.get());
    talker->setListener(&listener);
    // Held before it answers: what is coded meanwhile is not sent.
    server.signal(SIGSTOP);
    ASSERT_EQ(talker->startTalk(5000), 1);
    const std::string early(2048, '\x40'); // samples of 16448
    Talker::onAudioRecord(early.data(), early.size(), talker.get());
    EXPECT_EQ(talker->talkPressDown(), 0);
    server.signal(SIGCONT);
    ASSERT_TRUE(listener.waitFor(4)) << server.errors();
    const std::vector<int> events = listener.events();
    EXPECT_EQ(std::vector<int>(events.begin(), events.begin() + 2), (std::vector<int>{-1, 4}));
    EXPECT_EQ(log.count("get talk stream by p2p\n"), 1);

    const std::string clip = VxPlay::Test::audioClip(pcmCodec(), 4);
    std::string written = Orvik::Test::readFile(clip);
    ASSERT_EQ(written.size(), 8000u * 2 * 4);
    const size_t clipSamples = written.size() / 2;
    // Silence behind it, so that its last block is whole.
    written.append(2 * 1024 * 2, '\0');
    {
        VxPlay::Test::CPipeWriter microphone(pulse.path("mic.fifo"), VxPlay::Test::Bytes(written.begin(), written.end()));
        ASSERT_TRUE(Orvik::Test::eventually(
            [&] { return Orvik::Test::fileSize(backchannel) >= static_cast<long long>(clipSamples); }, 120000))
            << Orvik::Test::fileSize(backchannel);
    }
    // The device's tone is heard.
    ASSERT_TRUE(Orvik::Test::eventually([&] { return loudSamples(speaker.read()) > 8000; }, 120000));
    EXPECT_EQ(talker->stopTalk(5000), 1);
    EXPECT_EQ(talker->stopTalk(5000), 0);
    talker.reset();
    speaker.stop();

    const std::string coded = Orvik::Test::readFile(backchannel);
    // 16448 codes as 0x8F in mu-law, 0xA5 in A-law.
    const char earlyCode = c.encodeType == 22 ? '\x8F' : '\xA5';
    EXPECT_EQ(coded.find(std::string(16, earlyCode)), std::string::npos) << "sent before PLAY";
    const Samples received = VxPlay::Test::samplesOf(Orvik::Test::commandOutput(
        std::string("ffmpeg -v error -f ") + c.format + " -ar 8000 -ac 1 -i '" + backchannel + "' -ac 1 -ar " +
        std::to_string(VxPlay::Test::kRecordRate) + " -f s16le -"));
    const Samples reference = VxPlay::Test::ffmpegDecode(pcmCodec(), clip, VxPlay::Test::kRecordRate);
    const long lag = VxPlay::Test::alignment(received, reference);
    ASSERT_NE(lag, VxPlay::Test::kNoAlignment);
    const VxPlay::Test::Comparison result = VxPlay::Test::compare(received, reference, lag);
    std::printf("%s: SNR %.2f dB over %.0f%% of the clip, lag %ld\n", c.name, result.snrDb, 100.0 * result.covered,
                lag);
    EXPECT_GE(result.snrDb, 30.0);
    EXPECT_GT(result.covered, 0.95);
}

INSTANTIATE_TEST_SUITE_P(Codings, RTSPTalkerEndToEnd,
                         ::testing::Values(TalkCase{"MuLaw", 22, "pcmu", "mulaw"},
                                           TalkCase{"ALaw", 14, "pcma", "alaw"}),
                         [](const ::testing::TestParamInfo<TalkCase>& info) { return info.param.name; });

// A talk with the microphone fed and the session played: a PulseAudio
// daemon, the server, and the talker's listener opening the capture.
class CTalkRig {
public:
    CTalkRig(const std::string& codec = "pcmu") : m_server(talkServer(m_dir.path("backchannel"), codec))
    {
        m_ready = m_pulse.ready();
        m_pulse.pactl("set-default-source mic");
        m_ready = m_ready && m_server.start();
        m_feed = std::make_unique<CMicrophoneFeed>(m_pulse.path("mic.fifo"), std::string(2048, '\x30'));
    }
    bool ready() const { return m_ready; }
    const std::string& url() const { return m_server.url(); }
    std::string errors() const { return m_pulse.log() + m_server.errors(); }
    std::string backchannel() const { return m_dir.path("backchannel"); }

private:
    Orvik::Test::CTempDir m_dir{"talk-rig"};
    CPulseServer m_pulse;
    StreamSvr::Rig::CRtspServer m_server;
    std::unique_ptr<CMicrophoneFeed> m_feed;
    bool m_ready = false;
};

// A block in flight on the capture thread has passed the talker's checks
// when the stop comes: the stop closes the capture first, which waits for
// the block, and only then the session the block sends on.
TEST(RTSPTalker, StopClosesTheCaptureBeforeTheSession)
{
    CTalkRig rig;
    ASSERT_TRUE(rig.ready()) << rig.errors();
    std::unique_ptr<CWatchedTalker> talker = watchedTalker(rig.url(), 22);
    CTalkListener listener(talker.get());
    talker->setListener(&listener);
    ASSERT_EQ(talker->startTalk(5000), 1);
    ASSERT_TRUE(listener.waitFor(4));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return talker->sent() >= 2; }, 60000));
    talker->hold();
    ASSERT_TRUE(Orvik::Test::eventually([&] { return talker->held(); }, 60000));
    int stopped = -1;
    std::thread stopper([&] { stopped = talker->stopTalk(5000); });
    // Released once the stop has begun closing one of the two.
    ASSERT_TRUE(Orvik::Test::eventually([&] { return talker->captureClosing() || talker->streamClosed(); }, 60000));
    talker->release();
    stopper.join();
    EXPECT_FALSE(talker->closedUnderBlock()) << "the session closed under a block in flight";
    EXPECT_EQ(stopped, 1);
    // The held block was sent on the live session.
    EXPECT_GT(talker->lengths().back(), 0);
}

// Deleting a talker whose capture is still open closes the capture: the
// capture calls into the talker.
TEST(RTSPTalker, DeletingATalkerClosesItsCapture)
{
    CTalkRig rig;
    ASSERT_TRUE(rig.ready()) << rig.errors();
    std::unique_ptr<ITalker> talker(TalkerFactory::createTalker(talkJson(rig.url(), 14)));
    CTalkListener listener(talker.get());
    talker->setListener(&listener);
    ASSERT_EQ(talker->startTalk(5000), 1);
    ASSERT_TRUE(listener.waitFor(4));
    // Captured blocks arrive at the device.
    ASSERT_TRUE(Orvik::Test::eventually([&] { return Orvik::Test::fileSize(rig.backchannel()) > 0; }, 60000));
    talker.reset();
    // Capture is free again.
    EXPECT_EQ(PLAY_OpenAudioCapture([](const char*, unsigned long, void*) {}, 16, 8000, 1024, 0, nullptr), 1);
    EXPECT_EQ(PLAY_CloseAudioCapture(), 1);
}

// Press-down and pop-up: nothing before the start; once played, one packet
// each, a VXAV auxiliary frame of payload plus 36 or the payload behind the
// 8-byte legacy header.
TEST(RTSPTalker, ControlPackets)
{
    CTalkRig rig;
    ASSERT_TRUE(rig.ready()) << rig.errors();
    const struct {
        int packType;
        std::vector<int> lengths;
    } cases[] = {{0, {60, 56}}, {1, {32, 28}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packType);
        std::unique_ptr<CWatchedTalker> talker = watchedTalker(rig.url(), 22, c.packType);
        CTalkListener listener;
        talker->setListener(&listener);
        EXPECT_EQ(talker->talkPressDown(), 0);
        EXPECT_TRUE(talker->lengths().empty());
        ASSERT_EQ(talker->startTalk(5000), 1);
        ASSERT_TRUE(listener.waitFor(4));
        EXPECT_EQ(talker->talkPressDown(), 1);
        EXPECT_EQ(talker->talkPopUp(), 1);
        EXPECT_EQ(talker->lengths(), c.lengths);
        EXPECT_EQ(talker->stopTalk(5000), 1);
        EXPECT_EQ(talker->talkPressDown(), 0);
    }
}

// 127.0.0.1 is the local tunnel: transport 0 and "Connect-Type: p2p" on
// every request. Any other host is reached through the transfer server:
// transport 4, no connect type.
TEST(RTSPTalker, LocalTunnelAndTransferServer)
{
    CPulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    const struct {
        const char* address;
        const char* logLine;
        bool p2p;
    } cases[] = {{"127.0.0.1", "get talk stream by p2p\n", true},
                 {"127.0.0.2", "get talk stream by transfer server\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Orvik::Test::CTempDir dir("talk-address");
        StreamSvr::Rig::CRtspServer server(talkServer(dir.path("backchannel"), "pcmu", c.address));
        ASSERT_TRUE(server.start()) << server.errors();
        StreamSvr::Rig::CLoopbackCapture capture(server.port());
        ASSERT_TRUE(capture.start());
        CLogCapture log;
        std::unique_ptr<ITalker> talker(TalkerFactory::createTalker(talkJson(server.url(), 22)));
        CTalkListener listener;
        talker->setListener(&listener);
        ASSERT_EQ(talker->startTalk(5000), 1);
        // PLAY answered, or the session refused.
        ASSERT_TRUE(Orvik::Test::eventually([&] { return !listener.events().empty(); }, 60000));
        EXPECT_EQ(talker->stopTalk(5000), 1);
        talker.reset();
        capture.finish();
        EXPECT_EQ(log.count(c.logLine), 1);
        const std::string methods = wireRequests(capture, server.port());
        EXPECT_EQ(methods.compare(0, 9, "OPTIONS\nD"), 0) << methods;
        if (c.p2p) {
            EXPECT_EQ(listener.events()[0], -1);
            EXPECT_EQ(wireRequests(capture, server.port(), "!(rtsp contains \"Connect-Type: p2p\")"), "");
            const std::string played = "OPTIONS\nDESCRIBE\nSETUP\nSETUP\nPLAY\n";
            EXPECT_EQ(methods.compare(0, played.size(), played), 0) << methods;
            EXPECT_EQ(wireRequests(capture, server.port(), "rtsp.transport contains \"RTP/AVP/TCP\""),
                      "SETUP\nSETUP\n");
        } else {
            EXPECT_EQ(wireRequests(capture, server.port(), "rtsp contains \"Connect-Type\""), "");
        }
        EXPECT_EQ(wireRequests(capture, server.port(), "rtsp contains \"User-Agent: Rtsp Client/2.0 KQMT\""),
                  methods);
    }
}

// A start that fails after the session was opened closes it again and
// leaves no playback port: without an encodeType there is no encoder;
// without a sound server the playback port cannot turn its sound on.
TEST(RTSPTalker, FailedStartClosesTheSessionAndThePort)
{
    const struct {
        const char* name;
        bool soundServer;
        const char* json;
        std::vector<const char*> logLines;
    } cases[] = {
        {"NoEncodeType", true, "\"sampleRate\": 8000, \"sampleDepth\": 16", {"openAudioRecord 2\n"}},
        {"NoSoundServer", false, "\"encodeType\": 22, \"sampleRate\": 8000, \"sampleDepth\": 16",
         {"openAudioPlay 3\n", "startTalk 2\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Orvik::Test::CTempDir dir("talk-failed");
        std::unique_ptr<CPulseServer> pulse;
        if (c.soundServer) {
            pulse = std::make_unique<CPulseServer>();
            ASSERT_TRUE(pulse->ready()) << pulse->log();
        } else {
            setenv("PULSE_SERVER", ("unix:" + dir.path("nowhere")).c_str(), 1);
        }
        StreamSvr::Rig::CRtspServer server(talkServer(dir.path("backchannel")));
        ASSERT_TRUE(server.start()) << server.errors();
        StreamSvr::Rig::CLoopbackCapture capture(server.port());
        ASSERT_TRUE(capture.start());
        long freePort = -1;
        ASSERT_EQ(PLAY_GetFreePort(&freePort), 1);
        PLAY_ReleasePort(freePort);
        CLogCapture log;
        std::unique_ptr<ITalker> talker(TalkerFactory::createTalker(
            "{\"identify\": 2, \"url\": \"" + server.url() + "\", " + c.json + "}"));
        ASSERT_NE(talker, nullptr);
        CTalkListener listener;
        talker->setListener(&listener);
        EXPECT_EQ(talker->startTalk(5000), 0);
        for (const char* line : c.logLines) {
            EXPECT_EQ(log.count(line), 1) << line;
        }
        EXPECT_EQ(log.count("startTalk OK"), 0);
        EXPECT_EQ(talker->stopTalk(5000), 0);
        EXPECT_EQ(talker->sendData(reinterpret_cast<const unsigned char*>("x"), 0, 1), 0);
        EXPECT_EQ(talker->playSound(), 0);
        // The port it had is free again.
        long again = -1;
        ASSERT_EQ(PLAY_GetFreePort(&again), 1);
        EXPECT_EQ(again, freePort);
        PLAY_ReleasePort(again);
        // The session was asked for; the talker connected (the capture's
        // probes aside) and closed every connection it made again: the
        // connections it opened, and those it ended with FIN or RST (a
        // retransmitted FIN counts once).
        EXPECT_EQ(log.count("get talk stream by p2p\n"), 1);
        const auto talkerConnections = [&](const std::string& what) {
            return std::stoi(Orvik::Test::commandOutput(
                "/usr/bin/tshark -r " + capture.path() + " -Y '(" + what + ") && tcp.dstport==" +
                std::to_string(server.port()) + " && " + capture.withoutProbes() +
                "' -T fields -e tcp.stream 2>/dev/null | sort -u | wc -l"));
        };
        const char* const opened = "tcp.flags.syn==1 && tcp.flags.ack==0";
        const char* const closed = "tcp.flags.fin==1 || tcp.flags.reset==1";
        EXPECT_TRUE(Orvik::Test::eventually(
            [&] {
                capture.sync();
                const int connects = talkerConnections(opened);
                return connects > 0 && talkerConnections(closed) == connects;
            },
            120000));
        EXPECT_GT(talkerConnections(opened), 0) << "the talker never connected";
        capture.finish();
        EXPECT_TRUE(listener.events().empty());
        talker.reset();
        if (!c.soundServer) {
            unsetenv("PULSE_SERVER");
        }
    }
}

// A pre-shared key of 2000 bytes reaches the session cut to its first 1023:
// a device keyed with those plays (4), one keyed with the first 1022
// refuses the encryption (7).
TEST(RTSPTalker, PreSharedKeyIsCutTo1023Bytes)
{
    CPulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    std::string psk(2000, '\0');
    for (size_t i = 0; i < psk.size(); ++i) {
        // JSON text needs no escapes.
        psk[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[i % 62];
    }
    for (const auto& c : {std::pair<size_t, int>{1023, 4}, std::pair<size_t, int>{1022, 7}}) {
        SCOPED_TRACE(c.first);
        StreamApp::DeviceTest::CDeviceStandIn device(psk.substr(0, c.first));
        ASSERT_FALSE(HasFatalFailure());
        CTalkListener listener;
        StreamApp::ReplyTest::CReplyServer server(device.description());
        device.serveOn(server, 0, [&] { return !listener.events().empty(); });
        CLogCapture log;
        std::unique_ptr<ITalker> talker(
            TalkerFactory::createTalker(talkJson(server.url(), 22, 0, ", \"isEncrypt\": true, \"psk\": \"" + psk + "\"")));
        ASSERT_NE(talker, nullptr);
        talker->setListener(&listener);
        ASSERT_EQ(talker->startTalk(5000), 1);
        ASSERT_TRUE(listener.waitFor(c.second));
        EXPECT_EQ(talker->stopTalk(5000), 1);
        server.stop();
        EXPECT_EQ(log.text().find(psk.substr(0, 64)), std::string::npos);
    }
}

// Start and stop while the microphone is fed, packets flow up and the
// device's audio plays: 200 cycles in two runs of 100, so that each stays
// within a test's time limit on a loaded machine (sound off waits for the
// sound thread's write in flight, which takes up to 2 s there).
class RTSPTalkerCycles : public ::testing::TestWithParam<int> {};

TEST_P(RTSPTalkerCycles, StartStopWhileAudioFlows)
{
    CTalkRig rig;
    ASSERT_TRUE(rig.ready()) << rig.errors();
    const auto began = std::chrono::steady_clock::now();
    for (int cycle = GetParam() * 100; cycle < (GetParam() + 1) * 100; ++cycle) {
        SCOPED_TRACE(cycle);
        std::unique_ptr<CWatchedTalker> talker = watchedTalker(rig.url(), cycle % 2 == 0 ? 22 : 14, cycle % 3 == 0);
        CTalkListener listener(talker.get());
        talker->setListener(&listener);
        ASSERT_EQ(talker->startTalk(5000), 1);
        ASSERT_TRUE(listener.waitFor(4)) << rig.errors();
        ASSERT_TRUE(Orvik::Test::eventually([&] { return talker->sent() >= 1; }, 60000));
        ASSERT_EQ(talker->stopTalk(5000), 1);
    }
    std::printf("100 cycles in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

INSTANTIATE_TEST_SUITE_P(Hundreds, RTSPTalkerCycles, ::testing::Range(0, 2));

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
