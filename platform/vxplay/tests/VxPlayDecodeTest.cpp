// Live ports decoding ffmpeg-made clips fed as VXAV in random pieces: the
// sink's pictures against ffmpeg's decode at the video's size, scaled, zoomed
// and panned; the decode-info records and the stream-data blocks; skipping
// when behind and waiting for a key frame after a lost frame.
#include <ctime>
#include <map>

#include "platform/vxplay/tests/VxPlayTestSupport.h"

namespace Orvik {
namespace VxPlay {
namespace Test {
namespace {

struct DecodeCase {
    Codec codec;
    int width;
    int height;
};

std::string caseName(const ::testing::TestParamInfo<DecodeCase>& info)
{
    return std::string(info.param.codec.name) + "_" + std::to_string(info.param.height) + "p";
}

const DecodeCase decodeCases[] = {
    {h264Codec(), 640, 360},
    {h264Codec(), 1920, 1080},
    // Four slices a picture, in one frame each.
    {{"h264slices", "-c:v libx264 -bf 0 -g 25 -x264-params slices=4 -pix_fmt yuv420p", "h264", AV_CODEC_ID_H264,
      StreamSvr::vxavVideoH264},
     640, 360},
    {{"h265", "-c:v libx265 -g 25 -x265-params log-level=error", "hevc", AV_CODEC_ID_HEVC,
      StreamSvr::vxavVideoH265},
     640, 360},
    {{"mpeg4", "-c:v mpeg4 -q:v 3 -g 25 -f m4v", "m4v", AV_CODEC_ID_MPEG4, StreamSvr::vxavVideoMpeg4}, 640, 360},
    {{"mjpeg", "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p", "mjpeg", AV_CODEC_ID_MJPEG, StreamSvr::vxavVideoMjpeg}, 640,
     360},
    {{"mpeg2", "-c:v mpeg2video -q:v 3 -g 25", "m2v", AV_CODEC_ID_MPEG2VIDEO, StreamSvr::vxavVideoMpeg2}, 640, 360},
};

struct Collected {
    std::mutex mutex;
    std::vector<PLAY_FRAME_INFO> infos;
    Bytes streamData;
};

void onDecode(long, long, PLAY_FRAME_INFO* info, void* user)
{
    auto* collected = static_cast<Collected*>(user);
    std::lock_guard<std::mutex> lock(collected->mutex);
    collected->infos.push_back(*info);
}

void onStreamData(long, const unsigned char* data, long length, long, long, void* user)
{
    auto* collected = static_cast<Collected*>(user);
    std::lock_guard<std::mutex> lock(collected->mutex);
    collected->streamData.insert(collected->streamData.end(), data, data + length);
}

// A live port on the sink, playing; no frame falls behind while a test feeds
// faster than the clip's time.
void startLive(long port, PLAY_HWND sink, Collected* collected, int lagLimitMs = 600000)
{
    ASSERT_EQ(PLAY_SetRealTimeParams(port, 240, 0, lagLimitMs, 0), 1);
    ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 8 * 1024 * 1024), 1);
    ASSERT_EQ(PLAY_SetStreamMode(port, PLAY_STREAM_LIVE), 1);
    if (collected != nullptr) {
        ASSERT_EQ(PLAY_SetDecodeCallBack(port, onDecode, collected), 1);
        ASSERT_EQ(PLAY_SetStreamDataCallBack(port, onStreamData, collected), 1);
    }
    ASSERT_EQ(PLAY_Play(port, sink), 1);
}

class VxPlayDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(VxPlayDecode, PicturesEqualFfmpegDecode)
{
    const DecodeCase& c = GetParam();
    const std::string clip = makeClip(c.codec, c.width, c.height, 2);
    const std::vector<Unit> units = accessUnits(clip, c.codec.id);
    const std::vector<std::string> expected = ffmpegMd5s(clip);
    ASSERT_GE(units.size(), 50u);
    ASSERT_EQ(expected.size(), units.size());
    const Bytes input = clipTwice(c.codec, c.width, c.height, units);

    // Outlives the port, whose thread writes into it until it stops.
    Collected collected;
    CPort port;
    CSinkRecorder sink(0, 0, false);
    startLive(port.get(), sink.handle(), &collected);
    std::mt19937 random(static_cast<unsigned>(c.height) * 31 + c.codec.code);
    ASSERT_TRUE(feed(port.get(), input, random));
    ASSERT_TRUE(sink.waitFor(units.size()));

    std::vector<std::string> md5s = sink.md5s();
    md5s.resize(units.size());
    EXPECT_EQ(md5s, expected);

    ASSERT_TRUE(Orvik::Test::eventually([&] {
        std::lock_guard<std::mutex> lock(collected.mutex);
        return collected.streamData.size() >= input.size();
    }));
    std::lock_guard<std::mutex> lock(collected.mutex);
    EXPECT_EQ(collected.streamData, input);
    ASSERT_GE(collected.infos.size(), units.size());
    std::map<uint32_t, int> seen;
    for (size_t i = 0; i < units.size(); ++i) {
        const PLAY_FRAME_INFO& info = collected.infos[i];
        const uint32_t index = info.nSequence - 1000;
        ++seen[info.nSequence];
        ASSERT_LT(index, units.size());
        EXPECT_EQ(info.nType, PLAY_FRAME_VIDEO);
        EXPECT_EQ(info.nStamp, static_cast<int32_t>(index * 40));
        EXPECT_EQ(info.nWidth, c.width);
        EXPECT_EQ(info.nHeight, c.height);
        EXPECT_EQ(info.nCodec, c.codec.code);
        EXPECT_EQ(info.nFrameRate, 25);
        EXPECT_EQ(info.nKeyFrame, units[index].type == 'I' ? 1 : 0);
        const time_t when = kClipTime + index * 40 / 1000;
        struct tm local = {};
        localtime_r(&when, &local);
        const uint16_t fields[8] = {info.wYear, info.wMonth, info.wDayOfWeek, info.wDay,
                                    info.wHour, info.wMinute, info.wSecond,   info.wMilliseconds};
        const uint16_t wanted[8] = {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                                    static_cast<uint16_t>(local.tm_wday),        static_cast<uint16_t>(local.tm_mday),
                                    static_cast<uint16_t>(local.tm_hour),        static_cast<uint16_t>(local.tm_min),
                                    static_cast<uint16_t>(local.tm_sec),         0};
        EXPECT_TRUE(std::equal(fields, fields + 8, wanted)) << "frame " << index;
    }
    EXPECT_EQ(seen.size(), units.size()) << "every frame once";
}

INSTANTIATE_TEST_SUITE_P(Clips, VxPlayDecode, ::testing::ValuesIn(decodeCases), caseName);

// Sink sizes and views against ffmpeg's scale, crop and pad of the same clip.
TEST(VxPlayView, ScaledZoomedAndPannedViews)
{
    const struct {
        int width;
        int height;
        float scale;
        float tx;
        float ty;
        const char* filter;
        double minPsnr;
    } cases[] = {
        {320, 180, 1.0f, 0.0f, 0.0f, "scale=320:180", 40.0},
        {1280, 720, 1.0f, 0.0f, 0.0f, "scale=1280:720", 40.0},
        {400, 400, 1.0f, 0.0f, 0.0f, "scale=400:400", 40.0},
        // Picture x from -1.5 to 2.5: the view shows columns 80 to 400, rows 90 to 270.
        {640, 360, 2.0f, 0.5f, 0.0f, "crop=320:180:80:90,scale=640:360", 35.0},
        // The bottom right corner, y up: the picture spans -7..1 across and -1..7 up.
        {640, 360, 4.0f, -3.0f, 3.0f, "crop=160:90:480:270,scale=640:360", 35.0},
        // Zoomed out and moved right and up: black around it.
        {640, 360, 0.5f, 0.25f, 0.25f, "scale=320:180,pad=640:360:240:45:black", 35.0},
    };
    const Codec& codec = h264Codec();
    const std::string clip = makeClip(codec, 640, 360, 2);
    const std::vector<Unit> units = accessUnits(clip, codec.id);
    const Bytes input = clipTwice(codec, 640, 360, units);
    std::mt19937 random(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const std::vector<Bytes> expected = ffmpegPictures(clip, c.filter, c.width, c.height);
        ASSERT_EQ(expected.size(), units.size());
        CPort port;
        CSinkRecorder sink(c.width, c.height, true);
        ASSERT_EQ(PLAY_Scale(port.get(), c.scale, 0), 1);
        ASSERT_EQ(PLAY_Translate(port.get(), c.tx, c.ty, 0), 1);
        EXPECT_FLOAT_EQ(PLAY_GetScale(port.get(), 0), c.scale);
        EXPECT_FLOAT_EQ(PLAY_GetTranslateX(port.get(), 0), c.tx);
        EXPECT_FLOAT_EQ(PLAY_GetTranslateY(port.get(), 0), c.ty);
        startLive(port.get(), sink.handle(), nullptr);
        ASSERT_TRUE(feed(port.get(), input, random));
        ASSERT_TRUE(sink.waitFor(units.size()));
        const std::vector<Bytes> pictures = sink.pictures();
        double worst = 100.0;
        for (size_t i = 0; i < units.size(); ++i) {
            worst = std::min(worst, psnr(pictures[i], expected[i]));
        }
        EXPECT_GE(worst, c.minPsnr);
        RecordProperty(std::string("psnr ") + c.filter, std::to_string(worst));
    }
}

// The view's own arithmetic: scale about the centre, translate in view
// units, identity back to the whole picture.
TEST(VxPlayView, ScaleTranslateAndIdentity)
{
    CPort port;
    EXPECT_FLOAT_EQ(PLAY_GetScale(port.get(), 0), 1.0f);
    ASSERT_EQ(PLAY_Translate(port.get(), 0.25f, -0.5f, 0), 1);
    ASSERT_EQ(PLAY_Scale(port.get(), 2.0f, 0), 1);
    EXPECT_FLOAT_EQ(PLAY_GetScale(port.get(), 0), 2.0f);
    EXPECT_FLOAT_EQ(PLAY_GetTranslateX(port.get(), 0), 0.5f);
    EXPECT_FLOAT_EQ(PLAY_GetTranslateY(port.get(), 0), -1.0f);
    EXPECT_EQ(PLAY_Scale(port.get(), 0.0f, 0), 0);
    EXPECT_EQ(PLAY_GetLastError(port.get()), PLAY_ERR_PARAMETER);
    ASSERT_EQ(PLAY_SetIdentity(port.get(), 0), 1);
    EXPECT_FLOAT_EQ(PLAY_GetScale(port.get(), 0), 1.0f);
    EXPECT_FLOAT_EQ(PLAY_GetTranslateX(port.get(), 0), 0.0f);
    EXPECT_FLOAT_EQ(PLAY_GetTranslateY(port.get(), 0), 0.0f);
    EXPECT_FLOAT_EQ(PLAY_GetScale(PLAY_MAX_PORTS, 0), -1.0f);
}

// Frames that fall behind their arrival are skipped up to the next key
// frame, and frames behind a lost one are never shown: only the pictures
// listed, equal to ffmpeg's.
TEST(VxPlayLive, SkipsToKeyFrameWhenBehindOrAfterALostFrame)
{
    const Codec& codec = h264NoBCodec();
    const std::string clip = makeClip(codec, 640, 360, 2);
    const std::vector<Unit> units = accessUnits(clip, codec.id);
    const std::vector<std::string> decoded = ffmpegMd5s(clip);
    ASSERT_EQ(units.size(), 50u);
    ASSERT_EQ(units[25].type, 'I');
    std::vector<std::string> afterGap(decoded.begin(), decoded.begin() + 5);
    afterGap.insert(afterGap.end(), decoded.begin() + 25, decoded.end());
    std::mt19937 random(11);

    {
        SCOPED_TRACE("lost frame 5");
        CPort port;
        CSinkRecorder sink(0, 0, false);
        startLive(port.get(), sink.handle(), nullptr);
        ASSERT_TRUE(feed(port.get(), wrap(codec, 640, 360, units, {5}).stream, random));
        ASSERT_TRUE(sink.waitFor(afterGap.size()));
        EXPECT_EQ(sink.md5s(), afterGap);
    }
    {
        SCOPED_TRACE("behind");
        CPort port;
        CSinkRecorder sink(0, 0, false);
        const int lagLimitMs = 200;
        startLive(port.get(), sink.handle(), nullptr, lagLimitMs);
        // Held while paused, the frames fall behind their arrival.
        ASSERT_EQ(PLAY_Pause(port.get(), 1), 1);
        const auto fed = std::chrono::steady_clock::now();
        ASSERT_TRUE(feed(port.get(), wrap(codec, 640, 360, units).stream, random));
        ASSERT_TRUE(Orvik::Test::eventually(
            [&] { return std::chrono::steady_clock::now() - fed > std::chrono::milliseconds(2 * lagLimitMs); }));
        EXPECT_EQ(sink.count(), 0u);
        ASSERT_EQ(PLAY_Pause(port.get(), 0), 1);
        // A fresh key frame behind them marks the end.
        ASSERT_TRUE(feed(port.get(), closingKeyFrame(codec, 640, 360, units), random));
        ASSERT_TRUE(sink.waitFor(3));
        const std::vector<std::string> keys = {decoded[0], decoded[25], decoded[0]};
        EXPECT_EQ(sink.md5s(), keys);
    }
}

} // namespace
} // namespace Test
} // namespace VxPlay
} // namespace Orvik
