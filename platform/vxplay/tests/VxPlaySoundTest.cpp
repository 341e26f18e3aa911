// Sound through a PulseAudio daemon of the test's own: what the null sink
// plays, recorded from its monitor, against ffmpeg's decode of the same audio
// for every codec; volume; sound on one port at a time and sound off for
// all; and without a server, the calls failing while the video goes on.
#include "platform/vxplay/tests/VxPlayAudioSupport.h"

namespace Orvik {
namespace VxPlay {
namespace Test {
namespace {

constexpr int kClipSeconds = 3;

// A live port playing without pictures, its sound on.
void startSoundPort(long port)
{
    ASSERT_EQ(PLAY_SetRealTimeParams(port, 240, 0, 600000, 0), 1);
    ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 8 * 1024 * 1024), 1);
    ASSERT_EQ(PLAY_SetStreamMode(port, PLAY_STREAM_LIVE), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
}

bool input(long port, const Bytes& stream)
{
    return PLAY_InputData(port, stream.data(), static_cast<unsigned long>(stream.size())) ==
           static_cast<int>(stream.size());
}

int peak(const Samples& samples);

// The recording from `from` on, once it holds the clip's time and a second
// more and its last half second is quiet.
Samples recordedAfter(CSinkRecording& recording, size_t from)
{
    EXPECT_TRUE(recording.waitFor(from + static_cast<size_t>(kRecordRate) * (kClipSeconds + 1)));
    const size_t half = static_cast<size_t>(kRecordRate) / 2;
    Samples all;
    EXPECT_TRUE(Orvik::Test::eventually(
        [&] {
            all = recording.read();
            return all.size() >= half && peak(Samples(all.end() - static_cast<ptrdiff_t>(half), all.end())) <= 2;
        },
        120000));
    return Samples(all.begin() + static_cast<ptrdiff_t>(std::min(from, all.size())), all.end());
}

int peak(const Samples& samples)
{
    int most = 0;
    for (int16_t sample : samples) {
        most = std::max(most, std::abs(static_cast<int>(sample)));
    }
    return most;
}

// Silent for the part under test. The server may still hold a little of
// the earlier sound: once a stream ran dry it plays again only when its
// buffer (200 ms) fills anew, so what was written after a late write sits
// there until the next input pushes it out. Sound that was not turned off
// is the whole clip, seconds of it.
void expectSilent(const Samples& samples)
{
    const size_t held = static_cast<size_t>(kRecordRate) * 3 / 10;
    const size_t heard = static_cast<size_t>(
        std::count_if(samples.begin(), samples.end(), [](int16_t sample) { return std::abs(static_cast<int>(sample)) > 2; }));
    EXPECT_LE(heard, held) << "peak " << peak(samples);
}

// Until the last second recorded is silent: what an earlier input left in
// the port and the server has played out (a loaded machine plays it late),
// so that it is not taken for the next part's sound.
void waitForQuiet(CSinkRecording& recording)
{
    const size_t second = static_cast<size_t>(kRecordRate);
    EXPECT_TRUE(Orvik::Test::eventually(
        [&] {
            const Samples all = recording.read();
            return all.size() >= second && peak(Samples(all.end() - static_cast<ptrdiff_t>(second), all.end())) <= 2;
        },
        120000));
}

class VxPlaySoundCodec : public ::testing::TestWithParam<AudioCodec> {};

TEST_P(VxPlaySoundCodec, SinkPlaysFfmpegDecode)
{
    const AudioCodec& codec = GetParam();
    CPulseServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    CSinkRecording recording(server, "out.raw");
    ASSERT_TRUE(recording.ready());
    const std::string clip = audioClip(codec, kClipSeconds);
    const Bytes stream = wrapAudio(codec, audioFrames(codec, clip));

    CPort port;
    startSoundPort(port.get());
    ASSERT_EQ(PLAY_PlaySound(port.get()), 1);
    EXPECT_EQ(PLAY_GetVolume(port.get()), 0xFFFF);
    const size_t start = recording.samples();
    ASSERT_TRUE(input(port.get(), stream));
    const Samples recorded = recordedAfter(recording, start);
    EXPECT_EQ(PLAY_StopSound(), 1);

    const Samples reference = ffmpegDecode(codec, clip, kRecordRate);
    const long lag = alignment(recorded, reference);
    ASSERT_NE(lag, kNoAlignment) << "nothing played";
    const Comparison result = compare(recorded, reference, lag);
    RecordProperty("snr_db", std::to_string(result.snrDb));
    RecordProperty("gain_db", std::to_string(result.gainDb));
    EXPECT_GE(result.snrDb, 30.0);
    EXPECT_NEAR(result.gainDb, 0.0, 1.0);
    EXPECT_GE(result.covered, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VxPlaySoundCodec, ::testing::ValuesIn(audioCodecs()),
                         [](const ::testing::TestParamInfo<AudioCodec>& info) { return info.param.name; });

// The comparison itself, on recordings made from ffmpeg's decode: what a
// loaded server does to the sound passes, a wrong decode fails.
struct RecordingCase {
    const char* name;
    // Recording from the reference at kRecordRate and the clip.
    Samples (*make)(const Samples& reference, const AudioCodec& codec, const std::string& clip);
    bool matches;
};

Samples withLead(Samples sound)
{
    Samples recording(static_cast<size_t>(kRecordRate) / 4, 0);
    recording.insert(recording.end(), sound.begin(), sound.end());
    recording.insert(recording.end(), static_cast<size_t>(kRecordRate) / 2, 0);
    return recording;
}

// The reference with its samples [at, at + count) dropped (count < 0:
// the -count before `at` repeated), no gap of zeros left.
Samples shifted(Samples sound, double seconds, long count)
{
    const auto at = sound.begin() + static_cast<ptrdiff_t>(seconds * kRecordRate);
    if (count >= 0) {
        sound.erase(at, at + count);
    } else {
        const Samples repeated(at + count, at);
        sound.insert(at, repeated.begin(), repeated.end());
    }
    return sound;
}

const RecordingCase kRecordingCases[] = {
    {"exact", [](const Samples& reference, const AudioCodec&, const std::string&) { return withLead(reference); },
     true},
    {"skipsAndRepeatsWithoutGap",
     [](const Samples& reference, const AudioCodec&, const std::string&) {
         return withLead(shifted(shifted(shifted(reference, 0.7, 132), 1.4, -88), 2.1, 40));
     },
     true},
    {"shortZeroGapShifts",
     [](const Samples& reference, const AudioCodec&, const std::string&) {
         Samples sound = shifted(reference, 1.2, 200);
         std::fill_n(sound.begin() + static_cast<ptrdiff_t>(1.2 * kRecordRate), 40, 0);
         return withLead(sound);
     },
     true},
    {"playedAtAnotherRate",
     [](const Samples&, const AudioCodec& codec, const std::string& clip) {
         return withLead(ffmpegDecode(codec, clip, 48000));
     },
     false},
    {"playedOnePerMilleFast",
     [](const Samples&, const AudioCodec& codec, const std::string& clip) {
         return withLead(ffmpegDecode(codec, clip, kRecordRate * 999 / 1000));
     },
     false},
    {"halfLevel",
     [](const Samples& reference, const AudioCodec&, const std::string&) {
         Samples sound = reference;
         for (int16_t& sample : sound) {
             sample = static_cast<int16_t>(sample / 2);
         }
         return withLead(sound);
     },
     false},
};

TEST(VxPlaySoundCompare, ShiftsPassAndWrongDecodesFail)
{
    const AudioCodec& codec = audioCodecs()[4];
    const std::string clip = audioClip(codec, kClipSeconds);
    const Samples reference = ffmpegDecode(codec, clip, kRecordRate);
    ASSERT_GT(reference.size(), static_cast<size_t>(kRecordRate) * 2);
    for (const RecordingCase& test : kRecordingCases) {
        SCOPED_TRACE(test.name);
        const Samples recording = test.make(reference, codec, clip);
        const long lag = alignment(recording, reference);
        const Comparison result = lag == kNoAlignment ? Comparison() : compare(recording, reference, lag);
        const bool matches = result.snrDb >= 30.0 && std::abs(result.gainDb) <= 1.0 && result.covered >= 0.9;
        EXPECT_EQ(matches, test.matches) << "snr " << result.snrDb << " gain " << result.gainDb << " covered "
                                         << result.covered;
    }
}

TEST(VxPlaySound, VolumeScalesAndSoundIsOnOnePortAtATime)
{
    CPulseServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    CSinkRecording recording(server, "out.raw");
    ASSERT_TRUE(recording.ready());
    const AudioCodec& codec = audioCodecs()[0];
    const std::string clip = audioClip(codec, kClipSeconds);
    const std::vector<Bytes> frames = audioFrames(codec, clip);
    const Samples reference = ffmpegDecode(codec, clip, kRecordRate);
    uint32_t sequence = 0;
    auto next = [&] {
        const Bytes stream = wrapAudio(codec, frames, sequence);
        sequence += static_cast<uint32_t>(frames.size());
        return stream;
    };

    CPort first;
    CPort second;
    startSoundPort(first.get());
    startSoundPort(second.get());

    // Half volume: half the amplitude, 6 dB down.
    ASSERT_EQ(PLAY_SetVolume(first.get(), 0x8000), 1);
    EXPECT_EQ(PLAY_GetVolume(first.get()), 0x8000);
    ASSERT_EQ(PLAY_PlaySound(first.get()), 1);
    size_t start = recording.samples();
    ASSERT_TRUE(input(first.get(), next()));
    Samples recorded = recordedAfter(recording, start);
    long lag = alignment(recorded, reference);
    ASSERT_NE(lag, kNoAlignment) << "nothing played";
    const Comparison half = compare(recorded, reference, lag, 0x8000 / 65535.0);
    RecordProperty("half_volume_gain_db", std::to_string(half.gainDb));
    EXPECT_NEAR(half.gainDb, 20.0 * std::log10(0x8000 / 65535.0), 1.0);
    EXPECT_GE(half.snrDb, 25.0);
    EXPECT_GE(half.covered, 0.9);

    // Volume 0 while playing: silent.
    ASSERT_EQ(PLAY_SetVolume(first.get(), 0), 1);
    waitForQuiet(recording);
    start = recording.samples();
    ASSERT_TRUE(input(first.get(), next()));
    expectSilent(recordedAfter(recording, start));

    // Sound on for the second port turns it off on the first.
    ASSERT_EQ(PLAY_SetVolume(first.get(), 0xFFFF), 1);
    ASSERT_EQ(PLAY_PlaySound(second.get()), 1);
    waitForQuiet(recording);
    start = recording.samples();
    ASSERT_TRUE(input(first.get(), next()));
    expectSilent(recordedAfter(recording, start));

    start = recording.samples();
    ASSERT_TRUE(input(second.get(), next()));
    recorded = recordedAfter(recording, start);
    lag = alignment(recorded, reference);
    ASSERT_NE(lag, kNoAlignment) << "the second port played nothing";
    const Comparison full = compare(recorded, reference, lag);
    EXPECT_GE(full.snrDb, 30.0);
    EXPECT_GE(full.covered, 0.9);

    // Sound off, asked of the first port's owner, silences the second too.
    ASSERT_EQ(PLAY_StopSound(), 1);
    waitForQuiet(recording);
    start = recording.samples();
    ASSERT_TRUE(input(second.get(), next()));
    ASSERT_TRUE(input(first.get(), next()));
    expectSilent(recordedAfter(recording, start));
}

// An MP4 file's AAC plays as the stream's does.
TEST(VxPlaySound, FilePlaysItsAudio)
{
    CPulseServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    CSinkRecording recording(server, "out.raw");
    ASSERT_TRUE(recording.ready());
    const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i \"aevalsrc=(0.25+0.15*sin(2*PI*0.7*t))*sin(2*PI*(200+250*t)*t):s=48000\" "
        "-t 3 -c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 1",
        "mp4");
    CPort port;
    ASSERT_EQ(PLAY_OpenFile(port.get(), clip.c_str()), 1);
    ASSERT_EQ(PLAY_PlaySound(port.get()), 1);
    const size_t start = recording.samples();
    ASSERT_EQ(PLAY_Play(port.get(), nullptr), 1);
    const Samples recorded = recordedAfter(recording, start);
    EXPECT_EQ(PLAY_StopSound(), 1);

    // The port plays the encoder's priming samples too (a fraction of a
    // sample apart at the recording's rate otherwise): ffmpeg keeps them
    // when it ignores the edit list.
    const Samples reference = samplesOf(Orvik::Test::commandOutput("ffmpeg -v error -ignore_editlist 1 -i '" + clip + "' -vn -ac 1 -ar " +
                                                                   std::to_string(kRecordRate) + " -f s16le -"));
    const long lag = alignment(recorded, reference);
    ASSERT_NE(lag, kNoAlignment) << "nothing played";
    const Comparison result = compare(recorded, reference, lag);
    RecordProperty("snr_db", std::to_string(result.snrDb));
    RecordProperty("gain_db", std::to_string(result.gainDb));
    EXPECT_GE(result.snrDb, 30.0);
    EXPECT_NEAR(result.gainDb, 0.0, 1.0);
    EXPECT_GE(result.covered, 0.9);
}

TEST(VxPlaySound, WithoutServerCallsFailAndVideoGoesOn)
{
    Orvik::Test::CTempDir dir("vxplay-nopulse");
    setenv("PULSE_SERVER", ("unix:" + dir.path("nowhere")).c_str(), 1);
    const Codec& video = h264NoBCodec();
    const std::string videoClip = makeClip(video, 320, 240, 2);
    const std::vector<Unit> units = accessUnits(videoClip, video.id);
    const std::vector<std::string> expected = ffmpegMd5s(videoClip);
    ASSERT_FALSE(units.empty());
    const AudioCodec& audio = audioCodecs()[0];
    const std::vector<Bytes> sound = audioFrames(audio, audioClip(audio, 2));

    CPort port;
    CSinkRecorder sink(0, 0, false);
    ASSERT_EQ(PLAY_SetRealTimeParams(port.get(), 240, 0, 600000, 0), 1);
    ASSERT_EQ(PLAY_OpenStream(port.get(), nullptr, 0, 8 * 1024 * 1024), 1);
    ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
    EXPECT_EQ(PLAY_PlaySound(port.get()), 0);
    EXPECT_EQ(PLAY_GetLastError(port.get()), PLAY_ERR_AUDIO);
    EXPECT_EQ(PLAY_SetVolume(port.get(), 0x8000), 0);
    EXPECT_EQ(PLAY_GetLastError(port.get()), PLAY_ERR_AUDIO);
    EXPECT_EQ(PLAY_StopSound(), 1);

    // Audio frames between the pictures, one each, numbered on their own.
    StreamSvr::CVxavFrameBuilder builder = builderFor(video, 320, 240);
    Bytes stream;
    for (size_t i = 0; i < units.size(); ++i) {
        const Bytes frame = vxavFrame(builder, units[i], static_cast<uint32_t>(1000 + i),
                                      static_cast<uint16_t>(i * 40));
        stream.insert(stream.end(), frame.begin(), frame.end());
        if (i < sound.size()) {
            const Bytes audioFrame = wrapAudio(audio, {sound[i]}, static_cast<uint32_t>(i));
            stream.insert(stream.end(), audioFrame.begin(), audioFrame.end());
        }
    }
    const Bytes closing = closingKeyFrame(video, 320, 240, units);
    stream.insert(stream.end(), closing.begin(), closing.end());
    std::mt19937 random(7);
    ASSERT_TRUE(feed(port.get(), stream, random));
    ASSERT_TRUE(sink.waitFor(expected.size()));
    std::vector<std::string> got = sink.md5s();
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
    unsetenv("PULSE_SERVER");
}

} // namespace
} // namespace Test
} // namespace VxPlay
} // namespace Orvik
