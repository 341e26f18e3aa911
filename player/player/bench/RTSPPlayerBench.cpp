// Live players on the rig's GStreamer server (one server process) beside as
// many ffmpeg clients of the same mount (`ffmpeg -threads 1 -rtsp_transport
// tcp -i URL -f null -`: one decoder thread each, as a port has, and no
// picture conversion, as a port without window does), each client playing
// the clip from its start to the server's goodbye at its end. Counters: the
// CPU seconds of all our players (this process) and of all the ffmpeg
// processes, their ratio (cpu_ratio, ours over ffmpeg's), and the play
// times each player reported (one per decoded second of the 6 s clip).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/Infra3/StreamLogPrinter.h"
#include "base/Mobile/LogManager.h"
#include "player/player/RTSPRTPlayer.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "window/videowindowmanager/Camera.h"
#include "window/videowindowmanager/IVideoAdapter.h"

using namespace Orvik;
using Orvik::Player::RTSPRTPlayer;

namespace {

// Counts the players that play and those whose stream ended (code 1, the
// server's goodbye).
class CCountingAdapter : public IVideoAdapter {
public:
    void* getWinIndexView(int) override { return nullptr; }
    void notifyPlay(int) override {}
    void notifyStop(int) override {}
    void onPlayerResult(int, int code, int, int) override
    {
        if (code == 4) {
            ++playing;
        } else if (code == 1) {
            ++ended;
        }
    }
    void onResolutionChanged(int, int, int, bool) override {}
    void onFrameLost(int) override {}
    void onStreamPlayed(int) override {}
    void onRecordStop(int, int) override {}
    void onStreamStartRequest(int) override {}
    void onReceiveData(int, int) override {}
    void onPlayFinished(int) override {}
    void onFileTime(int, long, long) override {}
    void onPlayerTime(int, long, bool) override { ++times; }
    void onNetworkDisconnected(int) override {}
    void onBadFile(int) override {}

    std::atomic<int> playing{0};
    std::atomic<int> ended{0};
    // A play time a decoded second: the ports decode the whole clip.
    std::atomic<int> times{0};
};

double cpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

StreamSvr::Rig::CRtspServer* server()
{
    static std::unique_ptr<StreamSvr::Rig::CRtspServer> instance = [] {
        StreamSvr::Rig::ServerOptions options;
        options.clip = StreamSvr::Rig::clip(
            "-f lavfi -i testsrc2=size=640x360:rate=25 -t 6 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p", "mp4");
        options.audio = "none";
        options.transports = "tcp";
        std::unique_ptr<StreamSvr::Rig::CRtspServer> made(new StreamSvr::Rig::CRtspServer(options));
        return made->start() ? std::move(made) : nullptr;
    }();
    return instance.get();
}

// The players' CPU seconds from their plays to the last goodbye; -1 when a
// stream did not end in time.
double playersCpu(int count, const std::string& url, double& timesPerPlayer)
{
    CCountingAdapter adapter;
    std::vector<std::unique_ptr<RTSPRTPlayer>> players;
    for (int i = 0; i < count; ++i) {
        players.emplace_back(new RTSPRTPlayer());
        auto* camera = new CRTSPCamera();
        camera->url = url;
        players.back()->setCamera(camera);
        players.back()->setIndex(i);
        players.back()->setListener(&adapter);
        players.back()->attachWindow(nullptr);
    }
    const double before = processCpu();
    for (auto& player : players) {
        // As the play task does.
        if (player->play() == 1) {
            player->setState(Player::playStatePlaying);
        }
    }
    const bool ended = Test::eventually([&] { return adapter.ended.load() == count; }, 300000);
    const double used = processCpu() - before;
    timesPerPlayer = static_cast<double>(adapter.times.load()) / count;
    for (auto& player : players) {
        player->stop();
        player->detachWindow();
    }
    return ended && adapter.playing.load() == count ? used : -1.0;
}

// The ffmpeg clients' CPU seconds.
double ffmpegCpu(int count, const std::string& url)
{
    Test::CTempDir dir;
    std::vector<std::unique_ptr<StreamSvr::Rig::CChildProcess>> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(new StreamSvr::Rig::CChildProcess(
            {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-rtsp_transport", "tcp", "-i", url, "-f",
             "null", "-"},
            dir.path("out" + std::to_string(i)), dir.path("err" + std::to_string(i))));
    }
    double used = 0.0;
    for (auto& client : clients) {
        rusage usage{};
        if (client->wait(&usage) != 0) {
            return -1.0;
        }
        used += cpuSeconds(usage);
    }
    return used;
}

void livePlayersAgainstFfmpeg(benchmark::State& state)
{
    // Nothing but the results on standard output.
    Mobile::setLogLevel(Mobile::logInfo, "");
    CStreamLogPrinter::instance()->setConsoleOutput(false);
    StreamSvr::Rig::CRtspServer* rtsp = server();
    if (rtsp == nullptr) {
        state.SkipWithError("no RTSP server (is GStreamer installed?)");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    double ours = 0.0;
    double theirs = 0.0;
    double times = 0.0;
    for (auto _ : state) {
        double timesPerPlayer = 0.0;
        const double players = playersCpu(count, rtsp->url(), timesPerPlayer);
        times += timesPerPlayer;
        const double clients = ffmpegCpu(count, rtsp->url());
        if (players < 0.0 || clients < 0.0) {
            state.SkipWithError("a stream did not play to its end");
            return;
        }
        ours += players;
        theirs += clients;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ours_cpu_s"] = ours / runs;
    state.counters["ffmpeg_cpu_s"] = theirs / runs;
    state.counters["cpu_ratio"] = theirs > 0.0 ? ours / theirs : 0.0;
    state.counters["clients"] = count;
    state.counters["play_times_per_player"] = times / runs;
}
BENCHMARK(livePlayersAgainstFfmpeg)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
