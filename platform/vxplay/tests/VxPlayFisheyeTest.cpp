// Fisheye: a fisheye clip made by ffmpeg's v360 gives the fisheye-info
// callback and query with its circle; enabled, the views after zoom and
// rotate commands match v360's own dewarp with the same angles.
#include <cmath>

#include "platform/vxplay/tests/VxPlayTestSupport.h"

namespace Orvik {
namespace VxPlay {
namespace Test {
namespace {

// Plays one synthetic lens clip through a port twice, first plain and then with dewarping on, and
// checks the second pass against reference views rendered by ffmpeg from the same clip. The first
// pass must come first, because enabling is refused until decoded pictures have revealed the
// circle. Circle data arrives through a callback into a mutex-guarded record and is then compared
// with the query's answer. The view commands are sent between the two passes, so they shape the
// whole second half of the sink's pictures.
constexpr int kSide = 480;
constexpr int kViewWidth = 320;
constexpr int kViewHeight = 240;

// The 0.5 offsets put the centre between the middle pixels, so the disc is symmetric in an
// even-sized plane. Luma 16 with chroma 128 is black in limited-range YUV. One second at 25 frames
// per second gives the 25 units the test requires.
std::string fisheyeClip()
{
    // A lens sees a disc: black around it.
    return StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=1280x640:rate=25 -t 1 -vf \"v360=input=e:output=fisheye:w=480:h=480,format=yuv420p,"
        "geq=lum='if(lte(hypot(X-W/2+0.5,Y-H/2+0.5),W/2),lum(X,Y),16)':cb='if(lte(hypot(X-W/2+0.5,Y-H/2+0.5),W/2),cb(X,Y),128)'"
        ":cr='if(lte(hypot(X-W/2+0.5,Y-H/2+0.5),W/2),cr(X,Y),128)'\" -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p",
        "h264");
}

struct Reported {
    std::mutex mutex;
    int calls = 0;
    long radius = 0, originX = 0, originY = 0, width = 0, height = 0;
    unsigned char flag = 0;
};

// Values are overwritten while calls accumulate, so a repeated report shows in the count even if
// the circle is unchanged.
void onFisheyeInfo(long, long, long radius, long originX, long originY, long width, long height, long, long,
                   unsigned char flag, void* user)
{
    auto* reported = static_cast<Reported*>(user);
    std::lock_guard<std::mutex> lock(reported->mutex);
    ++reported->calls;
    reported->radius = radius;
    reported->originX = originX;
    reported->originY = originY;
    reported->width = width;
    reported->height = height;
    reported->flag = flag;
}

// Commands go to the port in order and their effects add up; field and yaw go to ffmpeg as the
// expected end state. The list must not be empty, since the test reuses its first command after
// disabling.
struct EptzCase {
    const char* name;
    std::vector<PLAY_FISHEYE_EPTZ> commands;
    double field; // the horizontal field and turn they lead to, in degrees
    double yaw;
};

class VxPlayFisheye : public ::testing::TestWithParam<EptzCase> {};

TEST_P(VxPlayFisheye, ViewsMatchV360Dewarp)
{
    const EptzCase& c = GetParam();
    const Codec& codec = h264NoBCodec();
    const std::string clip = fisheyeClip();
    const std::vector<Unit> units = accessUnits(clip, codec.id);
    ASSERT_EQ(units.size(), 25u);
    const double pi = std::acos(-1.0);
    // Square pixels tie the two fields through their half-angle tangents, not through the angles
    // themselves: 90 degrees across gives 2 * atan(1 * 240 / 320), about 73.74 degrees down.
    const double verticalField = 2.0 * std::atan(std::tan(c.field * pi / 360.0) * kViewHeight / kViewWidth) * 180.0 / pi;
    std::ostringstream filter;
    filter << "v360=input=fisheye:output=flat:h_fov=" << c.field << ":v_fov=" << verticalField << ":yaw=" << c.yaw
           << ":w=" << kViewWidth << ":h=" << kViewHeight;
    const std::vector<Bytes> expected = ffmpegPictures(clip, filter.str(), kViewWidth, kViewHeight);
    ASSERT_EQ(expected.size(), units.size());

    CPort port;
    CSinkRecorder sink(kViewWidth, kViewHeight, true);
    Reported reported;
    ASSERT_EQ(PLAY_SetFisheyeInfoCallBack(port.get(), onFisheyeInfo, &reported), 1);
    ASSERT_EQ(PLAY_SetRealTimeParams(port.get(), 240, 0, 600000, 0), 1);
    ASSERT_EQ(PLAY_OpenStream(port.get(), nullptr, 0, 8 * 1024 * 1024), 1);
    ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
    PLAY_FISHEYE_INFO info{};
    EXPECT_EQ(PLAY_FisheyeGetInfo(port.get(), 0, &info), 0);
    EXPECT_EQ(PLAY_FisheyeEnable(port.get()), 0) << "no circle seen yet";

    std::mt19937 random(3);
    ASSERT_TRUE(feed(port.get(), wrap(codec, kSide, kSide, units).stream, random));
    ASSERT_TRUE(sink.waitFor(units.size()));
    {
        std::lock_guard<std::mutex> lock(reported.mutex);
        // One call for 25 pictures: an unchanged circle is not reported again.
        EXPECT_EQ(reported.calls, 1);
        EXPECT_EQ(reported.flag, 1);
        EXPECT_EQ(reported.width, kSide);
        EXPECT_EQ(reported.height, kSide);
        EXPECT_NEAR(reported.originX, kSide / 2, 2);
        EXPECT_NEAR(reported.originY, kSide / 2, 2);
        EXPECT_NEAR(reported.radius, kSide / 2, 3);
    }
    ASSERT_EQ(PLAY_FisheyeGetInfo(port.get(), 0, &info), 1);
    EXPECT_EQ(info.nRadius, reported.radius);
    EXPECT_EQ(info.nOriginX, reported.originX);

    ASSERT_EQ(PLAY_FisheyeEnable(port.get()), 1);
    for (const PLAY_FISHEYE_EPTZ& command : c.commands) {
        ASSERT_EQ(PLAY_FisheyeEptzUpdate(port.get(), &command, 0), 1);
    }
    // A refused command must also leave the view alone, as the comparison below still expects the
    // angles set before it.
    const PLAY_FISHEYE_EPTZ unknown{7, 0, 1};
    EXPECT_EQ(PLAY_FisheyeEptzUpdate(port.get(), &unknown, 0), 0);
    ASSERT_TRUE(feed(port.get(), wrap(codec, kSide, kSide, units, {}, units.size()).stream, random));
    // The sink's count runs on from the first pass, so 50 pictures are awaited and picture 25 + i
    // pairs with reference i.
    ASSERT_TRUE(sink.waitFor(2 * units.size()));
    const std::vector<Bytes> pictures = sink.pictures();
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_GE(psnr(pictures[units.size() + i], expected[i]), 25.0) << "picture " << i;
    }

    // Disabled: the pictures again.
    ASSERT_EQ(PLAY_FisheyeDisable(port.get()), 1);
    EXPECT_EQ(PLAY_FisheyeEptzUpdate(port.get(), &c.commands[0], 0), 0);
}

// Zoom starts from 90 degrees and moves 5 per step: 4 steps in give 70, 2 out give 100. Turns are
// in 1/64 degree, so 30 * 64 is a yaw of 30, and negative values turn left.
INSTANTIATE_TEST_SUITE_P(Commands, VxPlayFisheye,
                         ::testing::Values(EptzCase{"centre", {{PLAY_EPTZ_ROTATE, 0, 0}}, 90.0, 0.0},
                                           EptzCase{"zoomInRight", {{1, 0, 4}, {13, 0, 30 * 64}}, 70.0, 30.0},
                                           EptzCase{"zoomOutLeft", {{2, 0, 2}, {13, 0, -45 * 64}}, 100.0, -45.0}),
                         [](const ::testing::TestParamInfo<EptzCase>& info) { return info.param.name; });

} // namespace
} // namespace Test
} // namespace VxPlay
} // namespace Orvik
