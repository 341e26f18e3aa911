// File ports: an ffmpeg-made MP4 (H.264 with B frames, and AAC) and a private
// recording file built from the same frames play into a sink with ffmpeg's
// decode of every picture, give the file-time and file-index callbacks with
// the file's range, and file-end after the last picture; set position lands
// on the key frame at or before the asked time (ffprobe's key frames), and a
// seek while the file plays at its pace goes on from there at that pace
// (pictures that show their own number); bad files are refused.
#include <algorithm>
#include <numeric>
#include <sstream>

#include "base/tests/TempDir.h"
#include "platform/vxplay/tests/VxPlayTestSupport.h"

namespace Orvik {
namespace VxPlay {
namespace Test {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::string mp4Clip()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=16000 "
                                "-t 4 -c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -shortest",
                                "mp4");
}

// The MP4's video stream as it is.
std::string annexBClip()
{
    return StreamSvr::Rig::clip("-i '" + mp4Clip() + "' -an -c:v copy -bsf:v h264_mp4toannexb -f h264", "h264");
}

// ffmpeg's decode of the MP4's pictures.
std::vector<std::string> expectedPictures()
{
    return ffmpegMd5s(annexBClip());
}

// The MP4's video as the recorder would have written it.
std::string privateFile(const Orvik::Test::CTempDir& dir)
{
    const std::string annexB = annexBClip();
    const Wrapped wrapped = wrap(h264Codec(), kWidth, kHeight, accessUnits(annexB, AV_CODEC_ID_H264));
    const std::string path = dir.path("recording.vxav");
    Orvik::Test::writeFile(path, std::string(wrapped.stream.begin(), wrapped.stream.end()));
    return path;
}

// ffprobe's key frames of the MP4, in ms.
std::vector<int64_t> keyFrameMs(const std::string& clip)
{
    std::istringstream lines(Orvik::Test::commandOutput(
        "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" + clip + "'"));
    std::vector<int64_t> keys;
    for (std::string line; std::getline(lines, line);) {
        if (line.find('K') != std::string::npos) {
            keys.push_back(static_cast<int64_t>(std::llround(std::stod(line) * 1000.0)));
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

struct FileEvents {
    std::mutex mutex;
    std::vector<std::pair<long, long>> times;
    int indexes = 0;
    int ends = 0;
    size_t picturesAtEnd = 0;
    int indexBeforeTime = 0;
    CSinkRecorder* sink = nullptr;
    std::vector<PLAY_FRAME_INFO> infos;
};

void onFileTime(long, long begin, long end, void* user)
{
    auto* events = static_cast<FileEvents*>(user);
    std::lock_guard<std::mutex> lock(events->mutex);
    events->times.emplace_back(begin, end);
}

void onFileIndex(long, void* user)
{
    auto* events = static_cast<FileEvents*>(user);
    std::lock_guard<std::mutex> lock(events->mutex);
    ++events->indexes;
    events->indexBeforeTime += events->times.empty() ? 1 : 0;
}

void onFileEnd(long, void* user)
{
    auto* events = static_cast<FileEvents*>(user);
    const size_t pictures = events->sink->count();
    std::lock_guard<std::mutex> lock(events->mutex);
    ++events->ends;
    events->picturesAtEnd = pictures;
}

void onDecodeInfo(long, long, PLAY_FRAME_INFO* info, void* user)
{
    auto* events = static_cast<FileEvents*>(user);
    std::lock_guard<std::mutex> lock(events->mutex);
    events->infos.push_back(*info);
}

void openWithCallbacks(long port, const std::string& path, FileEvents& events)
{
    ASSERT_EQ(PLAY_SetFileTimeCallBack(port, onFileTime, &events), 1);
    ASSERT_EQ(PLAY_SetFileIndexCallBack(port, onFileIndex, &events), 1);
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, onFileEnd, &events), 1);
    ASSERT_EQ(PLAY_SetDecodeCallBack(port, onDecodeInfo, &events), 1);
    ASSERT_EQ(PLAY_OpenFile(port, path.c_str()), 1);
}

class VxPlayFile : public ::testing::TestWithParam<bool> {
protected:
    bool mp4() const { return GetParam(); }
    std::string path() { return mp4() ? mp4Clip() : privateFile(m_dir); }
    // The file's last frame is at 3960 ms; the MP4's total time is its 4 s duration.
    int64_t totalMs() const { return mp4() ? 4000 : 3960; }

    Orvik::Test::CTempDir m_dir{"vxplay-file"};
};

TEST_P(VxPlayFile, PlaysFfmpegDecodeWithItsRangeAndEnd)
{
    const std::vector<std::string> expected = expectedPictures();
    ASSERT_EQ(expected.size(), 100u);
    CPort port;
    CSinkRecorder sink(0, 0, false);
    FileEvents events;
    events.sink = &sink;
    openWithCallbacks(port.get(), path(), events);
    EXPECT_EQ(PLAY_GetFileTotalTime(port.get()), totalMs() / 1000);
    ASSERT_EQ(PLAY_SetSpeed(port.get(), 16.0f), 1);
    ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
    ASSERT_TRUE(Orvik::Test::eventually([&] {
        std::lock_guard<std::mutex> lock(events.mutex);
        return events.ends > 0;
    }, 120000));

    EXPECT_EQ(sink.md5s(), expected);
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.ends, 1);
    EXPECT_EQ(events.picturesAtEnd, expected.size()) << "file-end before the last picture";
    ASSERT_EQ(events.times.size(), 1u);
    if (mp4()) {
        EXPECT_EQ(events.times[0], std::make_pair(0L, 4L));
    } else {
        EXPECT_EQ(events.times[0], std::make_pair(static_cast<long>(kClipTime), static_cast<long>(kClipTime + 3)));
    }
    EXPECT_EQ(events.indexes, 1);
    EXPECT_EQ(events.indexBeforeTime, 0);
    // Position times 10000 is the seconds played: the last picture's time.
    ASSERT_FALSE(events.infos.empty());
    EXPECT_NEAR(PLAY_GetPlayPos(port.get()) * 10000.0, events.infos.back().nStamp / 1000.0, 0.0005);
    EXPECT_GT(PLAY_GetPlayPos(port.get()) * 10000.0, 3.8);
}

TEST_P(VxPlayFile, SetPositionLandsOnTheKeyFrameAtOrBeforeIt)
{
    const std::vector<int64_t> keys = keyFrameMs(mp4Clip());
    ASSERT_GE(keys.size(), 3u);
    const std::vector<std::string> expected = expectedPictures();
    for (const float fraction : {0.5f, 0.9f, 0.0f}) {
        SCOPED_TRACE(fraction);
        const double target = fraction * static_cast<double>(totalMs());
        int64_t key = keys.front();
        for (int64_t candidate : keys) {
            if (static_cast<double>(candidate) <= target) {
                key = candidate;
            }
        }
        CPort port;
        CSinkRecorder sink(0, 0, false);
        FileEvents events;
        events.sink = &sink;
        openWithCallbacks(port.get(), path(), events);
        ASSERT_EQ(PLAY_SetSpeed(port.get(), 16.0f), 1);
        ASSERT_EQ(PLAY_SetPlayPos(port.get(), fraction), 1);
        ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
        ASSERT_TRUE(Orvik::Test::eventually([&] {
            std::lock_guard<std::mutex> lock(events.mutex);
            return events.ends > 0;
        }, 120000));
        const std::vector<std::string> got = sink.md5s();
        const std::vector<std::string> rest(expected.begin() + key / 40, expected.end());
        EXPECT_EQ(got, rest);
        std::lock_guard<std::mutex> lock(events.mutex);
        ASSERT_FALSE(events.infos.empty());
        EXPECT_EQ(events.infos.front().nStamp, key);
        EXPECT_EQ(events.infos.front().nKeyFrame, 1);
    }
}

TEST_P(VxPlayFile, SeekWhilePlayingGoesOnFromTheKeyFrame)
{
    const std::vector<std::string> expected = expectedPictures();
    CPort port;
    CSinkRecorder sink(0, 0, false);
    FileEvents events;
    events.sink = &sink;
    openWithCallbacks(port.get(), path(), events);
    ASSERT_EQ(PLAY_SetSpeed(port.get(), 16.0f), 1);
    ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
    ASSERT_TRUE(sink.waitFor(1));
    ASSERT_EQ(PLAY_Pause(port.get(), 1), 1);
    ASSERT_EQ(PLAY_SetPlayPos(port.get(), 0.0f), 1);
    ASSERT_EQ(PLAY_Pause(port.get(), 0), 1);
    ASSERT_TRUE(Orvik::Test::eventually([&] {
        std::lock_guard<std::mutex> lock(events.mutex);
        return events.ends > 0;
    }, 120000));
    // The pictures end with the whole file from its start.
    const std::vector<std::string> got = sink.md5s();
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<ptrdiff_t>(expected.size()), got.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VxPlayFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "mp4" : "private"; });

// A recording whose times step back halfway (the camera restarted): the
// index stays in file order, a seek lands on a key frame of the file with
// that frame's own time.
TEST(VxPlayFileSeek, TimesSteppingBackKeepTheIndexInFileOrder)
{
    Orvik::Test::CTempDir dir("vxplay-restart");
    const std::vector<Unit> units = accessUnits(annexBClip(), AV_CODEC_ID_H264);
    ASSERT_EQ(units.size(), 100u);
    // Times 2000 to 5960 ms, then 0 to 3960 ms; the numbering goes on.
    StreamSvr::CVxavFrameBuilder builder = builderFor(h264Codec(), kWidth, kHeight);
    Bytes stream;
    for (size_t i = 0; i < 2 * units.size(); ++i) {
        const size_t index = i % units.size();
        const uint16_t stamp = static_cast<uint16_t>((i < units.size() ? 50 + index : index) * 40);
        const Bytes frame = vxavFrame(builder, units[index], static_cast<uint32_t>(1000 + i), stamp);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const std::string path = dir.path("restarted.vxav");
    Orvik::Test::writeFile(path, std::string(stream.begin(), stream.end()));
    const std::vector<std::string> expected = expectedPictures();

    const struct {
        float fraction;
        std::vector<std::string> pictures;
        int32_t firstStamp;
    } cases[] = {
        // The last key frame in the file: the second run's at 3000 ms.
        {1.0f, std::vector<std::string>(expected.begin() + 75, expected.end()), 3000},
        // 990 ms into the file: its first key frame.
        {0.25f, [&] {
             std::vector<std::string> both = expected;
             both.insert(both.end(), expected.begin(), expected.end());
             return both;
         }(),
         2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        CPort port;
        CSinkRecorder sink(0, 0, false);
        FileEvents events;
        events.sink = &sink;
        openWithCallbacks(port.get(), path, events);
        ASSERT_EQ(PLAY_SetSpeed(port.get(), 16.0f), 1);
        ASSERT_EQ(PLAY_SetPlayPos(port.get(), c.fraction), 1);
        ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
        ASSERT_TRUE(Orvik::Test::eventually([&] {
            std::lock_guard<std::mutex> lock(events.mutex);
            return events.ends > 0;
        }, 120000));
        EXPECT_EQ(sink.md5s(), c.pictures);
        std::lock_guard<std::mutex> lock(events.mutex);
        ASSERT_FALSE(events.infos.empty());
        EXPECT_EQ(events.infos.front().nStamp, c.firstStamp);
    }
}

// Nine seconds, a key frame every second, each picture showing its own
// number: eight blocks of 32 pixels, white for a set bit, lowest first.
std::string numberedClip()
{
    return StreamSvr::Rig::clip(
        "-f lavfi -i color=black:size=256x32:rate=25,format=yuv420p,"
        "geq=lum='if(bitand(N\\,pow(2\\,trunc(X/32)))\\,235\\,16)':cb=128:cr=128 "
        "-t 9 -c:v libx264 -g 25 -sc_threshold 0 -pix_fmt yuv420p",
        "mp4");
}

// A frame sink that reads the number of every picture it gets (-1 for one
// it cannot read) and when it came.
class CNumberSink {
public:
    using Clock = std::chrono::steady_clock;
    struct Shown {
        int number;
        Clock::time_point at;
    };

    CNumberSink() { EXPECT_EQ(PLAY_RegisterFrameSink(this, 0, 0, &CNumberSink::onPicture, this), 1); }
    ~CNumberSink() { PLAY_UnregisterFrameSink(this); }
    CNumberSink(const CNumberSink&) = delete;
    CNumberSink& operator=(const CNumberSink&) = delete;

    PLAY_HWND handle() { return this; }
    std::vector<Shown> shown()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_shown;
    }
    // Waits until a picture of this number came at or after the index.
    bool waitFor(int number, size_t from = 0)
    {
        return Orvik::Test::eventually(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                return std::any_of(m_shown.begin() + static_cast<ptrdiff_t>(std::min(from, m_shown.size())),
                                   m_shown.end(), [&](const Shown& s) { return s.number == number; });
            },
            120000);
    }

private:
    static void onPicture(PLAY_HWND, long, const unsigned char* bgra, int width, int height, int stride, void* user)
    {
        auto* self = static_cast<CNumberSink*>(user);
        const unsigned char* row = bgra + static_cast<ptrdiff_t>(height / 2) * stride;
        int number = width == 256 ? 0 : -1;
        for (int bit = 0; bit < 8 && number >= 0; ++bit) {
            const unsigned char green = row[(bit * 32 + 16) * 4 + 1];
            if (green > 192) {
                number |= 1 << bit;
            } else if (green > 64) {
                number = -1;
            }
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_shown.push_back(Shown{number, Clock::now()});
    }

    std::mutex m_mutex;
    std::vector<Shown> m_shown;
};

struct SeekCase {
    const char* name;
    int shownBefore; // the picture shown when the seek is asked
    double seconds;  // asked as a player does: over the file's total time
    int landing;     // the key frame at or before
};

void PrintTo(const SeekCase& c, std::ostream* out) { *out << c.name; }

class VxPlayFileSeekWhilePlaying : public ::testing::TestWithParam<SeekCase> {};

// A seek at the file's own pace, either way, by more or less than the
// clock's jump limit: the landing key frame is the next picture after those
// of the old position, the pictures go on from it one by one, at their pace
// from it, neither waiting out the stream time jumped over nor rushing
// through it.
TEST_P(VxPlayFileSeekWhilePlaying, GoesOnFromTheLandingPictureAtItsPace)
{
    using Ms = std::chrono::duration<double, std::milli>;
    const SeekCase& c = GetParam();
    constexpr int kAfter = 40; // 1.6 s of pictures from the landing one
    CPort port;
    CNumberSink sink;
    ASSERT_EQ(PLAY_OpenFile(port.get(), numberedClip().c_str()), 1);
    const int total = PLAY_GetFileTotalTime(port.get());
    ASSERT_EQ(total, 9);
    ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
    ASSERT_TRUE(sink.waitFor(c.shownBefore));
    const size_t mark = sink.shown().size();
    const auto asked = CNumberSink::Clock::now();
    ASSERT_EQ(PLAY_SetPlayPos(port.get(), static_cast<float>(c.seconds / total)), 1);
    ASSERT_TRUE(sink.waitFor(c.landing + kAfter, mark));
    ASSERT_EQ(PLAY_Stop(port.get()), 1);

    const std::vector<CNumberSink::Shown> shown = sink.shown();
    const int lastOld = shown[mark - 1].number;
    std::vector<int> after;
    for (size_t i = mark; i < shown.size(); ++i) {
        after.push_back(shown[i].number);
    }
    const auto landed = std::find(after.begin(), after.end(), c.landing);
    ASSERT_NE(landed, after.end());
    // Before the landing picture only the old position's next ones, which
    // were due before the seek was made.
    for (auto it = after.begin(); it != landed; ++it) {
        EXPECT_EQ(*it, lastOld + 1 + (it - after.begin())) << ::testing::PrintToString(after);
    }
    std::vector<int> expected(kAfter + 1);
    std::iota(expected.begin(), expected.end(), c.landing);
    const std::vector<int> fromLanding(landed, landed + std::min<ptrdiff_t>(kAfter + 1, after.end() - landed));
    EXPECT_EQ(fromLanding, expected) << ::testing::PrintToString(after);

    const size_t first = mark + static_cast<size_t>(landed - after.begin());
    ASSERT_LT(first + kAfter, shown.size());
    // The clock is the landing picture's: the later ones are never early (a
    // loaded machine only makes them late).
    const double span = Ms(shown[first + kAfter].at - shown[first].at).count();
    EXPECT_GT(span, 0.5 * kAfter * 40.0) << "pictures rushed through";
    if (c.landing > lastOld) {
        const double waited = Ms(shown[first].at - asked).count();
        const double jumped = (c.landing - lastOld) * 40.0;
        EXPECT_LT(waited, 0.5 * jumped) << "the landing picture waited out the time jumped over";
    }
}

const SeekCase seekCases[] = {
    {"ForwardPastTheJumpLimit", 37, 7.0, 175},
    {"ForwardWithinTheJumpLimit", 95, 6.0, 150},
    {"ForwardBetweenKeyFrames", 37, 6.5, 150},
    {"BackWithinTheJumpLimit", 112, 1.0, 25},
    {"BackBetweenKeyFrames", 150, 5.5, 125},
};

INSTANTIATE_TEST_SUITE_P(Seeks, VxPlayFileSeekWhilePlaying, ::testing::ValuesIn(seekCases),
                         [](const ::testing::TestParamInfo<SeekCase>& info) { return info.param.name; });

TEST(VxPlayFileOpen, RefusesWhatIsNoRecording)
{
    Orvik::Test::CTempDir dir("vxplay-badfile");
    Orvik::Test::writeFile(dir.path("empty.mp4"), "");
    Orvik::Test::writeFile(dir.path("text.mp4"), "not a recording at all");
    Orvik::Test::writeFile(dir.path("broken.vxav"), "VXAV and then nothing whole");
    const std::string mp4 = Orvik::Test::readFile(mp4Clip());
    Orvik::Test::writeFile(dir.path("cut.mp4"), mp4.substr(0, mp4.size() / 50));
    CPort port;
    for (const char* name : {"missing.mp4", "empty.mp4", "text.mp4", "broken.vxav", "cut.mp4"}) {
        EXPECT_EQ(PLAY_OpenFile(port.get(), dir.path(name).c_str()), 0) << name;
        EXPECT_EQ(PLAY_GetLastError(port.get()), PLAY_ERR_FILE) << name;
    }
    EXPECT_EQ(PLAY_OpenFile(port.get(), nullptr), 0);
    EXPECT_EQ(PLAY_CloseFile(port.get()), 0);
    EXPECT_EQ(PLAY_GetFileTotalTime(port.get()), 0);
    EXPECT_EQ(PLAY_GetPlayPos(port.get()), -1.0f);
    // A file port takes no pushed input.
    ASSERT_EQ(PLAY_OpenFile(port.get(), mp4Clip().c_str()), 1);
    const uint8_t byte = 0;
    EXPECT_EQ(PLAY_InputData(port.get(), &byte, 1), 0);
    EXPECT_EQ(PLAY_SetPlayPos(port.get(), 1.5f), 0);
    EXPECT_EQ(PLAY_CloseFile(port.get()), 1);
}

} // namespace
} // namespace Test
} // namespace VxPlay
} // namespace Orvik
