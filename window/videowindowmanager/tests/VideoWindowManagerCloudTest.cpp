// Cloud playback and download through the window manager from python's
// http.server, which serves a playlist with the private key-point tags and
// VXAV slices of an ffmpeg clip; ffprobe reads the downloaded MP4.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "platform/vxplay/tests/VxPlayTestSupport.h"
#include "player/player/tests/HlsTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "window/videowindowmanager/tests/ManagerTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using Orvik::Window::Test::CListener;
using Orvik::Window::Test::Page;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

bool until(const std::function<bool()>& condition) { return Orvik::Window::Test::until(condition, 120000); }

// Two slices of 2 s of plain VXAV frames and a playlist with a key point
// per second; the bytes of both slices.
std::string makeRecording(const std::string& folder)
{
    const std::string clip = Orvik::StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -bf 0 -g 25 -sc_threshold 0 -pix_fmt yuv420p "
        "-f h264",
        "h264");
    const Orvik::VxPlay::Test::Codec& codec = Orvik::VxPlay::Test::h264NoBCodec();
    const std::vector<Orvik::VxPlay::Test::Unit> units = Orvik::VxPlay::Test::accessUnits(clip, codec.id);
    EXPECT_EQ(units.size(), 100u);
    Orvik::StreamSvr::CVxavFrameBuilder builder = Orvik::VxPlay::Test::builderFor(codec, 320, 240);
    std::string playlist;
    std::string slice;
    std::string joined;
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string name = i < 50 ? "v0.vx" : "v1.vx";
        if (i % 25 == 0) {
            char tag[96];
            std::snprintf(tag, sizeof tag, "#EXT-X-%s:%.1f %zu\n", units[i].type == 'I' ? "IF" : "PF", i / 25.0,
                          slice.size());
            if (i % 50 == 0) {
                playlist += "#EXTINF:2.0,\n" + name + "\n";
            }
            playlist += tag;
        }
        const Orvik::VxPlay::Test::Bytes frame = Orvik::VxPlay::Test::vxavFrame(
            builder, units[i], static_cast<uint32_t>(1000 + i), static_cast<uint16_t>(i * 40));
        slice.append(frame.begin(), frame.end());
        if (i % 50 == 49) {
            Orvik::Test::writeFile(folder + "/" + name, slice);
            joined += slice;
            slice.clear();
        }
    }
    Orvik::Test::writeFile(folder + "/cloud.m3u8", "#EXTM3U\n" + playlist + "#EXT-X-ENDLIST\n");
    return joined;
}

// The results the page heard for an index from a source, as codes.
std::vector<long> results(const CListener& listener, int index, const std::string& sourceAndType)
{
    std::vector<long> out;
    for (const CListener::Call& call : listener.calls("result")) {
        if (call.index == index && call.text == sourceAndType) {
            out.push_back(call.value);
        }
    }
    return out;
}

std::string heardResults(const CListener& listener)
{
    std::string text;
    for (const CListener::Call& call : listener.calls("result")) {
        text += std::to_string(call.index) + ":" + std::to_string(call.value) + ":" + call.text + " ";
    }
    return text;
}

bool has(const std::vector<long>& codes, long code)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Synchronous cloud playback on the selected cell: type-7 results, the
// first picture, the end; a playlist that is not there: state 4.
TEST(VideoWindowManagerCloud, PlaybackAndItsResults)
{
    Orvik::Test::CTempDir dir("manager-cloud");
    makeRecording(dir.root());
    Orvik::HLS::Test::CSliceServer server(dir.root());
    const std::string prefix = "127.0.0.1:" + std::to_string(server.port());
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    p.manager->SetWndNum(4);
    ASSERT_EQ(p.container->selectWindow(1), 0);
    ASSERT_EQ(p.manager->StartCloudPlayBack(server.url("cloud.m3u8").c_str(), prefix.c_str(), "", false), 1);
    EXPECT_EQ(p.container->streamState(1), 0);
    EXPECT_EQ(p.container->playMode(), 2);
    ASSERT_TRUE(until([&] { return listener.count("firstFrame") == 1; }));
    EXPECT_EQ(p.container->streamState(1), 1);
    // The transfer's start as a type-7 result of the play (source 0).
    EXPECT_TRUE(has(results(listener, 1, "0,7"), 1)) << heardResults(listener);

    // A missing playlist fails the playback: state 4.
    ASSERT_EQ(p.container->selectWindow(2), 0);
    const int answer = p.manager->StartCloudPlayBack(server.url("missing.m3u8").c_str(), prefix.c_str(), "", false);
    ASSERT_TRUE(until([&] { return p.container->streamState(2) == 4; }))
        << answer << " " << p.container->streamState(2);
    EXPECT_EQ(p.manager->StopAllVideo(), 0);
}

// A download with its id: progress as received bytes for the id, the start
// and the end as source 5, a raw file equal to the slices and an MP4 file
// that ffprobe reads.
TEST(VideoWindowManagerCloud, Downloads)
{
    Orvik::Test::CTempDir dir("manager-download");
    const std::string joined = makeRecording(dir.root());
    Orvik::HLS::Test::CSliceServer server(dir.root());
    const std::string prefix = "127.0.0.1:" + std::to_string(server.port());
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    const std::string url = server.url("cloud.m3u8");
    const std::string raw = dir.path("download.vx");
    ASSERT_EQ(p.manager->StartDownload(41, raw.c_str(), 0, url.c_str(), prefix.c_str(), "", false, 30), 1);
    ASSERT_TRUE(until([&] { return has(results(listener, 41, "5,7"), 2); })) << listener.count("result");
    EXPECT_TRUE(has(results(listener, 41, "5,7"), 1));
    EXPECT_EQ(p.manager->StopDownload(41, raw.c_str()), 1);
    long long received = 0;
    for (const CListener::Call& call : listener.calls("data")) {
        EXPECT_EQ(call.index, 41);
        received += call.value;
    }
    EXPECT_EQ(received, static_cast<long long>(joined.size()));
    EXPECT_TRUE(Orvik::Test::readFile(raw) == joined);

    const std::string mp4 = dir.path("download.mp4");
    ASSERT_EQ(p.manager->StartDownload(42, mp4.c_str(), 1, url.c_str(), prefix.c_str(), "", false, 30), 1);
    ASSERT_TRUE(until([&] { return has(results(listener, 42, "5,7"), 2); }));
    EXPECT_EQ(p.manager->StopDownload(42, mp4.c_str()), 1);
    const std::string probe = Orvik::Test::commandOutput(
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + mp4 + "' 2>&1");
    EXPECT_EQ(probe, "h264,320,240\n");
}

} // namespace
