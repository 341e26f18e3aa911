// CPU of playing recordings back: 16, 64 and 256 sessions over interleaved
// TCP on 127.0.0.1, each on a recording of its own (the same 720p H.264
// clip at 4 Mbit/s under as many names), played at their own pace from the
// start, by our server sessions on the test host (file URLs of .vav
// recordings made from the clip) and by a GStreamer RTSP server serving the
// clip as MP4, a mount per name and a media per session (filesrc ! qtdemux
// ! rtph264pay). The names are hard links of one file where the file
// system allows. The readers are the same for both: a child process of
// this program (run again with --clients) that opens every session, then
// reads all that comes for a fixed time and counts the bytes; its CPU is in
// neither figure. Our CPU is this process's (the reactor, asked for 4 threads, has one per processor and its receive handlers besides; the
// test host's reading of the recordings counts too), GStreamer's that of
// its server process.
//
// Counters: those of FanoutBench.h (CPU per delivered GB, clients per
// core, the rate per session and ours over GStreamer's).
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "base/bench/LogOnStderr.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/bench/FanoutBench.h"
#include "streamapp/testhost/MediaStreams.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using namespace Orvik::RtspBench;
using StreamApp::ServerTest::CServedHost;
using StreamApp::ServerTest::CServerConfig;
using StreamApp::ServerTest::CTestRtspServer;

namespace {

const int playSeconds = 10;

// 40 s: the last session to join still plays when the readers stop. Noise
// keeps the coded rate at the target.
std::string clipPath()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=1280x720:rate=25 -t 40 -vf noise=alls=10:allf=t "
                                "-c:v libx264 -preset veryfast -b:v 4M -minrate 4M -maxrate 4M -bufsize 4M -g 25 -bf 0 "
                                "-pix_fmt yuv420p",
        "mp4");
}

// The clip as a .vav recording, made once.
const std::string& recordingPath()
{
    static Test::CTempDir dir("playbackbench");
    static const std::string path = [] {
        std::string made = dir.path("clip.vav");
        // 2024-01-01 00:00:00 UTC.
        return TestHost::writeClipRecording(clipPath(), made, 1704067200, false) ? made : std::string();
    }();
    return path;
}

// The file under another name, a hard link where the file system allows.
bool linkAs(const std::string& file, const std::string& name)
{
    std::error_code failed;
    std::filesystem::create_hard_link(file, name, failed);
    if (failed) {
        failed.clear();
        std::filesystem::copy_file(file, name, failed);
    }
    return !failed;
}

void BM_GStreamerMp4(benchmark::State& state)
{
    int count = static_cast<int>(state.range(0));
    Test::CTempDir dir("playbackclips");
    std::map<std::string, std::string> mounts;
    for (int i = 1; i <= count; ++i) {
        std::string name = dir.path("rec" + std::to_string(i) + ".mp4");
        if (!linkAs(clipPath(), name)) {
            state.SkipWithError("cannot name the clips");
            return;
        }
        mounts["/rec" + std::to_string(i)]
            = "( filesrc location=" + name + " ! qtdemux ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
    }
    CLaunchServer server(mounts, false);
    if (!server.start()) {
        state.SkipWithError(("no GStreamer server of the clips: " + server.errors()).c_str());
        return;
    }
    pid_t pid = server.pid();
    measureFanout(state, gstreamer, server.port(), server.url("/rec{i}"), [pid] { return cpuOfProcess(pid); });
}

void BM_OursVod(benchmark::State& state)
{
    static const int reactor = NetFramework::InitNetFramework(4, 0);
    (void)reactor;
    int count = static_cast<int>(state.range(0));
    if (recordingPath().empty()) {
        state.SkipWithError("no recording of the clip (are ffmpeg with libx264 installed?)");
        return;
    }
    CServedHost host(idleInputClip(), false);
    std::filesystem::create_directories(host.root.path("records"));
    for (int i = 1; i <= count; ++i) {
        if (!linkAs(recordingPath(), host.root.path("records/rec" + std::to_string(i) + ".vav"))) {
            state.SkipWithError("cannot name the recordings");
            return;
        }
    }
    CServerConfig config;
    // Every reader's session at once, however many.
    config.config.maxConns = -1;
    config.apply();
    CTestRtspServer server;
    measureFanout(state, ours, server.port(), server.url("rec{i}.vav"), [] { return cpuOfSelf(); });
}

// GStreamer first: ours reads its figures.
BENCHMARK(BM_GStreamerMp4)->Apply(fanoutArguments);
BENCHMARK(BM_OursVod)->Apply(fanoutArguments);

} // namespace

int main(int argc, char** argv) { return fanoutMain(argc, argv, playSeconds); }
