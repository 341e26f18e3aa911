// The RTSP talker against real peers: the rig's GStreamer ONVIF server,
// whose PCMU or PCMA back channel ends in a file and whose stream carries
// the device's A-law audio, and a PulseAudio daemon of the test's own with
// a clip written into its pipe source (the microphone) and a null sink
// (the speaker). ffmpeg decodes the back channel's file, tshark watches
// the wire.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>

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

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
