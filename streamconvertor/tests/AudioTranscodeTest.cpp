// The audio transcoders on tones made by ffmpeg: A-law, mu-law and 8-bit at
// 8 kHz, 16-bit at 16 kHz and 48 kHz stereo, cut into frames and fed to each
// transcoder; what comes out is decoded by ffmpeg (and faad for AAC) and
// compared with the source, brought to the output's form by ffmpeg, by SNR
// after alignment.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "streamconvertor/audio/AacTranscoder.h"
#include "streamconvertor/audio/AudioToG711A.h"
#include "streamconvertor/audio/AudioToMpeg2.h"
#include "streamconvertor/audio/PcmTranscoder.h"
#include "streampackage/tests/AudioSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamConvertor {
namespace {

using StreamParser::SP_FRAME_INFO;
using Test::commandOutput;
using Test::CTempDir;
using Test::readFile;
using Test::writeFile;
using namespace Test::Audio;

// One row of the source table: a tone in one audio form, with all the tests need to make it, cut
// it and read it back. sourceBytes() and sourcePath() pass `format` to ffmpeg as output options,
// rawOptions() reuses its tail as input options, and eachFrame() copies the numeric fields into
// every frame it reports.
struct Source {
    const char* name;
    // What ffmpeg writes the tone as, and reads it back with.
    const char* format;
    int32_t encodeType;
    int32_t rate;
    // Width as the frame reports it. The G.711 rows say 16 although each of their samples is
    // stored in one byte.
    int32_t bits;
    int32_t channels;
    // Bytes of one fed frame, all channels together: 320 bytes of A-law are 40 ms, 3840 bytes of
    // 48 kHz stereo are 960 samples per channel, or 20 ms.
    int32_t frameBytes;
};

// The tests loop over this table. The 8-bit row is used by the Layer II and A-law test alone; the
// AAC and PCM tests skip it.
const Source sources[] = {
    { "a-law", "-c:a pcm_alaw -f alaw", StreamParser::SP_AUDIO_G711A, 8000, 16, 1, 320 },
    { "mu-law", "-c:a pcm_mulaw -f mulaw", StreamParser::SP_AUDIO_G711U, 8000, 16, 1, 320 },
    { "s16le 16 kHz", "-f s16le", StreamParser::SP_AUDIO_PCM16, 16000, 16, 1, 640 },
    { "s16le 48 kHz stereo", "-f s16le", StreamParser::SP_AUDIO_PCM16, 48000, 16, 2, 3840 },
    { "u8 8 kHz", "-f u8", StreamParser::SP_AUDIO_PCM8, 8000, 8, 1, 320 },
};

// Input options for reading the raw file back. Raw audio has no header, so ffmpeg must be told
// format, rate and channels.
std::string rawOptions(const Source& source)
{
    std::string format = source.format;
    // Keeps the part from the last "-f " on, dropping the encoder choice: "-c:a pcm_alaw -f alaw"
    // becomes "-f alaw", and the result "-f alaw -ar 8000 -ac 1". A format without "-f " would
    // make substr throw.
    format = format.substr(format.rfind("-f "));
    return format + " -ar " + std::to_string(source.rate) + " -ac " + std::to_string(source.channels);
}

// Ten seconds of 440 Hz in the source's form.
std::string sourceBytes(const Source& source)
{
    return readFile(StreamSvr::Rig::clip("-f lavfi -i sine=f=440:r=" + std::to_string(source.rate) + " -t 10 -ac "
            + std::to_string(source.channels) + " " + source.format,
        "raw"));
}

// The same clip as sourceBytes() reads, as a path for ffmpeg. The arguments must match those
// there, or the references would come from another tone than the transcoders were fed.
std::string sourcePath(const Source& source)
{
    return StreamSvr::Rig::clip("-f lavfi -i sine=f=440:r=" + std::to_string(source.rate) + " -t 10 -ac "
            + std::to_string(source.channels) + " " + source.format,
        "raw");
}

// The source as one 16-bit channel at `rate`: its channels summed, as the
// transcoders mix down, converted by soxr.
std::vector<int16_t> monoReference(const Source& source, int32_t rate)
{
    // The channels are added, not averaged, so the reference has the level of a summed mix. A mean
    // would be half as loud and spoil the SNR of the stereo source.
    const std::string pan = source.channels == 2 ? "pan=mono|c0=c0+c1," : "pan=mono|c0=c0,";
    return decoded(sourcePath(source), rawOptions(source),
        "-af '" + pan + "aresample=resampler=soxr' -ar " + std::to_string(rate));
}

// Each frame of the source, in order, as the stream parser reports it.
void eachFrame(const Source& source, const std::string& bytes, const std::function<void(const SP_FRAME_INFO&)>& use)
{
    // Frames point into `bytes` without copying, so the string must outlive the callback's use of
    // them.
    for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(source.frameBytes)) {
        SP_FRAME_INFO frame {};
        frame.frame_type = StreamParser::SP_FRAME_AUDIO;
        frame.encode_type = source.encodeType;
        frame.body = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data() + at));
        // The last frame is cut to what is left, so no body reaches past the end of the string.
        frame.body_length = static_cast<int32_t>(std::min<size_t>(source.frameBytes, bytes.size() - at));
        frame.sample_rate = source.rate;
        frame.bits_per_sample = source.bits;
        frame.channels = source.channels;
        use(frame);
    }
}

// Checks an SNR against its floor and records it under the case's name.
void expectSnr(double snr, double floor, const std::string& name)
{
    EXPECT_GE(snr, floor) << name;
    testing::Test::RecordProperty(name, std::to_string(snr));
}

// One CSV line per stream, such as "aac,8000,1" and a newline. `input` holds extra options placed
// before the path.
std::string probe(const std::string& path, const std::string& input = "")
{
    return commandOutput("ffprobe -v error " + input + " -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '"
        + path + "'");
}

TEST(AudioTranscodePeersTest, AacDecodesToTheSource)
{
    CTempDir dir;
    for (const Source& source : sources) {
        if (source.encodeType == StreamParser::SP_AUDIO_PCM8) {
            continue;
        }
        SCOPED_TRACE(source.name);
        const std::string bytes = sourceBytes(source);
        CAacTranscoder aac;
        ASSERT_EQ(0, aac.create());
        // The third value is twice the rate times the channels: 16000 for the 8 kHz mono rows,
        // 192000 for 48 kHz stereo.
        const AacEncoderParam param { source.rate, source.channels, 2 * source.rate * source.channels, 0 };
        ASSERT_EQ(0, aac.open(&param));
        std::string encoded;
        std::vector<uint8_t> out;
        eachFrame(source, bytes, [&](const SP_FRAME_INFO& frame) {
            // The room is asked for anew for each frame, and the data pointer is taken only after
            // the resize, which may move the buffer.
            out.resize(static_cast<size_t>(aac.outputRoom(frame)));
            int32_t length = 0;
            // An ASSERT in here leaves only the lambda, so after a failure the following frames
            // are still fed.
            ASSERT_EQ(0, aac.encode(frame, out.data(), &length));
            encoded.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(length));
        });
        const std::string file = dir.path("out.aac");
        writeFile(file, encoded);
        // With "-v error" ffmpeg prints errors alone, and 2>&1 brings them into the output, so an
        // empty string means the file decoded without complaint.
        EXPECT_EQ("", commandOutput("ffmpeg -v error -i '" + file + "' -f null - 2>&1"));
        EXPECT_EQ("aac," + std::to_string(source.rate) + "," + std::to_string(source.channels) + "\n", probe(file));
        // The exit code is echoed into the output, since commandOutput() hands back text.
        // Searching for "rror" catches both "Error" and "error".
        const std::string faad = commandOutput("faad -q -o '" + dir.path("faad.wav") + "' '" + file + "' 2>&1; echo rc $?");
        EXPECT_NE(std::string::npos, faad.find("rc 0")) << faad;
        EXPECT_EQ(std::string::npos, faad.find("rror")) << faad;
        const std::vector<int16_t> reference = decoded(sourcePath(source), rawOptions(source));
        const std::vector<int16_t> back = decoded(file);
        // Whatever rate and channel count faad wrote, its output is brought back to the source's,
        // so that both decodings are measured against the same reference.
        const std::vector<int16_t> faadBack = decoded(dir.path("faad.wav"), "",
            "-af aresample=resampler=soxr -ar " + std::to_string(source.rate) + " -ac "
                + std::to_string(source.channels));
        // Each channel is compared on its own, so a channel that is silent or damaged cannot hide
        // behind a good one.
        for (int channel = 0; channel < source.channels; ++channel) {
            const std::vector<int16_t> one = channelOf(reference, source.channels, channel);
            const std::string name = std::string("aac ") + source.name + " channel " + std::to_string(channel);
            // The last argument is a fifth of a second at the compared rate, 1600 samples at 8 kHz
            // and 9600 at 48 kHz.
            expectSnr(alignedSnr(one, channelOf(back, source.channels, channel), 0, 2100, source.rate / 5), 20, name);
            expectSnr(alignedSnr(one, channelOf(faadBack, source.channels, channel), 0, 2100, source.rate / 5), 20,
                name + " faad");
        }
    }
}

// Layer II at 16 kHz and A-law at 8 kHz from every source: stereo mixed down
// and 8-bit widened before the mono rate converter.
TEST(AudioTranscodePeersTest, LayerTwoAndALawDecodeToTheSource)
{
    CTempDir dir;
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const std::string bytes = sourceBytes(source);
        CAudioToMpeg2 mpeg2;
        // These two encoders report success as 1, where the AAC and PCM transcoders return 0.
        ASSERT_EQ(1, mpeg2.init());
        ASSERT_EQ(1, mpeg2.setParam(source.encodeType, source.rate, source.bits, source.channels, 16000));
        CAudioToG711A alaw;
        ASSERT_EQ(1, alaw.init());
        ASSERT_EQ(1, alaw.setParam(source.encodeType, source.rate, source.bits, source.channels, 8000));
        std::string layerTwo;
        std::string aLaw;
        eachFrame(source, bytes, [&](const SP_FRAME_INFO& frame) {
            uint8_t* out = nullptr;
            int32_t length = 0;
            // The encoder hands out a pointer of its own through `out`. The bytes are appended
            // before the A-law call, which overwrites the same two variables.
            ASSERT_EQ(1, mpeg2.encode(frame.body, frame.body_length, &out, &length));
            layerTwo.append(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
            ASSERT_EQ(1, alaw.encode(frame.body, frame.body_length, &out, &length));
            aLaw.append(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
        });
        writeFile(dir.path("out.mp2"), layerTwo);
        writeFile(dir.path("out.al"), aLaw);
        EXPECT_EQ("", commandOutput("ffmpeg -v error -i '" + dir.path("out.mp2") + "' -f null - 2>&1"));
        EXPECT_EQ("mp2,16000,1\n", probe(dir.path("out.mp2")));
        expectSnr(alignedSnr(monoReference(source, 16000), decoded(dir.path("out.mp2")), -200, 1200, 3200), 20,
            std::string("mp2 ") + source.name);
        // A-law takes one byte a sample, so ten seconds at 8 kHz are 80000 bytes. The margin of 2
        // leaves room for rounding at the ends of the rate conversion.
        EXPECT_NEAR(8000.0 * 10, static_cast<double>(aLaw.size()), 2);
        expectSnr(alignedSnr(monoReference(source, 8000), decoded(dir.path("out.al"), "-f alaw -ar 8000 -ac 1"), -200,
                      200, 1600),
            20, std::string("alaw ") + source.name);
    }
}

// To 16-bit mono at 16 kHz, as the ASF converter asks.
TEST(AudioTranscodePeersTest, PcmMatchesSoxr)
{
    for (const Source& source : sources) {
        if (source.encodeType == StreamParser::SP_AUDIO_PCM8) {
            continue;
        }
        SCOPED_TRACE(source.name);
        const std::string bytes = sourceBytes(source);
        CPcmTranscoder pcm;
        ASSERT_EQ(0, pcm.create());
        std::vector<uint8_t> out(CPcmTranscoder::pcmBufferSize);
        std::vector<int16_t> converted;
        eachFrame(source, bytes, [&](const SP_FRAME_INFO& frame) {
            // Set again before every frame with unchanged values, so repeating it must not lose
            // the rate converter's state; samples dropped at each frame would show in the count
            // below.
            ASSERT_EQ(0, pcm.setParam(frame.sample_rate, 16000, frame.bits_per_sample, 1));
            int32_t length = 0;
            ASSERT_EQ(0, pcm.convert(frame, out.data(), static_cast<int32_t>(out.size()), &length));
            const int16_t* samples = reinterpret_cast<const int16_t*>(out.data());
            // `length` counts bytes, hence half as many 16-bit samples.
            converted.insert(converted.end(), samples, samples + length / 2);
        });
        EXPECT_NEAR(160000.0, static_cast<double>(converted.size()), 3);
        // The floor is 25 here, above the 20 of the encoded forms, as no lossy encoder follows the
        // conversion.
        expectSnr(alignedSnr(monoReference(source, 16000), converted, -200, 200, 3200), 25, std::string("pcm ") + source.name);
    }
}

// The frame borrows the body's memory, so `body` must be a string that outlives the frame; a
// temporary would leave the pointer dangling.
SP_FRAME_INFO audioFrame(int32_t encodeType, const std::string& body, int32_t rate, int32_t bits, int32_t channels)
{
    SP_FRAME_INFO frame {};
    frame.frame_type = StreamParser::SP_FRAME_AUDIO;
    frame.encode_type = encodeType;
    frame.body = reinterpret_cast<uint8_t*>(const_cast<char*>(body.data()));
    frame.body_length = static_cast<int32_t>(body.size());
    frame.sample_rate = rate;
    frame.bits_per_sample = bits;
    frame.channels = channels;
    return frame;
}

TEST(AudioTranscodeTest, PcmEdges)
{
    std::vector<uint8_t> out(CPcmTranscoder::pcmBufferSize);
    struct Case {
        const char* name;
        SP_FRAME_INFO frame;
        int32_t outputRate;
        // Left empty when only the number of samples is checked, as for the mu-law case.
        std::vector<int16_t> expected;
        size_t expectedCount;
    };
    const std::string fullScaleStereo = bytesOf({ 32767, 32767, -32768, -32768, 1000, -3000 });
    const std::string eightBit("\x80\x7f", 2);
    const std::string muLaw(160, '\xff');
    const std::string fourChannels = bytesOf({ 1000, 2000, 3000, 4000, -30000, -3000, 1, 0 });
    // Sums worked out: 32767 + 32767 is held at 32767, -32768 twice at -32768, and 1000 - 3000
    // gives -2000. Of the four-channel samples the first adds up to 10000, and the second, -30000
    // - 3000 + 1 + 0 = -32999, is held at -32768. The 8-bit bytes 0x80 and 0x7f come out as 128
    // and 127, neither centred on zero nor scaled up. 160 mu-law bytes give 320 samples at twice
    // the rate.
    const Case cases[] = {
        { "stereo sums saturate", audioFrame(16, fullScaleStereo, 8000, 16, 2), 8000, { 32767, -32768, -2000 }, 3 },
        { "8-bit keeps the byte's value", audioFrame(7, eightBit, 8000, 8, 1), 8000, { 128, 127 }, 2 },
        { "mu-law 8 kHz to 16 kHz", audioFrame(22, muLaw, 8000, 16, 1), 16000, {}, 320 },
        { "four channels mix down", audioFrame(16, fourChannels, 8000, 16, 4), 8000, { 10000, -32768 }, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPcmTranscoder pcm;
        ASSERT_EQ(0, pcm.create());
        // A second create() is refused but leaves the transcoder usable, as the calls below rely
        // on.
        EXPECT_EQ(-1, pcm.create());
        ASSERT_EQ(0, pcm.setParam(c.frame.sample_rate, c.outputRate, c.frame.bits_per_sample, 1));
        int32_t length = 0;
        ASSERT_EQ(0, pcm.convert(c.frame, out.data(), static_cast<int32_t>(out.size()), &length));
        EXPECT_EQ(c.expectedCount * 2, static_cast<size_t>(length));
        if (!c.expected.empty()) {
            EXPECT_EQ(c.expected, samplesOf(std::string(reinterpret_cast<const char*>(out.data()), length)));
        }
    }
}

// A Layer II frame holds 1152 samples. 320 bytes at 8 kHz become about 640 samples at 16 kHz, too
// few for one; the second call brings about 1280, enough for one frame of 288 bytes with the rest
// kept waiting.
TEST(AudioTranscodeTest, LayerTwoStartsWhenMoreThanAChunkWaits)
{
    CAudioToMpeg2 mpeg2;
    ASSERT_EQ(1, mpeg2.init());
    ASSERT_EQ(1, mpeg2.setParam(14, 8000, 16, 1, 16000));
    const std::string frame(320, '\xd5');
    uint8_t* out = nullptr;
    // Starts at -1 so that the 0 expected below must have been written by encode().
    int32_t length = -1;
    ASSERT_EQ(1, mpeg2.encode(reinterpret_cast<const uint8_t*>(frame.data()), 320, &out, &length));
    EXPECT_EQ(0, length);
    ASSERT_EQ(1, mpeg2.encode(reinterpret_cast<const uint8_t*>(frame.data()), 320, &out, &length));
    EXPECT_EQ(288, length);
    // Layer II already: reported as it came, and -1.
    CAudioToMpeg2 passing;
    ASSERT_EQ(1, passing.init());
    ASSERT_EQ(1, passing.setParam(31, 16000, 16, 1, 16000));
    // Here -1 goes with valid outputs: `out` is the caller's own input pointer, not a copy, and
    // `length` its size.
    EXPECT_EQ(-1, passing.encode(reinterpret_cast<const uint8_t*>(frame.data()), 320, &out, &length));
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(frame.data()), out);
    EXPECT_EQ(320, length);
    CAudioToMpeg2 unready;
    // setParam() is refused before init(), and after it an output rate of 8000 is still refused.
    EXPECT_EQ(-1, unready.setParam(14, 8000, 16, 1, 16000));
    EXPECT_EQ(1, unready.init());
    EXPECT_EQ(-1, unready.setParam(14, 8000, 16, 1, 8000));
}

// An encoder that refused its configuration is never asked to encode: the
// audio is dropped.
TEST(AudioTranscodeTest, RefusedOpenDropsTheAudio)
{
    CAacTranscoder aac;
    const std::string body(320, '\xd5');
    const SP_FRAME_INFO frame = audioFrame(14, body, 5500, 16, 1);
    // outputRoom() is asked before create(), so it must work without an encoder.
    std::vector<uint8_t> out(static_cast<size_t>(aac.outputRoom(frame)));
    int32_t length = 0;
    EXPECT_EQ(-1, aac.encode(frame, out.data(), &length));
    ASSERT_EQ(0, aac.create());
    EXPECT_EQ(-1, aac.create());
    const AacEncoderParam param { 5500, 1, 11000, 0 };
    // 5500 Hz is not a standard AAC sampling rate. The failed open() must leave the object in a
    // state where encode() returns -1 and reports no bytes.
    EXPECT_EQ(-6, aac.open(&param));
    EXPECT_EQ(-1, aac.encode(frame, out.data(), &length));
    EXPECT_EQ(0, length);
}

// The 1 MiB PCM buffers take G.711 bodies up to 512 KiB; a larger one is
// refused whole.
TEST(AudioTranscodeTest, G711BodiesAbove512KiBAreRefused)
{
    // Each G.711 byte widens to a 16-bit sample: 512 KiB fill 1 MiB exactly, and one byte more
    // would need 1 MiB + 2.
    for (size_t size : { size_t(512 * 1024), size_t(512 * 1024 + 1) }) {
        SCOPED_TRACE(size);
        const bool fits = size <= 512 * 1024;
        const std::string body(size, '\xd5');
        const SP_FRAME_INFO frame = audioFrame(14, body, 8000, 16, 1);
        CAacTranscoder aac;
        ASSERT_EQ(0, aac.create());
        const AacEncoderParam param { 8000, 1, 16000, 0 };
        ASSERT_EQ(0, aac.open(&param));
        std::vector<uint8_t> out(static_cast<size_t>(aac.outputRoom(frame)));
        int32_t length = 0;
        EXPECT_EQ(fits ? 0 : -1, aac.encode(frame, out.data(), &length));
        CPcmTranscoder pcm;
        ASSERT_EQ(0, pcm.create());
        ASSERT_EQ(0, pcm.setParam(8000, 8000, 16, 1));
        // The 16 spare bytes would hold the larger result too, so the refusal must come from the
        // converter's own limit and not from the room given here.
        std::vector<uint8_t> converted(CPcmTranscoder::pcmBufferSize + 16);
        EXPECT_EQ(fits ? 0 : -1, pcm.convert(frame, converted.data(), static_cast<int32_t>(converted.size()), &length));
    }
}

TEST(AudioTranscodeTest, AdtsFramesAreBoundedByTheBody)
{
    // A header whose 13-bit length field says `length`.
    auto header = [](int length) {
        // The explicit 7 is needed because the header contains a zero byte. The length counts the
        // header too: for 10, bytes 3 to 5 become 0x80, 0x01 and 0x5f, which read back as 0 * 2048
        // + 1 * 8 + 2 = 10.
        std::string h("\xff\xf1\x50\x80\x00\x1f\xfc", 7);
        h[3] = static_cast<char>(0x80 | ((length >> 11) & 0x3));
        h[4] = static_cast<char>((length >> 3) & 0xFF);
        h[5] = static_cast<char>(((length & 0x7) << 5) | 0x1F);
        return h;
    };
    const std::string good = header(10) + "abc";
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> frames;
    };
    // Each case has one whole 10-byte frame or two. Lengths 3 and 6 are less than the 7-byte
    // header, so the search goes on and still finds the frame behind. Length 40 runs past the 10
    // bytes left, and the cut header has only 3 bytes; both yield nothing.
    const Case cases[] = {
        { "two frames after garbage", "xy" + good + good, { good, good } },
        { "length shorter than the header", header(3) + "abcd" + good, { good } },
        { "length 6", header(6) + good, { good } },
        { "length past the end", good + header(40) + "abc", { good } },
        { "cut header", good + std::string("\xff\xf1\x50", 3), { good } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> frames;
        splitAdts(reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<int32_t>(c.data.size()),
            [&](const uint8_t* data, int32_t length) { frames.emplace_back(reinterpret_cast<const char*>(data), length); });
        EXPECT_EQ(c.frames, frames);
    }
}

} // namespace
} // namespace StreamConvertor
} // namespace Orvik
