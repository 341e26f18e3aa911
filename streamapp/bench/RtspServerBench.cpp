// CPU of serving: 16, 64 and 256 clients over interleaved TCP and over UDP,
// playing one live H.264 clip (720p, 4 Mbit/s), from our server sessions on
// the test host (which replays the clip in real time, one source for all
// clients) and from the rig's GStreamer RTSP server serving the same clip
// as one shared media. The clients are the same for both: a child process
// of this program (run again with --clients) that opens every session,
// plays for a fixed time and counts the bytes it received; its CPU is in
// neither figure. Our CPU is this process's over the child's run (the
// reactor, asked for 4 threads, has one per processor and its receive
// handlers besides), GStreamer's that of its server process. Before
// it, one client plays for a second on either server, so that the figures
// leave out the media's first preparation (our test host reading its clip,
// which stands in for a camera's encoder; GStreamer loading its elements);
// the joins of the measured clients count.
//
// Counters: server CPU seconds per delivered GB, clients per core (clients
// over the cores the server kept busy), delivered MB/s, and for ours the
// ratios to GStreamer at the same transport and client count (its runs are
// registered first): clients_per_core_x (goal >= 2) and cpu_per_GB_x
// (goal <= 0.5).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
using StreamApp::ServerTest::CServedHost;
using StreamApp::ServerTest::CServerConfig;
using StreamApp::ServerTest::CTestRtspServer;
using StreamSvr::Rig::CChildProcess;
using namespace Orvik::RtspBench;

namespace {

const int playSeconds = 10;
const int warmUpSeconds = 1;

std::string clipPath()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=1280x720:rate=25 -t 60 -c:v libx264 -preset veryfast "
                                "-b:v 4M -minrate 4M -maxrate 4M -bufsize 4M -g 25 -bf 0 -pix_fmt yuv420p",
        "mp4");
}

enum Server { gstreamer = 0, ours = 1 };

struct Figures {
    double cpuPerGb = 0;
    double clientsPerCore = 0;
};

// GStreamer's figures by transport and client count.
std::map<std::pair<bool, int>, Figures> gstFigures;

// Runs the clients against the server and fills the counters; cpu reads
// the server's CPU seconds so far.
template <typename CpuProc> void measure(benchmark::State& state, Server server, int port, const std::string& url,
    bool udp, CpuProc cpu)
{
    int count = static_cast<int>(state.range(0));
    Test::CTempDir dir("rtspserverbench");
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double bytes = 0;
    // One client plays for a moment first, on either server: its media is
    // then ready (our test host has read its clip, GStreamer has loaded
    // its elements), and what the figures hold is serving. Reading a clip
    // stands in for a camera's encoder, which costs a server nothing.
    CChildProcess warmUp({ selfPath(), "--clients", std::to_string(port), url, "1", udp ? "udp" : "tcp",
                             std::to_string(warmUpSeconds) },
        dir.path("warmup.out"), dir.path("warmup.err"));
    if (warmUp.wait() != 0) {
        state.SkipWithError("the warm-up client did not play");
        return;
    }
    for (auto _ : state) {
        double before = cpu();
        auto start = std::chrono::steady_clock::now();
        CChildProcess clients({ selfPath(), "--clients", std::to_string(port), url, std::to_string(count),
                                  udp ? "udp" : "tcp" },
            dir.path("clients.out"), dir.path("clients.err"));
        int exit = clients.wait();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double used = cpu() - before;
        std::istringstream output(Test::readFile(dir.path("clients.out")));
        double received = 0;
        int opened = 0;
        output >> received >> opened;
        if (exit != 0 || opened != count || received <= 0) {
            state.SkipWithError(("only " + std::to_string(opened) + " of the sessions played").c_str());
            return;
        }
        state.SetIterationTime(wall);
        cpuSeconds += used;
        wallSeconds += wall;
        bytes += received;
    }
    Figures figures;
    figures.cpuPerGb = cpuSeconds / (bytes / 1e9);
    figures.clientsPerCore = count * wallSeconds / cpuSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_s_per_GB"] = figures.cpuPerGb;
    state.counters["clients_per_core"] = figures.clientsPerCore;
    state.counters["delivered_MBps"] = bytes / 1e6 / wallSeconds;
    if (server == gstreamer) {
        gstFigures[{ udp, count }] = figures;
        return;
    }
    auto peer = gstFigures.find({ udp, count });
    if (peer != gstFigures.end()) {
        state.counters["clients_per_core_x"] = figures.clientsPerCore / peer->second.clientsPerCore;
        state.counters["cpu_per_GB_x"] = figures.cpuPerGb / peer->second.cpuPerGb;
    }
}

void BM_GStreamer(benchmark::State& state, bool udp)
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = clipPath();
    options.audio = "none";
    options.transports = udp ? "udp" : "tcp";
    options.shared = true;
    StreamSvr::Rig::CRtspServer server(options);
    if (!server.start()) {
        state.SkipWithError("no GStreamer server of the clip (are ffmpeg with libx264 and GStreamer installed?)");
        return;
    }
    pid_t pid = server.pid();
    measure(state, gstreamer, server.port(), server.url(), udp, [pid] { return cpuOfProcess(pid); });
}

void BM_Ours(benchmark::State& state, bool udp)
{
    static const int reactor = NetFramework::InitNetFramework(4, 0);
    (void)reactor;
    CServedHost host(clipPath(), false);
    CServerConfig config;
    // Every client's session at once, however many.
    config.config.maxConns = -1;
    config.apply();
    CTestRtspServer server;
    measure(state, ours, server.port(), server.url(), udp, [] { return cpuOfSelf(); });
}

void arguments(benchmark::internal::Benchmark* bench)
{
    bench->Arg(16)->Arg(64)->Arg(256)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

// GStreamer first: ours reads its figures.
BENCHMARK_CAPTURE(BM_GStreamer, tcp, false)->Apply(arguments);
BENCHMARK_CAPTURE(BM_Ours, tcp, false)->Apply(arguments);
BENCHMARK_CAPTURE(BM_GStreamer, udp, true)->Apply(arguments);
BENCHMARK_CAPTURE(BM_Ours, udp, true)->Apply(arguments);

void toStandardError(const char* text) { fputs(text, stderr); }

} // namespace

int main(int argc, char** argv)
{
    // Standard output carries the results alone.
    Infra::setPrintHook(Infra::PrintProc(&toStandardError));
    if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "--clients") == 0) {
        return runClients(atoi(argv[2]), argv[3], atoi(argv[4]), std::strcmp(argv[5], "udp") == 0,
            argc == 7 ? atoi(argv[6]) : playSeconds);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
