// The talk encoders: the G.711 codes of known samples, every positive
// sample against the reference codec (itself checked against libavcodec),
// negatives as their magnitude with the sign bit cleared, the SNR of an
// ffmpeg-made clip against ffmpeg's own coders, block lengths and the
// buffer's bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "player/talk/AudioEncoder.h"
#include "player/talk/AudioEncoderManager.h"
#include "streampackage/audio/G711.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace Player {
namespace {

struct EncoderDeleter {
    void operator()(IAudioEncoder* encoder) const
    {
        encoder->close();
        delete encoder;
    }
};
using Encoder = std::unique_ptr<IAudioEncoder, EncoderDeleter>;

Encoder encoderOf(int encodeType) { return Encoder(CAudioEncoderManager::getAudioEncoder(encodeType, 8000, 16)); }

std::string bytesOf(const std::vector<int16_t>& samples)
{
    std::string bytes(samples.size() * 2, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        bytes[2 * i] = static_cast<char>(samples[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>((samples[i] >> 8) & 0xFF);
    }
    return bytes;
}

// The coded bytes of the input, behind a header room of 28.
std::string encodedBlock(IAudioEncoder& encoder, const std::string& input, int headerRoom = 28)
{
    unsigned char* output = nullptr;
    int length = -1;
    if (encoder.encode(reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()), &output,
                       headerRoom, &length) != 0) {
        return "failed";
    }
    return std::string(reinterpret_cast<const char*>(output) + headerRoom, static_cast<size_t>(length));
}

// The same in blocks of a talker's capture (1024 samples).
std::string encoded(IAudioEncoder& encoder, const std::string& input)
{
    if (input.size() <= 2048) {
        return encodedBlock(encoder, input);
    }
    std::string coded;
    for (size_t at = 0; at < input.size(); at += 2048) {
        coded += encodedBlock(encoder, input.substr(at, 2048));
    }
    return coded;
}

TEST(AudioEncoderManager, EncodeTypesMakeTheirEncoders)
{
    const struct {
        int encodeType;
        bool made;
    } cases[] = {{7, true}, {14, true}, {16, true}, {22, true}, {0, false}, {15, false}, {10, false}, {-1, false}};
    for (const auto& c : cases) {
        Encoder encoder = encoderOf(c.encodeType);
        EXPECT_EQ(encoder != nullptr, c.made) << c.encodeType;
    }
    // Raw PCM copies, odd lengths too.
    for (int type : {7, 16}) {
        const std::string pcm = "\x01\x80\xff\x7f\x00";
        EXPECT_EQ(encoded(*encoderOf(type), pcm), pcm) << type;
    }
}

TEST(AudioEncoder, KnownSamples)
{
    const struct {
        int encodeType;
        int16_t sample;
        uint8_t code;
    } cases[] = {
        {14, 0, 0xD5}, {14, -1, 0x55}, {14, 32767, 0xAA}, {14, -32768, 0x2A},
        {22, 0, 0xFF}, {22, -1, 0x7F}, {22, 32767, 0x80}, {22, -32767, 0x00}, {22, -32768, 0x00}, {22, 3, 0xFF},
        {22, -3, 0x7F},
    };
    for (const auto& c : cases) {
        const std::string out = encoded(*encoderOf(c.encodeType), bytesOf({c.sample}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(static_cast<uint8_t>(out[0]), c.code) << c.encodeType << " " << c.sample;
    }
}

TEST(AudioEncoder, EverySampleAgainstTheReferenceCodec)
{
    std::vector<int16_t> positive;
    for (int x = 0; x <= 32767; ++x) {
        positive.push_back(static_cast<int16_t>(x));
    }
    std::vector<int16_t> negative;
    for (int x = 1; x <= 32768; ++x) {
        negative.push_back(static_cast<int16_t>(-x));
    }
    const struct {
        int encodeType;
        int32_t (*reference)(const int16_t*, uint8_t*, int32_t, int32_t*);
    } cases[] = {{14, &G711_ALawEncode}, {22, &G711_MuLawEncode}};
    for (const auto& c : cases) {
        Encoder encoder = encoderOf(c.encodeType);
        const std::string ours = encoded(*encoder, bytesOf(positive));
        std::vector<uint8_t> theirs(positive.size());
        int32_t length = 0;
        c.reference(positive.data(), theirs.data(), static_cast<int32_t>(positive.size() * 2), &length);
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < theirs.size(); ++i) {
            ASSERT_EQ(static_cast<uint8_t>(ours[i]), theirs[i]) << c.encodeType << " sample " << i;
        }
        // A negative sample is coded as its magnitude (-32768 as 32767) with bit 7 cleared.
        const std::string negatives = encoded(*encoder, bytesOf(negative));
        for (size_t i = 0; i < negative.size(); ++i) {
            const size_t magnitude = std::min<size_t>(i + 1, 32767);
            ASSERT_EQ(static_cast<uint8_t>(negatives[i]), static_cast<uint8_t>(ours[magnitude] & 0x7F))
                << c.encodeType << " sample " << negative[i];
        }
    }
}

TEST(AudioEncoder, OddInputAndOutOfRangeCalls)
{
    for (int type : {14, 22}) {
        Encoder encoder = encoderOf(type);
        // An odd last byte is ignored: 1025 bytes code 512 samples.
        EXPECT_EQ(encodedBlock(*encoder, std::string(1025, '\x10')).size(), 512u) << type;
        EXPECT_EQ(encoded(*encoder, std::string(1, '\x10')).size(), 0u) << type;
        // Open again keeps the buffer; after close nothing is coded.
        EXPECT_EQ(encoder->open(16, 8000, 128000, 1), 0);
        EXPECT_EQ(encoder->close(), 0);
        EXPECT_EQ(encoded(*encoder, std::string(16, '\x10')), "failed") << type;
        EXPECT_EQ(encoder->open(16, 8000, 128000, 1), 0);
        EXPECT_EQ(encoded(*encoder, std::string(16, '\x10')).size(), 8u) << type;
    }
}

// Header room, coded bytes and the 8-byte trailer share 8192 bytes.
TEST(AudioEncoder, InputThatWouldNotFitTheBufferIsRefused)
{
    const struct {
        int encodeType;
        int headerRoom;
        int inputLength;
        bool fits;
    } cases[] = {
        {7, 28, 8156, true},   {7, 28, 8157, false},  {7, 8, 8176, true},    {7, 8, 8177, false},
        {14, 28, 16312, true}, {14, 28, 16314, false}, {22, 8, 16352, true}, {22, 8, 16354, false},
        {22, 8, 16353, true},  {16, 0, 100000, false},
    };
    for (const auto& c : cases) {
        Encoder encoder = encoderOf(c.encodeType);
        const std::string input(static_cast<size_t>(c.inputLength), '\x22');
        unsigned char* output = nullptr;
        int length = -1;
        const int result = encoder->encode(reinterpret_cast<const unsigned char*>(input.data()), c.inputLength,
                                           &output, c.headerRoom, &length);
        EXPECT_EQ(result, c.fits ? 0 : -1) << c.encodeType << " room " << c.headerRoom << " input " << c.inputLength;
        if (c.fits) {
            // Every case that fits fills the buffer exactly.
            EXPECT_EQ(c.headerRoom + length + 8, 8192) << c.encodeType;
        }
    }
}

// The SNR of a signal against its coded and decoded form, in dB.
double snr(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded)
{
    double signal = 0.0;
    double noise = 0.0;
    const size_t count = std::min(reference.size(), decoded.size());
    for (size_t i = 0; i < count; ++i) {
        signal += static_cast<double>(reference[i]) * reference[i];
        const double difference = static_cast<double>(reference[i]) - decoded[i];
        noise += difference * difference;
    }
    return 10.0 * std::log10(signal / noise);
}

std::vector<int16_t> samplesOf(const std::string& bytes)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty()) {
        memcpy(samples.data(), bytes.data(), samples.size() * 2);
    }
    return samples;
}

// Our coding of an ffmpeg-made clip, decoded by ffmpeg, is as good as
// ffmpeg's own coder within 0.1 dB. ffmpeg puts the values just above a
// segment's edge on the nearest level below it, where G.711's decision
// levels put them in the segment above: louder clips lose a little more.
TEST(AudioEncoder, SnrOfAClipMatchesFfmpegsCoders)
{
    const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i \"aevalsrc=(0.25+0.15*sin(2*PI*0.7*t))*sin(2*PI*(200+250*t)*t):s=48000:d=4\" -ar 8000 -ac 1 -f s16le",
        "s16le");
    const std::string pcm = Orvik::Test::readFile(clip);
    ASSERT_GT(pcm.size(), 60000u);
    const std::vector<int16_t> reference = samplesOf(pcm);
    Orvik::Test::CTempDir dir("talk-snr");
    const struct {
        int encodeType;
        const char* format;
    } cases[] = {{14, "alaw"}, {22, "mulaw"}};
    for (const auto& c : cases) {
        Encoder encoder = encoderOf(c.encodeType);
        const std::string coded = encoded(*encoder, pcm);
        const std::string ours = dir.path(std::string("ours.") + c.format);
        Orvik::Test::writeFile(ours, coded);
        const std::string decode = std::string("ffmpeg -v error -f ") + c.format + " -ar 8000 -ac 1 -i ";
        const auto ourDecode = samplesOf(Orvik::Test::commandOutput(decode + "'" + ours + "' -f s16le -"));
        const std::string theirs = dir.path(std::string("theirs.") + c.format);
        Orvik::Test::commandOutput("ffmpeg -v error -f s16le -ar 8000 -ac 1 -i '" + clip + "' -f " + c.format +
                                   " '" + theirs + "'");
        ASSERT_EQ(Orvik::Test::fileSize(theirs), static_cast<long long>(coded.size())) << c.format;
        const auto theirDecode = samplesOf(Orvik::Test::commandOutput(decode + "'" + theirs + "' -f s16le -"));
        ASSERT_EQ(ourDecode.size(), reference.size()) << c.format;
        const double ourSnr = snr(reference, ourDecode);
        const double theirSnr = snr(reference, theirDecode);
        EXPECT_GT(ourSnr, 30.0) << c.format;
        EXPECT_NEAR(ourSnr, theirSnr, 0.1) << c.format;
        RecordProperty(std::string(c.format) + "_snr_db", std::to_string(ourSnr) + " vs " + std::to_string(theirSnr));
        std::printf("%s: SNR %.3f dB, ffmpeg's coder %.3f dB\n", c.format, ourSnr, theirSnr);
    }
}

} // namespace
} // namespace Player
} // namespace Orvik
