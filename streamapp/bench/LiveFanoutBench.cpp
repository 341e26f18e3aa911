// CPU of fanning one live source out: a 1080p H.264 clip at 8 Mbit/s,
// replayed in real time by the test host as one live channel, to 16, 64 and
// 256 sessions over interleaved TCP on 127.0.0.1, from our server sessions
// and from the rig's GStreamer RTSP server serving the same clip as one
// shared media. The readers are the same for both: a child process of this
// program (run again with --clients) that opens every session, then reads
// all that comes for a fixed time and counts the bytes; its CPU is in
// neither figure. The figures are those of that time, when every session
// plays: the joins before it (each asks our live source for a key frame,
// which goes to every session) are not fan-out. Our CPU is this process's
// (the reactor has 4 threads; the clip's replay counts too), GStreamer's
// that of its server process.
//
// Counters: server CPU seconds per delivered GB, delivered MB/s and Mbit/s
// per session (about 8 when a server keeps up with the source), and for ours
// the ratio to GStreamer at the same session count (its runs are registered
// first): cpu_per_GB_x, goal <= 0.5.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/Infra3/Print.h"
#include "base/bench/LogOnStderr.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/bench/RtspBenchClients.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using namespace Orvik::RtspBench;
using StreamApp::ServerTest::CServedHost;
using StreamApp::ServerTest::CServerConfig;
using StreamApp::ServerTest::CTestRtspServer;
using StreamSvr::Rig::CChildProcess;

namespace {

const int playSeconds = 10;

// Noise keeps the coded rate at the target: a plain test pattern would code
// to a fraction of it.
std::string clipPath()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 60 -vf noise=alls=10:allf=t "
                                "-c:v libx264 -preset veryfast -b:v 8M -minrate 8M -maxrate 8M -bufsize 8M -g 25 -bf 0 "
                                "-pix_fmt yuv420p",
        "mp4");
}

enum Server { gstreamer = 0, ours = 1 };

// GStreamer's CPU seconds per delivered GB by session count.
std::map<int, double> gstCpuPerGb;

// Runs the readers against the server and fills the counters; cpu reads
// the server's CPU seconds so far.
template <typename CpuProc>
void measure(benchmark::State& state, Server server, int port, const std::string& url, CpuProc cpu)
{
    int count = static_cast<int>(state.range(0));
    Test::CTempDir dir("livefanoutbench");
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double bytes = 0;
    for (auto _ : state) {
        CChildProcess readers({ selfPath(), "--clients", std::to_string(port), url, std::to_string(count) },
            dir.path("readers.out"), dir.path("readers.err"));
        // The figures count from the moment every session plays.
        bool playing = Test::eventually(
            [&] { return Test::readFile(dir.path("readers.out")).find("playing") != std::string::npos || !readers.running(); },
            600000);
        double before = cpu();
        auto start = std::chrono::steady_clock::now();
        int exit = readers.wait();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double used = cpu() - before;
        std::istringstream output(Test::readFile(dir.path("readers.out")));
        std::string mark;
        double received = 0;
        int opened = 0;
        output >> mark >> received >> opened;
        if (!playing || exit != 0 || mark != "playing" || opened != count || received <= 0) {
            state.SkipWithError(("only " + std::to_string(opened) + " of the sessions played").c_str());
            return;
        }
        state.SetIterationTime(wall);
        cpuSeconds += used;
        wallSeconds += wall;
        bytes += received;
    }
    double cpuPerGb = cpuSeconds / (bytes / 1e9);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_s_per_GB"] = cpuPerGb;
    state.counters["delivered_MBps"] = bytes / 1e6 / wallSeconds;
    state.counters["Mbps_per_session"] = bytes * 8 / 1e6 / wallSeconds / count;
    if (server == gstreamer) {
        gstCpuPerGb[count] = cpuPerGb;
        return;
    }
    auto peer = gstCpuPerGb.find(count);
    if (peer != gstCpuPerGb.end()) {
        state.counters["gst_cpu_s_per_GB"] = peer->second;
        state.counters["cpu_per_GB_x"] = cpuPerGb / peer->second;
    }
}

void BM_GStreamerShared(benchmark::State& state)
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = clipPath();
    options.audio = "none";
    options.transports = "tcp";
    options.shared = true;
    StreamSvr::Rig::CRtspServer server(options);
    if (!server.start()) {
        state.SkipWithError("no GStreamer server of the clip (are ffmpeg with libx264 and GStreamer installed?)");
        return;
    }
    pid_t pid = server.pid();
    measure(state, gstreamer, server.port(), server.url(), [pid] { return cpuOfProcess(pid); });
}

void BM_OursLive(benchmark::State& state)
{
    static const int reactor = NetFramework::InitNetFramework(4, 0);
    (void)reactor;
    CServedHost host(clipPath(), false);
    CServerConfig config;
    // Every reader's session at once, however many.
    config.config.maxConns = -1;
    config.apply();
    CTestRtspServer server;
    measure(state, ours, server.port(), server.url(), [] { return cpuOfSelf(); });
}

void arguments(benchmark::internal::Benchmark* bench)
{
    bench->Arg(16)->Arg(64)->Arg(256)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

// GStreamer first: ours reads its figures.
BENCHMARK(BM_GStreamerShared)->Apply(arguments);
BENCHMARK(BM_OursLive)->Apply(arguments);

void toStandardError(const char* text) { fputs(text, stderr); }

} // namespace

int main(int argc, char** argv)
{
    // Standard output carries the results alone.
    Infra::setPrintHook(Infra::PrintProc(&toStandardError));
    if (argc == 5 && std::strcmp(argv[1], "--clients") == 0) {
        return runClients(atoi(argv[2]), argv[3], atoi(argv[4]), false, playSeconds, true);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
