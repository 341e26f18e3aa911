// File ports: an ffmpeg-made MP4 (H.264 with B frames, and AAC) and a private
// recording file built from the same frames play into a sink with ffmpeg's
// decode of every picture, give the file-time and file-index callbacks with
// the file's range, and file-end after the last picture; set position lands
// on the key frame at or before the asked time (ffprobe's key frames); bad
// files are refused.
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
