// CPU of serving: 16, 64 and 256 clients over interleaved TCP, over UDP and
// interleaved in RTSP-over-HTTP tunnels, playing one live H.264 clip (720p,
// 4 Mbit/s), from our server sessions on the test host (which replays the
// clip in real time, one source for all clients) and from the rig's
// GStreamer RTSP server serving the same clip as one shared media (its
// tunnel is on its RTSP port). Ours twice: sessions accepted by a bare
// acceptor of the test support (BM_Ours, over TCP and UDP), and through the
// server a host starts, the StreamApp component's listener, which also
// takes the tunnels (BM_OursListener, over TCP and HTTP). The clients are
// the same for all: a child process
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
// (goal <= 0.5); and for ours the thread switches and system calls of the
// server process per video frame the clients received
// (server_switches_per_frame, server_syscalls_per_frame; the latter where
// the process may count them), which do not depend on the machine's load.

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
#include "base/bench/ProcessCounters.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/bench/RtspBenchClients.h"
#include "streamapp/tests/ListeningHost.h"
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

// Our reactor, once for the program.
void startReactor()
{
    static const int reactor = NetFramework::InitNetFramework(4, 0);
    (void)reactor;
}

struct Figures {
    double cpuPerGb = 0;
    double clientsPerCore = 0;
};

// GStreamer's figures by transport ("tcp", "udp", "http") and client count.
std::map<std::pair<std::string, int>, Figures> gstFigures;

// Runs the clients against the server and fills the counters; cpu reads
// the server's CPU seconds so far.
template <typename CpuProc> void measure(benchmark::State& state, Server server, int port, const std::string& url,
    const std::string& transport, CpuProc cpu)
{
    int count = static_cast<int>(state.range(0));
    Test::CTempDir dir("rtspserverbench");
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double bytes = 0;
    double frames = 0;
    // Ours only: the server is this process.
    Bench::CProcessCounters& counters = Bench::CProcessCounters::instance();
    double switches = 0;
    double syscalls = 0;
    // One client plays for a moment first, on either server: its media is
    // then ready (our test host has read its clip, GStreamer has loaded
    // its elements), and what the figures hold is serving. Reading a clip
    // stands in for a camera's encoder, which costs a server nothing.
    CChildProcess warmUp({ selfPath(), "--clients", std::to_string(port), url, "1", transport,
                             std::to_string(warmUpSeconds) },
        dir.path("warmup.out"), dir.path("warmup.err"));
    if (warmUp.wait() != 0) {
        state.SkipWithError("the warm-up client did not play");
        return;
    }
    for (auto _ : state) {
        double before = cpu();
        double switchesBefore = counters.switches();
        double syscallsBefore = counters.syscalls();
        auto start = std::chrono::steady_clock::now();
        CChildProcess clients({ selfPath(), "--clients", std::to_string(port), url, std::to_string(count), transport },
            dir.path("clients.out"), dir.path("clients.err"));
        int exit = clients.wait();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double used = cpu() - before;
        switches += counters.switches() - switchesBefore;
        syscalls += counters.syscalls() - syscallsBefore;
        std::istringstream output(Test::readFile(dir.path("clients.out")));
        double received = 0;
        int opened = 0;
        double framesReceived = 0;
        output >> received >> opened >> framesReceived;
        if (exit != 0 || opened != count || received <= 0) {
            state.SkipWithError(("only " + std::to_string(opened) + " of the sessions played").c_str());
            return;
        }
        state.SetIterationTime(wall);
        cpuSeconds += used;
        wallSeconds += wall;
        bytes += received;
        frames += framesReceived;
    }
    Figures figures;
    figures.cpuPerGb = cpuSeconds / (bytes / 1e9);
    figures.clientsPerCore = count * wallSeconds / cpuSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_s_per_GB"] = figures.cpuPerGb;
    state.counters["clients_per_core"] = figures.clientsPerCore;
    state.counters["delivered_MBps"] = bytes / 1e6 / wallSeconds;
    if (server == gstreamer) {
        gstFigures[{ transport, count }] = figures;
        return;
    }
    // Per video frame a client received: what the send road costs in
    // thread switches and system calls, whatever the machine's load.
    if (frames > 0) {
        state.counters["server_switches_per_frame"] = switches / frames;
        if (counters.countsSyscalls()) {
            state.counters["server_syscalls_per_frame"] = syscalls / frames;
        }
    }
    auto peer = gstFigures.find({ transport, count });
    if (peer != gstFigures.end()) {
        state.counters["clients_per_core_x"] = figures.clientsPerCore / peer->second.clientsPerCore;
        state.counters["cpu_per_GB_x"] = figures.cpuPerGb / peer->second.cpuPerGb;
    }
}

void BM_GStreamer(benchmark::State& state, const std::string& transport)
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = clipPath();
    options.audio = "none";
    options.transports = transport == "udp" ? "udp" : "tcp";
    options.shared = true;
    StreamSvr::Rig::CRtspServer server(options);
    if (!server.start()) {
        state.SkipWithError("no GStreamer server of the clip (are ffmpeg with libx264 and GStreamer installed?)");
        return;
    }
    pid_t pid = server.pid();
    measure(state, gstreamer, server.port(), server.url(), transport, [pid] { return cpuOfProcess(pid); });
}

void BM_Ours(benchmark::State& state, const std::string& transport)
{
    startReactor();
    CServedHost host(clipPath(), false);
    CServerConfig config;
    // Every client's session at once, however many.
    config.config.maxConns = -1;
    config.apply();
    CTestRtspServer server;
    measure(state, ours, server.port(), server.url(), transport, [] { return cpuOfSelf(); });
}

// The StreamApp component on a host of the clip, listening on a free port
// without authentication, as the listener tests start it. Started once and
// kept to the end of the program: the component is a process-wide
// singleton that reads its host's configuration once.
struct CListenerServer {
    CListenerServer() : host(clipPath(), false)
    {
        startReactor();
        app = StreamApp::ServerTest::listeningComponent(host, StreamSvr::Rig::freePort());
        if (app.get() != nullptr && app->StartSvr(0) == 0) {
            port = StreamApp::CRtspServiceLoader::instance().listeningPort();
        }
    }
    std::string url() const
    {
        return "rtsp://127.0.0.1:" + std::to_string(port) + "/cam/realmonitor?channel=1&subtype=0";
    }

    CServedHost host;
    Component::TComPtr<StreamApp::IStreamApp> app;
    int port = 0;
};

void BM_OursListener(benchmark::State& state, const std::string& transport)
{
    static CListenerServer* server = new CListenerServer();
    if (server->port == 0) {
        state.SkipWithError("the StreamApp component did not start its listener");
        return;
    }
    measure(state, ours, server->port, server->url(), transport, [] { return cpuOfSelf(); });
}

void arguments(benchmark::internal::Benchmark* bench)
{
    bench->Arg(16)->Arg(64)->Arg(256)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

// GStreamer first: ours reads its figures. The listener's last: its host
// and component stay to the end.
BENCHMARK_CAPTURE(BM_GStreamer, tcp, "tcp")->Apply(arguments);
BENCHMARK_CAPTURE(BM_Ours, tcp, "tcp")->Apply(arguments);
BENCHMARK_CAPTURE(BM_GStreamer, udp, "udp")->Apply(arguments);
BENCHMARK_CAPTURE(BM_Ours, udp, "udp")->Apply(arguments);
BENCHMARK_CAPTURE(BM_GStreamer, http, "http")->Apply(arguments);
BENCHMARK_CAPTURE(BM_OursListener, tcp, "tcp")->Apply(arguments);
BENCHMARK_CAPTURE(BM_OursListener, http, "http")->Apply(arguments);

void toStandardError(const char* text) { fputs(text, stderr); }

} // namespace

int main(int argc, char** argv)
{
    // Before any thread: the server's threads are counted from here on.
    Bench::CProcessCounters::instance();
    // Standard output carries the results alone.
    Infra::setPrintHook(Infra::PrintProc(&toStandardError));
    if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "--clients") == 0) {
        int seconds = argc == 7 ? atoi(argv[6]) : playSeconds;
        if (std::strcmp(argv[5], "http") == 0) {
            return runTunnelledClients(atoi(argv[2]), argv[3], atoi(argv[4]), seconds);
        }
        return runClients(atoi(argv[2]), argv[3], atoi(argv[4]), std::strcmp(argv[5], "udp") == 0, seconds);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
