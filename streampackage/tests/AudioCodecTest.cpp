// The audio helpers against libavcodec and soxr: G.711 byte for byte, the
// rate converter by SNR after alignment, the Layer II front end decoded by
// ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/tests/TestSupport.h"
#include "streampackage/audio/AudioResampler.h"
#include "streampackage/audio/G711.h"
#include "streampackage/audio/Mp2Encoder.h"
#include "streampackage/tests/AudioSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace {

using Orvik::Test::commandOutput;
using Orvik::Test::CTempDir;
using Orvik::Test::writeFile;
using namespace Orvik::Test::Audio;

// The third argument counts input bytes and the last one receives output bytes. A caller holding
// samples therefore doubles its count: 65536 samples go in as 131072 and come back as 65536 codes.
typedef int32_t (*EncodeFn)(const int16_t*, uint8_t*, int32_t, int32_t*);
// Here the input count equals the number of codes, and the length written back is twice that: 256
// codes give 512 bytes.
typedef int32_t (*DecodeFn)(const uint8_t*, int16_t*, int32_t, int32_t*);

// One G.711 law with its peer in ffmpeg. The codec string is used in two ways, behind "pcm_" as
// the encoder's name and alone as the raw format's name, so it must be valid as both.
struct LawCase {
    const char* name;
    EncodeFn encode;
    DecodeFn decode;
    const char* codec;
};

const LawCase laws[] = {
    { "alaw", G711_ALawEncode, G711_ALawDecode, "alaw" },
    { "mulaw", G711_MuLawEncode, G711_MuLawDecode, "mulaw" },
};

TEST(G711Test, EveryCodeMatchesLibavcodec)
{
    std::vector<int16_t> everySample;
    // The counter is an int because an int16_t could never exceed 32767 and the loop would not
    // end. Ascending order puts value v at index v + 32768.
    for (int value = -32768; value <= 32767; ++value) {
        everySample.push_back(static_cast<int16_t>(value));
    }
    std::string everyByte;
    // The bytes are in code order, so after decoding, the index into the result is the code
    // itself.
    for (int value = 0; value < 256; ++value) {
        everyByte.push_back(static_cast<char>(value));
    }
    CTempDir dir;
    writeFile(dir.path("samples"), bytesOf(everySample));
    writeFile(dir.path("bytes"), everyByte);
    for (const LawCase& law : laws) {
        SCOPED_TRACE(law.name);
        std::string ours(everySample.size(), '\0');
        int32_t length = 0;
        ASSERT_EQ(1,
            law.encode(everySample.data(), reinterpret_cast<uint8_t*>(&ours[0]),
                static_cast<int32_t>(everySample.size() * 2), &length));
        EXPECT_EQ(static_cast<int32_t>(everySample.size()), length);
        // Raw output has no header, so byte i of ffmpeg's answer belongs to sample i, just as in
        // our own buffer.
        const std::string theirs = commandOutput(std::string("ffmpeg -v error -f s16le -ar 8000 -ac 1 -i '")
            + dir.path("samples") + "' -c:a pcm_" + law.codec + " -f " + law.codec + " -");
        ASSERT_EQ(ours.size(), theirs.size());

        std::vector<int16_t> expanded(256);
        ASSERT_EQ(1, law.decode(reinterpret_cast<const uint8_t*>(everyByte.data()), expanded.data(), 256, &length));
        EXPECT_EQ(512, length);
        // Decoding has to agree exactly, with no tolerance. After this check the expanded array
        // also serves as the table from code to level that the comparison below looks up.
        EXPECT_EQ(decoded(dir.path("bytes"), std::string("-f ") + law.codec + " -ar 8000 -ac 1"), expanded);

        // libavcodec picks the nearest level; the reference compressor keeps
        // the standard's decision levels, which differ at segment ends and,
        // for negative samples, by the ones' complement. Where the two
        // differ, the sample lies between their two levels, and those are
        // neighbours.
        std::vector<int16_t> levels(expanded);
        // A separate sorted copy is needed to find neighbours, since expanded must stay in code
        // order for the lookups by code.
        std::sort(levels.begin(), levels.end());
        size_t differing = 0;
        for (size_t i = 0; i < everySample.size(); ++i) {
            const uint8_t mine = static_cast<uint8_t>(ours[i]);
            const uint8_t lavc = static_cast<uint8_t>(theirs[i]);
            if (mine == lavc) {
                continue;
            }
            ++differing;
            const int sample = everySample[i];
            const int low = std::min(expanded[mine], expanded[lavc]);
            const int high = std::max(expanded[mine], expanded[lavc]);
            ASSERT_TRUE(low <= sample && sample <= high) << sample;
            // lower_bound stops at the first copy of the lower level, and mu-law has two codes for
            // level 0. With levels -8, 0, 0, 8 and the pair 0 and 8, at[1] is the second 0 and
            // at[2] is 8, which the last alternative accepts. The end checks come before each
            // access to a further element.
            const auto at = std::lower_bound(levels.begin(), levels.end(), static_cast<int16_t>(low));
            ASSERT_TRUE(at + 1 != levels.end() && (at[1] == high || (at[1] == low && at + 2 != levels.end() && at[2] == high)))
                << sample;
        }
        // The neighbour rule alone would let every sample differ. This caps the count at fewer
        // than 1310 of 65536, just under 2 percent.
        EXPECT_LT(differing, everySample.size() / 50) << differing;
    }
}

TEST(G711Test, CountsAndArguments)
{
    const int16_t pcm[4] = { 0, 0, 0, 0 };
    uint8_t bytes[4] = { 0, 0, 0, 0 };
    int16_t out[4];
    struct Case {
        const char* name;
        int32_t result;
        int32_t expected;
        int32_t length;
        int32_t expectedLength;
    };
    // The -9 marks a length that was not written, so a refused call can be told from one that
    // stored 0. Each call has its own slot, because all of them run before the first check.
    int32_t l[8] = { -9, -9, -9, -9, -9, -9, -9, -9 };
    // The calls happen inside the initializer. Braced lists are evaluated left to right, so l[n]
    // is read after the call that may write it; putting the length ahead of the result in Case
    // would read the old -9. The two laws differ on an odd byte count: A-law refuses 3 bytes,
    // mu-law encodes the one whole sample.
    const Case cases[] = {
        { "a-law 3 bytes", G711_ALawEncode(pcm, bytes, 3, &l[0]), -2, l[0], -9 },
        { "mu-law 3 bytes", G711_MuLawEncode(pcm, bytes, 3, &l[1]), 1, l[1], 1 },
        { "a-law null", G711_ALawEncode(nullptr, bytes, 4, &l[2]), -1, l[2], -9 },
        { "mu-law 0 bytes", G711_MuLawEncode(pcm, bytes, 0, &l[3]), -2, l[3], -9 },
        { "a-law decode 0", G711_ALawDecode(bytes, out, 0, &l[4]), -2, l[4], -9 },
        { "mu-law decode null", G711_MuLawDecode(bytes, nullptr, 2, &l[5]), -1, l[5], -9 },
        { "a-law decode 4", G711_ALawDecode(bytes, out, 4, &l[6]), 1, l[6], 8 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, c.result);
        EXPECT_EQ(c.expectedLength, c.length);
    }
    int32_t length = 0;
    ASSERT_EQ(1, G711_ALawEncode(pcm, bytes, 2, &length));
    // A zero sample does not encode to a zero byte in either law, so silence has to be filled with
    // these codes.
    EXPECT_EQ(0xD5, bytes[0]);
    ASSERT_EQ(1, G711_MuLawEncode(pcm, bytes, 2, &length));
    EXPECT_EQ(0xFF, bytes[0]);
}

// Holds one converter for its lifetime and releases it in the destructor, so a copy would release
// the same handle twice. The checks are EXPECT because the fatal ASSERT forms cannot be used in a
// constructor or in a method that returns a value.
struct Resampler {
    AudioResampler* state = nullptr;
    Resampler(int32_t in, int32_t out, int32_t stride = 2)
    {
        EXPECT_EQ(0, AudioResampler_Create(&state));
        AUDIO_RESAMPLER_PARAM param { in, out, stride };
        EXPECT_EQ(0, AudioResampler_SetParam(state, &param));
    }
    ~Resampler() { AudioResampler_Destroy(state); }

    // Converts the input in runs of piece samples, or in one run when piece is 0, and joins the
    // results. The converter keeps its state between runs and between calls. The input is taken by
    // value because the buffer struct wants a pointer to writable bytes.
    std::vector<int16_t> convert(std::vector<int16_t> input, int32_t rate, size_t piece = 0)
    {
        std::vector<int16_t> result;
        // With empty input the step stays 0, but the loop below is then never entered.
        piece = piece == 0 ? input.size() : piece;
        for (size_t at = 0; at < input.size(); at += piece) {
            const size_t count = std::min(piece, input.size() - at);
            // Room is asked for anew for each run, as the last one may be shorter: 8 samples in
            // pieces of 3 go as 3, 3 and 2.
            std::vector<int16_t> out(static_cast<size_t>(AudioResampler_MaxOutputSamples(state, rate, count)));
            AUDIO_PCM_BUFFER in { reinterpret_cast<uint8_t*>(&input[at]), rate, static_cast<int32_t>(count * 2), 16, 2,
                1 };
            // Only the data pointer is filled in. The length comes back from the call in bytes,
            // hence the halving below.
            AUDIO_PCM_BUFFER made { reinterpret_cast<uint8_t*>(out.data()), 0, 0, 0, 0, 0 };
            EXPECT_EQ(0, AudioResampler_Convert(state, &in, &made));
            out.resize(static_cast<size_t>(made.length / 2));
            result.insert(result.end(), out.begin(), out.end());
        }
        return result;
    }
};

TEST(AudioResamplerTest, ExactEdges)
{
    const std::vector<int16_t> input = { 100, -200, 300, -400, 500, -600, 700, -800 };
    EXPECT_EQ(input, Resampler(8000, 8000).convert(input, 8000));
    // The output starts from 0 and runs one input sample late, so output n is input 2n - 1: 0,
    // then the samples at indexes 1, 3 and 5. The last sample, -800, is not given out.
    EXPECT_EQ(std::vector<int16_t>({ 0, -200, -400, -600 }), Resampler(16000, 8000).convert(input, 16000));
    // Eight samples cut into 3, 3 and 2 must still give 16, so no output may be lost or doubled at
    // a join.
    EXPECT_EQ(input.size() * 2, Resampler(8000, 16000).convert(input, 8000, 3).size());
}

TEST(AudioResamplerTest, RefusedArguments)
{
    AudioResampler* state = nullptr;
    ASSERT_EQ(0, AudioResampler_Create(&state));
    int16_t samples[4] = {};
    int16_t out[16] = {};
    struct Case {
        const char* name;
        AUDIO_RESAMPLER_PARAM param;
        AUDIO_PCM_BUFFER input;
        int32_t setResult;
        int32_t convertResult;
    };
    uint8_t* data = reinterpret_cast<uint8_t*>(samples);
    const Case cases[] = {
        { "negative rate", { -1, 8000, 2 }, { data, 8000, 8, 16, 2, 1 }, -1, 0 },
        { "stride 1", { 8000, 16000, 1 }, { data, 8000, 8, 16, 2, 1 }, -2, 0 },
        { "empty input", { 8000, 16000, 2 }, { data, 8000, 0, 16, 2, 1 }, 0, -2 },
        { "input stride 1", { 8000, 16000, 2 }, { data, 8000, 8, 8, 1, 1 }, 0, -3 },
        { "stereo input", { 8000, 16000, 4 }, { data, 8000, 8, 16, 4, 2 }, 0, -4 },
        { "input rate 0", { 8000, 16000, 2 }, { data, 0, 8, 16, 2, 1 }, 0, -1 },
        { "no data", { 8000, 16000, 2 }, { nullptr, 8000, 8, 16, 2, 1 }, 0, -1 },
    };
    // All cases share one converter, so their order counts. The first two settings are refused
    // before any has been accepted, and the conversion after them still returns 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.setResult, AudioResampler_SetParam(state, &c.param));
        AUDIO_PCM_BUFFER made { reinterpret_cast<uint8_t*>(out), 0, 0, 0, 0, 0 };
        EXPECT_EQ(c.convertResult, AudioResampler_Convert(state, &c.input, &made));
    }
    EXPECT_EQ(-1, AudioResampler_Destroy(nullptr));
    EXPECT_EQ(0, AudioResampler_Destroy(state));
}

// Against soxr on a 440 Hz tone fed in pieces of 160 samples, so the joins
// between calls count too. From 65536 Hz on the accumulator passes 32 bits;
// wrapped, it takes some outputs at a wrong fraction, which costs those rates
// 7 dB and more.
TEST(AudioResamplerTest, MatchesSoxr)
{
    struct Case {
        int32_t in;
        int32_t out;
        double snr;
    };
    const Case cases[] = { { 8000, 16000, 30 }, { 16000, 8000, 30 }, { 44100, 96000, 38 }, { 96000, 88200, 45 } };
    CTempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
        const std::string source = Orvik::StreamSvr::Rig::clip(
            "-f lavfi -i sine=f=440:r=" + std::to_string(c.in) + " -t 3 -ac 1 -f s16le", "pcm");
        const std::vector<int16_t> input = decoded(source, "-f s16le -ar " + std::to_string(c.in) + " -ac 1");
        // A clip of the wrong length would distort the comparison, so it is checked first: 3 s at
        // 8000 Hz are 24000 samples.
        ASSERT_EQ(static_cast<size_t>(c.in * 3), input.size());
        const std::vector<int16_t> reference
            = samplesOf(commandOutput("ffmpeg -v error -f s16le -ar " + std::to_string(c.in) + " -ac 1 -i '" + source
                + "' -af aresample=resampler=soxr -ar " + std::to_string(c.out) + " -f s16le - 2>/dev/null"));
        const std::vector<int16_t> ours = Resampler(c.in, c.out).convert(input, c.in, 160);
        EXPECT_NEAR(static_cast<double>(reference.size()), static_cast<double>(ours.size()), 2);
        long lag = 0;
        // Both converters may delay the signal, so lags up to 100 samples either way are tried; a
        // positive lag means ours is late. The margin of a tenth of a second, 1600 samples at
        // 16000 Hz, keeps the edges out of the measurement.
        const double snr = alignedSnr(reference, ours, -100, 100, c.out / 10, &lag);
        EXPECT_GE(snr, c.snr) << "lag " << lag;
        RecordProperty("snr" + std::to_string(c.in) + "to" + std::to_string(c.out), std::to_string(snr));
    }
}

// The caller owns the returned encoder and must destroy it.
Mp2Encoder* mp2(int32_t rate, int32_t bitRate, int32_t channels)
{
    Mp2Encoder* state = nullptr;
    EXPECT_EQ(0, Mp2Encoder_Create(&state));
    MP2_ENCODER_PARAM param { rate, bitRate, channels };
    EXPECT_EQ(0, Mp2Encoder_SetParam(state, &param));
    return state;
}

TEST(Mp2EncoderTest, Parameters)
{
    Mp2Encoder* state = nullptr;
    ASSERT_EQ(0, Mp2Encoder_Create(&state));
    struct Case {
        MP2_ENCODER_PARAM param;
        int32_t result;
    };
    // The accepted bit rates depend on the sample rate: 192000 passes at 48000 Hz but not at
    // 16000, and 40000 passes at 22050 but not at 48000. The same encoder takes good settings
    // after refused ones.
    const Case cases[] = {
        { { 8000, 32000, 1 }, -2 },
        { { 48000, 192000, 2 }, 0 },
        { { 16000, 32000, 1 }, 0 },
        { { 16000, 192000, 1 }, -3 },
        { { 48000, 40000, 1 }, -3 },
        { { 22050, 40000, 2 }, 0 },
        { { 44100, 128000, 3 }, -1 },
        { { 44100, 128000, 0 }, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.param.sampleRate) + " " + std::to_string(c.param.bitRate));
        EXPECT_EQ(c.result, Mp2Encoder_SetParam(state, &c.param));
    }
    EXPECT_EQ(0, Mp2Encoder_Destroy(state));
}

TEST(Mp2EncoderTest, FramesCompleteAt1152Samples)
{
    Mp2Encoder* state = mp2(48000, 192000, 2);
    std::vector<int16_t> samples(1152 * 2, 1000);
    std::vector<uint8_t> out(2 * mp2EncoderMaxFrameBytes);
    int32_t length = -1;
    AUDIO_PCM_BUFFER first { reinterpret_cast<uint8_t*>(samples.data()), 48000, 1000 * 4, 16, 4, 2 };
    ASSERT_EQ(0, Mp2Encoder_Encode(state, &first, out.data(), &length));
    // Success with length 0 means the samples are held until a frame is full; 1000 + 152 then make
    // exactly 1152 per channel.
    EXPECT_EQ(0, length);
    AUDIO_PCM_BUFFER rest { reinterpret_cast<uint8_t*>(samples.data()), 48000, 152 * 4, 16, 4, 2 };
    ASSERT_EQ(0, Mp2Encoder_Encode(state, &rest, out.data(), &length));
    // 144 x 192000 / 48000 bytes, no padding at 48 kHz.
    EXPECT_EQ(576, length);
    EXPECT_EQ(0xFF, out[0]);
    // The input format must match the configured one, so mono is refused by an encoder set to
    // stereo.
    AUDIO_PCM_BUFFER mono { reinterpret_cast<uint8_t*>(samples.data()), 48000, 8, 16, 2, 1 };
    EXPECT_EQ(-7, Mp2Encoder_Encode(state, &mono, out.data(), &length));
    AUDIO_PCM_BUFFER eightBit { reinterpret_cast<uint8_t*>(samples.data()), 48000, 8, 8, 4, 2 };
    EXPECT_EQ(-5, Mp2Encoder_Encode(state, &eightBit, out.data(), &length));
    EXPECT_EQ(0, Mp2Encoder_Destroy(state));
}

TEST(Mp2EncoderTest, FfmpegDecodesTheTone)
{
    struct Case {
        int32_t rate;
        int32_t bitRate;
        int32_t channels;
    };
    const Case cases[] = { { 16000, 32000, 1 }, { 48000, 192000, 2 } };
    CTempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string rate = std::to_string(c.rate);
        const std::string channels = std::to_string(c.channels);
        const std::string source
            = Orvik::StreamSvr::Rig::clip("-f lavfi -i sine=f=440:r=" + rate + " -t 10 -ac " + channels + " -f s16le", "pcm");
        std::vector<int16_t> input = decoded(source, "-f s16le -ar " + rate + " -ac " + channels);
        Mp2Encoder* state = mp2(c.rate, c.bitRate, c.channels);
        std::string encoded;
        // 999 samples per channel do not divide 1152, so frames end at changing places within the
        // calls. Multiplying by the channel count keeps left and right samples of one instant in
        // the same call.
        const size_t piece = 999 * static_cast<size_t>(c.channels);
        for (size_t at = 0; at < input.size(); at += piece) {
            const size_t count = std::min(piece, input.size() - at);
            // At most 1151 samples wait from earlier calls, and 999 more make 2150, less than two
            // frames. One frame's room is therefore enough for each call.
            std::vector<uint8_t> out(mp2EncoderMaxFrameBytes * (count / 1152 + 1));
            int32_t length = 0;
            AUDIO_PCM_BUFFER in { reinterpret_cast<uint8_t*>(&input[at]), c.rate, static_cast<int32_t>(count * 2), 16,
                2 * c.channels, c.channels };
            ASSERT_EQ(0, Mp2Encoder_Encode(state, &in, out.data(), &length));
            encoded.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(length));
        }
        Mp2Encoder_Destroy(state);
        writeFile(dir.path("out.mp2"), encoded);
        // Standard error is folded into the output, so an empty string means ffmpeg decoded the
        // stream without a complaint.
        EXPECT_EQ("", commandOutput("ffmpeg -v error -i '" + dir.path("out.mp2") + "' -f null - 2>&1"));
        EXPECT_EQ(rate + "," + channels + "\n",
            commandOutput("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '"
                + dir.path("out.mp2") + "'"));
        const std::vector<int16_t> back = decoded(dir.path("out.mp2"));
        // Channels are measured one by one, since a lag on interleaved samples could pair left
        // with right. The lag only runs upwards because coding delays the sound. The last
        // incomplete frame is never encoded: of 160000 samples, 138 frames hold 158976, and the
        // missing 1024 lie inside the margin of 3200.
        for (int channel = 0; channel < c.channels; ++channel) {
            EXPECT_GE(alignedSnr(channelOf(input, c.channels, channel), channelOf(back, c.channels, channel), 0, 1200,
                          c.rate / 5),
                20);
        }
    }
}

} // namespace
