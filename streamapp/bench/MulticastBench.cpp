// CPU of sending one live source to a multicast group: the 1080p H.264
// clip at 8 Mbit/s of the fan-out benchmarks, replayed in real time.
//
// - RTSP: 64 sessions of one multicast URL on one group (and one session,
//   which shows what the sessions' connections cost beside the stream), from our server
//   sessions (the test host's live channel) and from the rig's GStreamer
//   server serving the clip as one shared media over UDP multicast. The
//   sessions are this program's: each DESCRIBEs, SETUPs the video track
//   with "RTP/AVP;multicast" and PLAYs; none reads the group.
// - TS: our TS multicast service sending the host's channel as an MPEG
//   transport stream, beside gst-launch-1.0 demuxing the clip into
//   mpegtsmux and udpsink (in real time) to a group.
//
// The program runs in a network namespace of its own whose loopback
// carries the groups, so nothing leaves the machine; without one (no root)
// every run is skipped. The figures are those of playSeconds once the
// stream flows: server CPU seconds (ours: this process, whose idle RTSP
// clients and stand-in device count too; GStreamer's: its server or
// gst-launch process, from its threads' run times in nanoseconds, as
// getrusage counts ours: /proc's clock ticks would leave a 10 ms step in a
// figure of some 150 ms) over
// the bytes loopback sent meanwhile, the stream's packets with their IP and
// UDP headers and the few RTSP and RTCP bytes. Our server hands a frame's
// runs of equal datagrams to the kernel as segmented messages, which
// loopback counts with one IP and UDP header each: some 2 % fewer bytes for
// the same datagrams, so our figure is the higher by that much.
//
// Counters: cpu_s_per_GB, sent_Mbps, and for ours GStreamer's figure beside
// (gst_cpu_s_per_GB) and the ratio cpu_per_GB_x (goal <= 0.5).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/Infra3/Print.h"
#include "base/bench/LogOnStderr.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/bench/FanoutBench.h"
#include "streamapp/bench/RtspBenchClients.h"
#include "streamapp/rtsp/server/MulticastService.h"
#include "streamapp/tests/MulticastEntries.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using namespace Orvik::RtspBench;
using StreamApp::ServerTest::CServedHost;
using StreamApp::ServerTest::CServerConfig;
using StreamApp::ServerTest::CTestRtspServer;

namespace {

const int playSeconds = 10;
std::string s_noNamespace;

// Bytes the namespace's loopback has sent, from /proc/net/dev.
double loopbackSent()
{
    std::ifstream file("/proc/self/net/dev");
    std::string line;
    while (std::getline(file, line)) {
        size_t colon = line.find(':');
        size_t name = line.find_first_not_of(' ');
        if (colon == std::string::npos || line.compare(name, colon - name, "lo") != 0) {
            continue;
        }
        std::istringstream fields(line.substr(colon + 1));
        double value = 0;
        double sent = 0;
        // Receive: bytes packets errs drop fifo frame compressed multicast;
        // then transmit bytes.
        for (int i = 0; i < 9 && fields >> value; ++i) {
            sent = value;
        }
        return sent;
    }
    return 0;
}

// CPU seconds of the process's threads so far, from their schedstat.
double cpuOfThreads(pid_t pid)
{
    double seconds = 0;
    std::error_code error;
    for (const auto& task :
        std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream file(task.path() / "schedstat");
        double nanoseconds = 0;
        if (file >> nanoseconds) {
            seconds += nanoseconds / 1e9;
        }
    }
    return seconds;
}

std::map<std::string, double>& peerFigures()
{
    static std::map<std::string, double> figures;
    return figures;
}

// Waits for the stream to flow (loopback sends more than 1 MB in a second,
// within a minute), then measures playSeconds and fills the counters.
template <typename CpuProc>
void measureSending(benchmark::State& state, Server server, const std::string& kind, CpuProc cpu)
{
    double sent = 0;
    double seconds = 0;
    double used = 0;
    for (auto _ : state) {
        bool flowing = Test::eventually(
            [] {
                double before = loopbackSent();
                std::this_thread::sleep_for(std::chrono::seconds(1));
                return loopbackSent() - before > 1e6;
            },
            60000);
        if (!flowing) {
            state.SkipWithError("the stream does not flow");
            return;
        }
        double cpuBefore = cpu();
        double sentBefore = loopbackSent();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(playSeconds));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        used += cpu() - cpuBefore;
        sent += loopbackSent() - sentBefore;
        seconds += wall;
        state.SetIterationTime(wall);
    }
    double cpuPerGb = used / (sent / 1e9);
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    state.counters["cpu_s_per_GB"] = cpuPerGb;
    state.counters["sent_Mbps"] = sent * 8 / 1e6 / seconds;
    if (server == gstreamer) {
        peerFigures()[kind] = cpuPerGb;
        return;
    }
    auto peer = peerFigures().find(kind);
    if (peer != peerFigures().end()) {
        state.counters["gst_cpu_s_per_GB"] = peer->second;
        state.counters["cpu_per_GB_x"] = cpuPerGb / peer->second;
    }
}

// An RTSP session of the first video track over multicast, playing.
bool openMulticast(Client& client, const std::string& url, int port)
{
    client.tcp = connectTo(port);
    if (client.tcp < 0) {
        return false;
    }
    std::string describe = exchange(client, "DESCRIBE", url, "Accept: application/sdp\r\n");
    std::string track = trackUrl(url, describe);
    if (status(describe) != 200 || track.empty()) {
        return false;
    }
    std::string setup = exchange(client, "SETUP", track, "Transport: RTP/AVP;multicast\r\n");
    std::string session = headerOf(setup, "Session");
    if (status(setup) != 200 || session.empty()) {
        return false;
    }
    return status(exchange(client, "PLAY", url, "Session: " + session + "\r\n")) == 200;
}

// The sessions of a run; closed when it goes.
class CSessions {
public:
    CSessions(const std::string& url, int port, int count)
        : m_clients(static_cast<size_t>(count))
    {
        for (Client& client : m_clients) {
            if (!openMulticast(client, url, port)) {
                return;
            }
            ++opened;
        }
    }
    ~CSessions()
    {
        for (Client& client : m_clients) {
            if (client.tcp >= 0) {
                ::close(client.tcp);
            }
        }
    }

    int opened = 0;

private:
    std::vector<Client> m_clients;
};

void BM_GStreamerRtspMulticast(benchmark::State& state)
{
    if (!s_noNamespace.empty()) {
        state.SkipWithError(s_noNamespace.c_str());
        return;
    }
    StreamSvr::Rig::ServerOptions options;
    options.clip = eightMbitClip();
    options.audio = "none";
    options.transports = "multicast";
    options.shared = true;
    StreamSvr::Rig::CRtspServer server(options);
    if (!server.start()) {
        state.SkipWithError("no GStreamer server of the clip (are ffmpeg with libx264 and GStreamer installed?)");
        return;
    }
    int count = static_cast<int>(state.range(0));
    CSessions sessions(server.url(), server.port(), count);
    if (sessions.opened != count) {
        state.SkipWithError(("only " + std::to_string(sessions.opened) + " of the sessions played").c_str());
        return;
    }
    pid_t pid = server.pid();
    measureSending(state, gstreamer, "rtsp" + std::to_string(count), [pid] { return cpuOfThreads(pid); });
}

void startReactor()
{
    static const int reactor = NetFramework::InitNetFramework(4, 0);
    (void)reactor;
}

void BM_OursRtspMulticast(benchmark::State& state)
{
    if (!s_noNamespace.empty()) {
        state.SkipWithError(s_noNamespace.c_str());
        return;
    }
    startReactor();
    CServedHost host(eightMbitClip(), false);
    CServerConfig config;
    config.config.maxConns = -1;
    config.config.multicast.m_rtp_multicast = { MulticastTest::entryOf("224.3.0.2", 40000) };
    config.apply();
    CTestRtspServer server;
    int count = static_cast<int>(state.range(0));
    {
        CSessions sessions(server.url("cam/realmonitor?channel=1&subtype=0&unicast=false"), server.port(), count);
        if (sessions.opened != count) {
            state.SkipWithError(("only " + std::to_string(sessions.opened) + " of the sessions played").c_str());
            return;
        }
        measureSending(state, ours, "rtsp" + std::to_string(count), [] { return cpuOfSelf(); });
    }
    Test::eventually([&] { return server.running() == 0; }, 60000);
}

void BM_GStreamerTsMulticast(benchmark::State& state)
{
    if (!s_noNamespace.empty()) {
        state.SkipWithError(s_noNamespace.c_str());
        return;
    }
    Test::CTempDir dir("tsbench");
    StreamSvr::Rig::CChildProcess launch(
        { "/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=" + eightMbitClip(), "!", "qtdemux", "!", "h264parse",
            "!", "mpegtsmux", "alignment=7", "!", "udpsink", "host=224.3.0.3", "port=40100", "sync=true" },
        dir.path("launch.out"), dir.path("launch.err"));
    if (!launch.started()) {
        state.SkipWithError("no gst-launch-1.0");
        return;
    }
    pid_t pid = launch.pid();
    measureSending(state, gstreamer, "ts", [pid] { return cpuOfThreads(pid); });
    if (!launch.running()) {
        state.SkipWithError(("gst-launch-1.0 ended early: " + Test::readFile(dir.path("launch.err"))).c_str());
    }
}

void BM_OursTsMulticast(benchmark::State& state)
{
    if (!s_noNamespace.empty()) {
        state.SkipWithError(s_noNamespace.c_str());
        return;
    }
    startReactor();
    CServedHost host(eightMbitClip(), false);
    StreamApp::CTsMulticastService& service = StreamApp::CTsMulticastService::instance();
    StreamApp::CMulticastConfig config;
    config.m_ts_multicast.push_back(MulticastTest::entryOf("224.3.0.4", 40200));
    service.setMulticastConfig(config);
    measureSending(state, ours, "ts", [] { return cpuOfSelf(); });
    config.m_ts_multicast[0].enable = false;
    service.setMulticastConfig(config);
}

void oneRun(benchmark::internal::Benchmark* bench) { bench->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond); }

// GStreamer first: ours reads its figures.
BENCHMARK(BM_GStreamerRtspMulticast)->Arg(1)->Arg(64)->Apply(oneRun);
BENCHMARK(BM_OursRtspMulticast)->Arg(1)->Arg(64)->Apply(oneRun);
BENCHMARK(BM_GStreamerTsMulticast)->Apply(oneRun);
BENCHMARK(BM_OursTsMulticast)->Apply(oneRun);

void toStandardError(const char* text) { fputs(text, stderr); }

} // namespace

int main(int argc, char** argv)
{
    // Standard output carries the results alone.
    Infra::setPrintHook(Infra::PrintProc(&toStandardError));
    // The groups stay on this host: a namespace with only loopback, which
    // carries them. GStreamer's processes, started later, share it.
    if (unshare(CLONE_NEWNET) != 0) {
        s_noNamespace = "needs a network namespace of its own (root)";
    } else if (system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0) {
        s_noNamespace = "cannot route the groups to loopback";
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
