// The AAC wrapper: its argument checks, where frames complete, and tones
// that ffmpeg and faad decode back to the source.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/Infra3/StreamLogPrinter.h"
#include "base/tests/TestSupport.h"
#include "platform/aacenc/AacEncoder.h"
#include "streampackage/tests/AudioSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace {

using Orvik::Test::commandOutput;
using Orvik::Test::CTempDir;
using Orvik::Test::writeFile;
using namespace Orvik::Test::Audio;

// Holds one open encoder for a scope and closes it at the end, also after a refused open, as the
// handle exists from the create on.
struct Encoder {
    AacEncoder* handle = nullptr;
    // Kept for the test to judge, because one case opens with a configuration that has to be
    // refused.
    int32_t openResult = 0;
    Encoder(int32_t rate, int32_t channels, int32_t bitRate)
    {
        EXPECT_EQ(0, AacEncoder_Create(&handle));
        AacEncoderParam param { rate, channels, bitRate, 0 };
        openResult = AacEncoder_Open(&param, handle);
    }
    ~Encoder() { EXPECT_EQ(0, AacEncoder_Close(handle)); }

    // The length is in bytes. Stride and channels come with each call, so that a test can
    // contradict what the encoder was opened with. The buffer's rate stays 0, and the tests expect
    // success all the same.
    int32_t encode(int16_t* samples, int32_t length, int32_t stride, int32_t channels, std::vector<uint8_t>& out,
        int32_t* outLength)
    {
        AUDIO_PCM_BUFFER input { reinterpret_cast<uint8_t*>(samples), 0, length, 16, stride, channels };
        return AacEncoder_Encode(handle, &input, out.data(), outLength);
    }
};

TEST(AacEncoderTest, RefusedArguments)
{
    EXPECT_EQ(-2, AacEncoder_Create(nullptr));
    EXPECT_EQ(-2, AacEncoder_Close(nullptr));
    AacEncoder* handle = nullptr;
    ASSERT_EQ(0, AacEncoder_Create(&handle));
    EXPECT_EQ(-2, AacEncoder_Open(nullptr, handle));
    AacEncoderParam none { 8000, 0, 16000, 0 };
    EXPECT_EQ(-8, AacEncoder_Open(&none, handle));
    EXPECT_EQ(0, AacEncoder_Close(handle));

    std::vector<int16_t> samples(4096);
    std::vector<uint8_t> out(8 * AacEncoder_MaxFrameBytes(8));
    struct Case {
        const char* name;
        int32_t rate;
        int32_t openedChannels;
        int32_t openResult;
        int32_t length;
        int32_t stride;
        int32_t channels;
        int32_t result;
    };
    // Each refused row breaks one rule and keeps its other values consistent, so the result names
    // the check that was hit. Seven channels, for example, come with the fitting stride 14 and 28
    // bytes, two whole sample frames; the open accepts them and the encode refuses.
    const Case cases[] = {
        { "mono, odd length", 8000, 1, 0, 7, 2, 1, -3 },
        { "mono, length 0", 8000, 1, 0, 0, 2, 1, -3 },
        { "two channels on a mono encoder", 8000, 1, 0, 8, 4, 2, -8 },
        { "stride 0", 8000, 1, 0, 8, 0, 1, -7 },
        { "stereo with stride 2", 48000, 2, 0, 8, 2, 2, -7 },
        { "seven channels", 48000, 7, 0, 28, 14, 7, -8 },
        { "a rate AAC has not", 5500, 1, -6, 8, 2, 1, -6 },
        { "mono, stride 4", 8000, 1, 0, 8, 4, 1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder encoder(c.rate, c.openedChannels, 2 * c.rate * c.openedChannels);
        EXPECT_EQ(c.openResult, encoder.openResult);
        // A mark that no successful call writes: a refused call has to leave it at -1, while the
        // accepted one sets 0, since a few samples complete no frame.
        int32_t length = -1;
        EXPECT_EQ(c.result, encoder.encode(samples.data(), c.length, c.stride, c.channels, out, &length));
        EXPECT_EQ(c.result == 0 ? 0 : -1, length);
    }
}

// Frames complete at every 1024th sample frame whatever the pieces; the
// encoder's one frame of priming delays the first by one frame.
TEST(AacEncoderTest, FramesCompleteEvery1024SampleFrames)
{
    Encoder encoder(48000, 2, 96000);
    ASSERT_EQ(0, encoder.openResult);
    std::vector<int16_t> samples(2 * 4096, 1000);
    std::vector<uint8_t> out(4 * AacEncoder_MaxFrameBytes(2));
    int32_t length = -1;
    // 1023 stereo sample frames of 4 bytes each, one short of a full frame, so nothing may come
    // out yet.
    ASSERT_EQ(0, encoder.encode(samples.data(), 1023 * 4, 4, 2, out, &length));
    EXPECT_EQ(0, length);
    std::vector<int> producing;
    // From here each call adds a single sample frame, so frame + 1 is the total fed so far and
    // shows exactly which sample completed a frame.
    for (int frame = 1023; frame < 4096; ++frame) {
        ASSERT_EQ(0, encoder.encode(samples.data(), 4, 4, 2, out, &length));
        if (length > 0) {
            producing.push_back(frame + 1);
            EXPECT_EQ(0xFF, out[0]);
            // The low bits of F1 say MPEG-4 and no checksum, which is why the header has 7 bytes
            // and not 9.
            EXPECT_EQ(0xF1, out[1]);
            // The frame length is a 13-bit field over three bytes and counts the header too. A
            // frame of 300 bytes has 0 in the top bits, 37 in byte 4 and 4 in the top of byte 5:
            // 37 x 8 + 4 = 300.
            EXPECT_EQ(length, ((out[3] & 0x3) << 11) | (out[4] << 3) | (out[5] >> 5));
        }
    }
    // Nothing comes at 1024, where the first frame is only taken in. The fourth frame's samples
    // are still inside the encoder at the end, as the test does not flush.
    EXPECT_EQ(std::vector<int>({ 2048, 3072, 4096 }), producing);
}

// What the system's log callback receives.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    int onLine(const char* line)
    {
        std::lock_guard<std::mutex> guard(mutex);
        lines.emplace_back(line);
        return 0;
    }
    // Counts lines, not occurrences: a line that holds the text twice counts once.
    size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        size_t found = 0;
        for (const std::string& line : lines) {
            found += line.find(text) != std::string::npos ? 1 : 0;
        }
        return found;
    }
};

// libavcodec's statistics at the end of an encoder ("Qavg: ...") go to the
// system's log as a debug line: never to standard error, and not shown at
// the log's default level.
TEST(AacEncoderTest, EncoderLinesGoToTheSystemLogQuietly)
{
    using Orvik::CStreamLogPrinter;
    CStreamLogPrinter* printer = CStreamLogPrinter::instance();
    struct Case {
        int level;
        size_t logged;
    };
    // The same encoding runs at both levels: the statistics line must be absent at info and come
    // exactly once at debug.
    for (const Case& c : { Case { CStreamLogPrinter::levelInfo, 0 }, Case { CStreamLogPrinter::levelDebug, 1 } }) {
        SCOPED_TRACE(c.level);
        LogLines log;
        printer->setLevel(c.level);
        printer->setCallback(CStreamLogPrinter::LogCallback(&LogLines::onLine, &log));
        testing::internal::CaptureStderr();
        {
            // The inner scope closes the encoder while standard error is still captured. The
            // statistics are written at close, so a later close would escape both checks.
            Encoder encoder(8000, 1, 16000);
            ASSERT_EQ(0, encoder.openResult);
            std::vector<int16_t> samples(4096);
            for (size_t i = 0; i < samples.size(); ++i) {
                // A square wave with a period of 16 samples, 500 Hz at this rate, gives the
                // encoder something other than silence to code.
                samples[i] = static_cast<int16_t>(i % 16 < 8 ? 8000 : -8000);
            }
            std::vector<uint8_t> out(5 * AacEncoder_MaxFrameBytes(1));
            int32_t length = 0;
            EXPECT_EQ(0, encoder.encode(samples.data(), 2 * 4096, 2, 1, out, &length));
        }
        const std::string errors = testing::internal::GetCapturedStderr();
        // The callback points to the local log and has to be gone before that object is. An equal
        // callback built anew names the one to remove.
        printer->removeCallback(CStreamLogPrinter::LogCallback(&LogLines::onLine, &log));
        EXPECT_EQ(std::string::npos, errors.find("Qavg")) << errors;
        EXPECT_EQ(c.logged, log.count("Qavg"));
    }
    // The printer is shared by the whole process, so the level goes back for the tests that
    // follow.
    printer->setLevel(CStreamLogPrinter::levelInfo);
}

// The bit rate is for all channels together: 144000 with three channels leaves 48000 for each.
struct ToneCase {
    int32_t rate;
    int32_t channels;
    int32_t bitRate;
};

TEST(AacEncoderTest, FfmpegAndFaadDecodeTheTone)
{
    // Three channels: front left, right and centre, as ADTS configuration 3
    // names them.
    const ToneCase cases[] = { { 8000, 1, 16000 }, { 16000, 1, 32000 }, { 48000, 2, 96000 }, { 48000, 3, 144000 } };
    // A fixed seed gives the same piece sizes in every run, so a failure can be repeated.
    std::mt19937 random(71);
    CTempDir dir;
    for (const ToneCase& c : cases) {
        const std::string rate = std::to_string(c.rate);
        const std::string channels = std::to_string(c.channels);
        SCOPED_TRACE(rate + " Hz, " + channels + " channels");
        // The tone in every channel.
        std::string pan = "pan=" + channels + "c";
        for (int channel = 0; channel < c.channels; ++channel) {
            // For two channels the filter text becomes pan=2c|c0=c0|c1=c0.
            pan += "|c" + std::to_string(channel) + "=c0";
        }
        const std::string source = Orvik::StreamSvr::Rig::clip(
            "-f lavfi -i sine=f=440:r=" + rate + " -t 10 -af '" + pan + "' -f s16le", "pcm");
        std::vector<int16_t> input = decoded(source, "-f s16le -ar " + rate + " -ac " + channels);
        Encoder encoder(c.rate, c.channels, c.bitRate);
        ASSERT_EQ(0, encoder.openResult);
        std::string encoded;
        std::uniform_int_distribution<size_t> pieces(1, 5000);
        for (size_t at = 0; at < input.size();) {
            const size_t frames = std::min(pieces(random), (input.size() - at) / c.channels);
            // Samples left from earlier calls can complete one frame more than this piece holds:
            // with 1023 waiting, a single new one yields a frame although 1 / 1024 is 0.
            std::vector<uint8_t> out(AacEncoder_MaxFrameBytes(c.channels) * (frames / 1024 + 1));
            int32_t length = 0;
            ASSERT_EQ(0,
                encoder.encode(&input[at], static_cast<int32_t>(frames * 2 * c.channels), 2 * c.channels, c.channels,
                    out, &length));
            encoded.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(length));
            // The position counts single samples, so a step is the sample frames times the
            // channels.
            at += frames * c.channels;
        }
        // Every header: FF F1, LC, the rate's index, the channels, its length.
        size_t frames = 0;
        for (size_t at = 0; at + 7 <= encoded.size(); ++frames) {
            const uint8_t* h = reinterpret_cast<const uint8_t*>(encoded.data() + at);
            ASSERT_EQ(0xFF, h[0]);
            ASSERT_EQ(0xF1, h[1]);
            // The two profile bits hold the object type less one, so Low Complexity, type 2, reads
            // as 1.
            EXPECT_EQ(1, h[2] >> 6);
            // The channel configuration lies across two bytes: its top bit ends byte 2 and its low
            // two bits begin byte 3.
            EXPECT_EQ(c.channels, ((h[2] & 1) << 2) | (h[3] >> 6));
            at += static_cast<size_t>(((h[3] & 0x3) << 11) | (h[4] << 3) | (h[5] >> 5));
            ASSERT_LE(at, encoded.size());
        }
        // One frame stays in the encoder without a flush: 80000 samples at 8000 Hz fill 78 frames,
        // and 77 come out.
        EXPECT_EQ(input.size() / c.channels / 1024 - 1, frames);
        const std::string file = dir.path("tone" + rate + ".aac");
        writeFile(file, encoded);
        EXPECT_EQ("", commandOutput("ffmpeg -v error -i '" + file + "' -f null - 2>&1"));
        EXPECT_EQ("aac,LC," + rate + "," + channels + "\n",
            commandOutput("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 '"
                + file + "'"));
        // The shell appends the exit code to the text, so one string carries both faad's messages
        // and its result.
        const std::string faad = commandOutput("faad -q -o '" + dir.path("faad.wav") + "' '" + file + "' 2>&1; echo rc $?");
        EXPECT_EQ("rc 0\n", faad.substr(faad.size() >= 5 ? faad.size() - 5 : 0));
        // Without its first letter the word matches both "Error" and "error".
        EXPECT_EQ(std::string::npos, faad.find("rror")) << faad;
        const std::vector<int16_t> back = decoded(file);
        // faad takes low-rate AAC for implicit SBR and parametric stereo: its
        // output comes at twice the rate in stereo, and goes back to the
        // source's form for the comparison.
        const std::vector<int16_t> faadBack
            = decoded(dir.path("faad.wav"), "", "-af aresample=resampler=soxr -ar " + rate + " -ac " + channels);
        // Each channel is measured on its own, so a silent or damaged one cannot hide behind the
        // others.
        for (int channel = 0; channel < c.channels; ++channel) {
            const std::vector<int16_t> reference = channelOf(input, c.channels, channel);
            EXPECT_GE(alignedSnr(reference, channelOf(back, c.channels, channel), 0, 2100, c.rate / 5), 20);
            EXPECT_GE(alignedSnr(reference, channelOf(faadBack, c.channels, channel), 0, 2100, c.rate / 5), 20);
        }
    }
}

} // namespace
