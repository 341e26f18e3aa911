// The VXAV, FLV, private program-stream, ASF, AVI, WAV and RTP conversions: a camera's
// H.264 with G.711 in VXAV goes through the manager; ffmpeg, ffprobe and the
// stream parser read what comes out.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "streamconvertor/StreamConvManager.h"
#include "streamconvertor/converters/VXPSStreamConv.h"
#include "streamconvertor/tests/ConvRig.h"
#include "streampackage/tests/AudioSupport.h"
#include "streamparser/StreamParserApi.h"

namespace Orvik {
namespace StreamConvertor {
namespace {

using StreamParser::VxavTest::ClipKind;

const std::string& cameraStream()
{
    static std::string stream = [] {
        const Rig::SourceClip& video = Rig::h264Clip("320x240", 2);
        Rig::MakerOptions options = Rig::optionsFor("320x240");
        options.audioCodec = StreamSvr::vxavAudioG711A;
        options.audioRateCode = StreamSvr::vxavRate8000;
        const std::vector<Rig::AccessUnit> alaw = StreamParser::VxavTest::clipUnits(
            ClipKind::Alaw, StreamParser::VxavTest::elementaryClip(ClipKind::Alaw, 2));
        return Rig::vxav(StreamParser::VxavTest::interleave(video.units, alaw), options);
    }();
    return stream;
}

// Runs one conversion of the camera stream to a file; the file.
std::string convert(int type, const std::string& path)
{
    CStreamConvManager* manager = CStreamConvManager::instance();
    ConversionContext* context = nullptr;
    EXPECT_EQ(0, manager->openFile(type, path.c_str(), &context, 0));
    if (context == nullptr) {
        return {};
    }
    const std::string& stream = cameraStream();
    EXPECT_EQ(0, manager->inputData(context, reinterpret_cast<const uint8_t*>(stream.data()), uint32_t(stream.size())));
    EXPECT_EQ(0, manager->close(context));
    EXPECT_EQ(0, manager->release(context));
    return Orvik::Test::readFile(path);
}

TEST(PackagedConvPeersTest, FilesOfEachWriterCarryTheCameraFrames)
{
    const Rig::SourceClip& video = Rig::h264Clip("320x240", 2);
    const struct {
        int type;
        const char* name;
        const char* format; // ffmpeg's input format
        const char* audio;  // ffprobe's audio codec, sample rate
    } cases[] = {
        {6, "out.flv", "flv", "pcm_s16le,11025"},
        {21, "out.ps", "mpeg", "mp2,16000"},
        {7, "out.asf", "asf", "pcm_s16le,16000"},
        {13, "out.avi", "avi", "pcm_alaw,8000"},
        {20, "out.wav", "wav", "pcm_s16le,8000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path(c.name);
        ASSERT_FALSE(convert(c.type, path).empty());
        // The WAV conversion keeps the sound only.
        EXPECT_EQ(c.type == 20 ? std::vector<std::string>() : video.md5s, Rig::videoMd5s(path));
        std::string audio = Orvik::Test::commandOutput("ffprobe -v error -f " + std::string(c.format)
                                                + " -select_streams a -show_entries stream=codec_name,sample_rate"
                                                  " -of csv=p=0 '"
                                                + path + "'");
        EXPECT_EQ(std::string(c.audio) + "\n", audio);
    }
}

// The WAV conversion holds the camera's sound whole, from its first sample
// to its last: the A-law source as ffmpeg decodes it.
TEST(PackagedConvPeersTest, WavHoldsEverySample)
{
    Orvik::Test::CTempDir dir;
    const std::string path = dir.path("out.wav");
    ASSERT_FALSE(convert(20, path).empty());
    const std::vector<int16_t> source
        = Orvik::Test::Audio::decoded(StreamParser::VxavTest::elementaryClip(ClipKind::Alaw, 2));
    ASSERT_EQ(16000u, source.size());
    EXPECT_TRUE(source == Orvik::Test::Audio::decoded(path));
}

// The AVI stream conversion hands its pieces with their places to the
// caller's function: laid out, they are the file conversion's file.
TEST(PackagedConvPeersTest, AviStreamPiecesMakeTheFile)
{
    Orvik::Test::CTempDir dir;
    const std::string file = convert(13, dir.path("out.avi"));
    ASSERT_FALSE(file.empty());
    CStreamConvManager* manager = CStreamConvManager::instance();
    ConversionContext* context = nullptr;
    std::string image;
    ASSERT_EQ(0, manager->openCallback(
                     14,
                     [](const uint8_t* data, uint32_t length, int64_t offset, int64_t kind, void* user) {
                         std::string& out = *static_cast<std::string*>(user);
                         size_t at = kind == 0 ? size_t(offset) : out.size();
                         if (out.size() < at + length) {
                             out.resize(at + length);
                         }
                         out.replace(at, length, reinterpret_cast<const char*>(data), length);
                     },
                     &image, &context, 0));
    const std::string& stream = cameraStream();
    EXPECT_EQ(0, manager->inputData(context, reinterpret_cast<const uint8_t*>(stream.data()), uint32_t(stream.size())));
    EXPECT_EQ(0, manager->close(context));
    EXPECT_EQ(0, manager->release(context));
    EXPECT_EQ(file.size(), image.size());
    EXPECT_TRUE(file == image);
}

// A VXAV conversion hands the frames on whole: the parser reads the same
// payloads, in order, from the file.
TEST(PackagedConvPeersTest, VavFileHoldsTheStreamsPayloads)
{
    Orvik::Test::CTempDir dir;
    const std::string path = dir.path("out.vav");
    std::string file = convert(11, path);
    ASSERT_FALSE(file.empty());
    auto payloads = [](std::string stream) {
        std::vector<std::string> bodies;
        SP_HANDLE handle = SP_CreateStreamParser(0x100000);
        SP_ParseData(handle, reinterpret_cast<uint8_t*>(&stream[0]), int32_t(stream.size()));
        StreamParser::SP_FRAME_INFO frame {};
        while (SP_GetOneFrame(handle, &frame) == 0) {
            bodies.emplace_back(reinterpret_cast<const char*>(frame.body), frame.body_length);
        }
        SP_ParseEnd(handle);
        while (SP_GetOneFrame(handle, &frame) == 0) {
            bodies.emplace_back(reinterpret_cast<const char*>(frame.body), frame.body_length);
        }
        SP_Close(handle);
        return bodies;
    };
    std::vector<std::string> expected = payloads(cameraStream());
    ASSERT_GT(expected.size(), 50u);
    EXPECT_TRUE(expected == payloads(file));
}

// A camera's 440 Hz tone as 16-bit PCM in 40 ms frames, at `rate` for the
// first two seconds and `nextRate` for the next two, with its pictures.
std::string rateChangeStream(uint8_t rateCode, int rate, uint8_t nextRateCode, int nextRate)
{
    const Rig::SourceClip& video = Rig::h264Clip("320x240", 4);
    std::vector<Rig::AccessUnit> first;
    std::vector<Rig::AccessUnit> second;
    for (int half = 0; half < 2; ++half) {
        const int r = half == 0 ? rate : nextRate;
        const std::string pcm = Orvik::Test::readFile(StreamSvr::Rig::clip(
            "-f lavfi -i sine=f=440:r=" + std::to_string(r) + " -t 2 -ac 1 -f s16le", "raw"));
        const size_t frame = static_cast<size_t>(r) / 25 * 2;
        std::vector<Rig::AccessUnit> sound;
        for (size_t at = 0; at + frame <= pcm.size(); at += frame) {
            sound.push_back({ pcm.substr(at, frame), 'A', 2000.0 * half + at / 2 * 1000.0 / r, true });
        }
        std::vector<Rig::AccessUnit> pictures;
        for (const Rig::AccessUnit& unit : video.units) {
            if ((unit.timeMs < 2000) == (half == 0)) {
                pictures.push_back(unit);
            }
        }
        (half == 0 ? first : second) = StreamParser::VxavTest::interleave(pictures, sound);
    }
    Rig::MakerOptions options = Rig::optionsFor("320x240");
    options.audioCodec = StreamSvr::vxavAudioPcm16;
    options.audioRateCode = rateCode;
    Rig::MakerOptions nextOptions = options;
    nextOptions.audioRateCode = nextRateCode;
    return Rig::vxav(first, options) + Rig::vxav(second, nextOptions);
}

// A tone's loudness (RMS) and its frequency (by zero crossings) over a
// second of samples at 8 kHz from `start`.
void expectTone(const std::vector<int16_t>& samples, size_t start)
{
    ASSERT_GE(samples.size(), start + 8000);
    double energy = 0;
    int crossings = 0;
    for (size_t i = start; i < start + 8000; ++i) {
        energy += double(samples[i]) * samples[i];
        crossings += i > start && (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
    }
    // ffmpeg's sine has an RMS of 2896.
    EXPECT_GT(std::sqrt(energy / 8000), 1500);
    EXPECT_NEAR(880, crossings, 20);
}

// The sound of a camera that changes its rate: the WAV, ASF and FLV
// conversions set their rate converter for every frame's rate, so both
// halves keep the tone, also where down-sampling turns into up-sampling.
TEST(PackagedConvPeersTest, SoundKeepsItsToneThroughARateChange)
{
    const struct {
        const char* name;
        int type;
        uint8_t rateCode;
        int rate;
        uint8_t nextRateCode;
        int nextRate;
    } cases[] = {
        { "out.wav", 20, StreamSvr::vxavRate8000, 8000, StreamSvr::vxavRate16000, 16000 },
        { "out.wav", 20, StreamSvr::vxavRate16000, 16000, StreamSvr::vxavRate4000, 4000 },
        { "out.asf", 7, StreamSvr::vxavRate16000, 16000, StreamSvr::vxavRate8000, 8000 },
        { "out.asf", 7, StreamSvr::vxavRate48000, 48000, StreamSvr::vxavRate8000, 8000 },
        { "out.flv", 6, StreamSvr::vxavRate16000, 16000, StreamSvr::vxavRate8000, 8000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.rate) + " then " + std::to_string(c.nextRate));
        const std::string stream = rateChangeStream(c.rateCode, c.rate, c.nextRateCode, c.nextRate);
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path(c.name);
        CStreamConvManager* manager = CStreamConvManager::instance();
        ConversionContext* context = nullptr;
        ASSERT_EQ(0, manager->openFile(c.type, path.c_str(), &context, 0));
        manager->inputData(context, reinterpret_cast<const uint8_t*>(stream.data()), uint32_t(stream.size()));
        EXPECT_EQ(0, manager->close(context));
        EXPECT_EQ(0, manager->release(context));
        const std::vector<int16_t> sound = Orvik::Test::Audio::decoded(path, "", "-map 0:a -ac 1 -ar 8000");
        {
            SCOPED_TRACE("first half");
            expectTone(sound, 4000);
        }
        {
            SCOPED_TRACE("second half");
            expectTone(sound, 20000);
        }
    }
}

// The private program stream's Layer II set-up is tried again at the next
// sound frame when it fails: a first frame of a broken rate does not keep
// the sound out for good.
TEST(PackagedConvPeersTest, VxpsLayerTwoSetUpIsTriedAgain)
{
    CVXPSStreamConv conv(21);
    std::string out;
    conv.setCallback(
        [](const uint8_t* data, uint32_t length, int64_t, int64_t, void* user) {
            static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), length);
        },
        &out);
    ASSERT_EQ(0, conv.open(nullptr));
    const std::string body(320, '\xd5');
    for (int i = 0; i < 12; ++i) {
        StreamParser::SP_FRAME_INFO frame {};
        frame.frame_type = StreamParser::SP_FRAME_AUDIO;
        frame.encode_type = StreamParser::SP_AUDIO_G711A;
        frame.body = reinterpret_cast<uint8_t*>(const_cast<char*>(body.data()));
        frame.body_length = static_cast<int32_t>(body.size());
        frame.sample_rate = i == 0 ? -1 : 8000;
        frame.bits_per_sample = 16;
        frame.channels = 1;
        frame.timestamp = 40 * i;
        EXPECT_EQ(0, conv.convert(nullptr, nullptr, &frame));
    }
    conv.finish();
    // Layer II in audio PES packets.
    EXPECT_NE(std::string::npos, out.find(std::string("\x00\x00\x01\xC0", 4)));
}

// The RTP conversion hands its packets to the caller's function.
TEST(PackagedConvPeersTest, RtpPacketsGoToTheCallersFunction)
{
    CStreamConvManager* manager = CStreamConvManager::instance();
    ConversionContext* context = nullptr;
    std::string out;
    ASSERT_EQ(0, manager->openCallback(
                     2, [](const uint8_t* data, uint32_t length, int64_t, int64_t, void* user) {
                         static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), length);
                     },
                     &out, &context, 0));
    const std::string& stream = cameraStream();
    manager->inputData(context, reinterpret_cast<const uint8_t*>(stream.data()), uint32_t(stream.size()));
    EXPECT_EQ(0, manager->close(context));
    EXPECT_EQ(0, manager->release(context));
    // Packets back to back, each a 16-bit length and an RTP packet.
    size_t at = 0, packets = 0;
    while (at + 2 + 12 <= out.size() && (uint8_t(out[at + 2]) & 0xC0) == 0x80) {
        at += 2 + (uint32_t(uint8_t(out[at])) << 8 | uint8_t(out[at + 1]));
        ++packets;
    }
    EXPECT_EQ(out.size(), at);
    EXPECT_GT(packets, 100u);
}

// The RTP times of a camera's pictures and sound step by their frames'
// lengths: sound frames are handed on with their time (without it a sound
// frame reads as 0 ms and throws the clock by the whole stream time), and an
// auxiliary-data frame in the middle, which the RTP writer does not send,
// changes nothing.
TEST(PackagedConvPeersTest, RtpTimesStepByTheirFrames)
{
    const Rig::SourceClip& video = Rig::h264Clip("320x240", 2);
    std::vector<Rig::AccessUnit> sound;
    const std::string alaw(16000, '\xd5');
    for (size_t at = 0; at < alaw.size(); at += 320) {
        sound.push_back({ alaw.substr(at, 320), 'A', at / 8.0, true });
    }
    Rig::MakerOptions options = Rig::optionsFor("320x240");
    options.audioCodec = StreamSvr::vxavAudioG711A;
    options.audioRateCode = StreamSvr::vxavRate8000;
    std::vector<Rig::MadeFrame> frames
        = StreamParser::VxavTest::makeFrames(StreamParser::VxavTest::interleave(video.units, sound), options);
    StreamSvr::CVxavFrameBuilder builder;
    builder.setChannel(1);
    builder.setFrameType('W');
    builder.setTimestamp(static_cast<uint16_t>(frames[40].unit.timeMs + 20));
    Rig::MadeFrame assist = frames[40];
    assist.bytes = StreamParser::VxavTest::buildFrame(builder, std::string(64, '\x5a'));
    frames.insert(frames.begin() + 41, assist);
    const std::string stream = StreamParser::VxavTest::joinFrames(frames);
    CStreamConvManager* manager = CStreamConvManager::instance();
    ConversionContext* context = nullptr;
    std::string out;
    ASSERT_EQ(0, manager->openCallback(
                     2, [](const uint8_t* data, uint32_t length, int64_t, int64_t, void* user) {
                         static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), length);
                     },
                     &out, &context, 0));
    manager->inputData(context, reinterpret_cast<const uint8_t*>(stream.data()), uint32_t(stream.size()));
    EXPECT_EQ(0, manager->close(context));
    EXPECT_EQ(0, manager->release(context));
    // Each frame's time, by payload type: 96 the pictures, 8 the A-law.
    std::map<int, std::vector<uint32_t>> times;
    for (size_t at = 0; at + 2 + 12 <= out.size();) {
        const uint8_t* packet = reinterpret_cast<const uint8_t*>(out.data()) + at + 2;
        const uint32_t time = uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
        std::vector<uint32_t>& own = times[packet[1] & 0x7F];
        if (own.empty() || own.back() != time) {
            own.push_back(time);
        }
        at += 2 + (uint32_t(uint8_t(out[at])) << 8 | uint8_t(out[at + 1]));
    }
    const struct {
        int payloadType;
        size_t frames;
        uint32_t step;
    } streams[] = { { 96, video.units.size(), 3600 }, { 8, sound.size(), 320 } };
    for (const auto& expected : streams) {
        SCOPED_TRACE("payload type " + std::to_string(expected.payloadType));
        const std::vector<uint32_t>& own = times[expected.payloadType];
        ASSERT_EQ(expected.frames, own.size());
        for (size_t i = 1; i < own.size(); ++i) {
            EXPECT_EQ(expected.step, own[i] - own[i - 1]) << "frame " << i;
        }
    }
}

} // namespace
} // namespace StreamConvertor
} // namespace Orvik
