// A bulk TCP transfer through the tunnel (a client channel and a device
// channel over one UDP link, a session from a mapped port to a sink on
// 127.0.0.1) beside kernel TCP (Cubic) over the same impaired path. Both get
// 1 MiB windows (kernel TCP's receive buffer sized so that it advertises
// 1 MiB). Reports goodput, their ratio and CPU seconds per GB moved
// (the process's own user and system time), and the window the kernel
// actually advertised for its 1 MiB. Then 16 RTSP sessions of the
// rig's GStreamer server read through one tunnel at once. Needs root.
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "base/Infra3/Print.h"
#include "tunnel/Proxy/ProxyChannelClient.h"
#include "tunnel/Proxy/ProxyChannelServer.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "tunnel/bench/ImpairedPath.h"
#include "tunnel/bench/PeerWindow.h"
#include "tunnel/tests/TunnelEnds.h"
#include "tunnel/tests/UdpOn.h"

using namespace Orvik::Tou;
using Orvik::Memory::TSharedPtr;
using TunnelBench::Clock;

namespace {

const char* const clientIp = "10.206.0.1";
const char* const deviceIp = "10.206.0.2";
const int window = 1 << 20;
const std::chrono::milliseconds measured(4000);
const auto warmUp = std::chrono::milliseconds(1000);

void toStandardError(const char* text) { fputs(text, stderr); }

struct Path : TunnelBench::ImpairedPath {
    Path()
        : ImpairedPath("tunbench0", clientIp, "tunbench1", deviceIp)
    {
        Orvik::Infra::setPrintHook(Orvik::Infra::PrintProc(&toStandardError));
    }
    static Path& instance()
    {
        static Path path;
        return path;
    }
};

int nextPort()
{
    static int port = 43000;
    return ++port;
}

// A listener on 127.0.0.1 at a port the kernel picks: a fixed one may be in
// use as the local port of any connection on the machine.
int listenOnLoopback(int* port)
{
    int fd = TunnelTest::tcpListen("127.0.0.1", 0);
    sockaddr_in a = {};
    socklen_t length = sizeof(a);
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        *port = ntohs(a.sin_port);
    }
    return fd;
}

double cpuSeconds()
{
    struct rusage use;
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double mbps = 0;
    double cpuPerGb = 0;
    // The receive window the sending socket's peer advertised at the end of the measured time.
    uint32_t peerWindow = 0;
    // 0 when the tunnel or its session never came up.
    bool connected = false;
};

// Sends from one socket and counts at the other for the measured time,
// after a warm-up.
Result transfer(int from, int to, std::chrono::milliseconds span = measured)
{
    timeval tick = { 0, 100000 };
    setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
    setsockopt(from, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof(tick));
    std::atomic<uint64_t> bytes { 0 };
    std::atomic<bool> stop { false };
    std::thread receiving([&] {
        std::vector<char> in(256 * 1024);
        while (!stop) {
            ssize_t n = recv(to, in.data(), in.size(), 0);
            if (n > 0) {
                bytes += static_cast<uint64_t>(n);
            }
        }
    });
    std::thread sending([&] {
        std::vector<char> chunk(64 * 1024, 'x');
        while (!stop) {
            ssize_t n = send(from, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            (void)n;
        }
    });
    std::this_thread::sleep_for(warmUp);
    uint64_t atStart = bytes;
    double cpuAtStart = cpuSeconds();
    auto began = Clock::now();
    std::this_thread::sleep_for(span);
    uint64_t got = bytes - atStart;
    double cpu = cpuSeconds() - cpuAtStart;
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    uint32_t advertised = TunnelBench::peerWindow(from);
    stop = true;
    sending.join();
    receiving.join();
    Result r;
    r.mbps = static_cast<double>(got) / seconds / 1e6;
    r.cpuPerGb = got > 0 ? cpu / (static_cast<double>(got) / 1e9) : 0;
    r.peerWindow = advertised;
    return r;
}

// Kernel TCP with the receiver's SO_RCVBUF as given and a send buffer of 1 MiB.
Result tcpGoodput(Path& path, int receiveBuffer, std::chrono::milliseconds span = measured)
{
    const int port = nextPort();
    int listener = -1;
    TunnelBench::inNamespace(path.ns[1], [&] {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        TunnelBench::setReceiveBuffer(listener, receiveBuffer);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, deviceIp, &a.sin_addr);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener, 1);
    });
    int client = -1;
    TunnelBench::inNamespace(path.ns[0], [&] { client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &window, sizeof(window));
    setsockopt(client, IPPROTO_TCP, TCP_CONGESTION, "cubic", 5);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, deviceIp, &to.sin_addr);
    Result result;
    if (connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
        int server = accept(listener, nullptr, nullptr);
        result = transfer(client, server, span);
        close(server);
    }
    close(client);
    close(listener);
    return result;
}

// The two tunnel ends over one UDP link through the path: the link's
// sockets are made in the path's namespaces; the sink and the mapped port
// are on this process's own 127.0.0.1, where the device's sessions connect.
struct Tunnel {
    TSharedPtr<CProxyClientConfig> options { new CProxyClientConfig() };
    TSharedPtr<CProxyServerConfig> config { new CProxyServerConfig() };
    ProxyChannelServerPtr device;
    ProxyChannelClientPtr client;
    TunnelTest::CPump pump;
    int mappedPort = 0;
    int mapped = -1;
    std::atomic<bool> mapping { false };
    std::thread mapper;

    explicit Tunnel(Path& path)
    {
        const int clientUdp = nextPort();
        const int deviceUdp = nextPort();
        int udp[2] = { -1, -1 };
        TunnelBench::inNamespace(path.ns[0], [&] { udp[0] = TunnelTest::udpOn(clientIp, clientUdp, 4 << 20); });
        TunnelBench::inNamespace(path.ns[1], [&] { udp[1] = TunnelTest::udpOn(deviceIp, deviceUdp, 4 << 20); });
        if (udp[0] < 0 || udp[1] < 0) {
            return;
        }
        LinkThroughResult links[2];
        const char* ips[2] = { clientIp, deviceIp };
        const int ports[2] = { clientUdp, deviceUdp };
        for (int side = 0; side < 2; ++side) {
            links[side].socket = TSharedPtr<Orvik::NATTraver::Socket>(new Orvik::NATTraver::Socket(udp[side], true));
            links[side].connection = TunnelTest::linkInfo(ips[side], ports[side], ips[1 - side], ports[1 - side]);
            links[side].peerId = side == 0 ? "device" : "client";
            links[side].peerVersion = "5.0.0";
            links[side].localPort = static_cast<uint16_t>(ports[side]);
        }
        // The windows: the PTCP channels' buffers at both ends.
        options->setConfig(optionPtcpSendBuffer, 2 * window + 65536);
        options->setConfig(optionPtcpRecvBuffer, window);
        options->setConfig(optionLinkSwitch, 0);
        config->setConfig(optionPtcpSendBuffer, 2 * window + 65536);
        config->setConfig(optionPtcpRecvBuffer, window);
        device = ProxyChannelServerPtr(new CProxyChannelServer(links[1].peerId, links[1].socket, links[1].connection,
            0, config, linkP2P, CProxyChannelServer::SwitchHandler()));
        client = ProxyChannelClientPtr(new CProxyChannelClient(links[0], linkP2P, ServerAddress(), options));
        CProxyChannelServer* d = device.get();
        CProxyChannelClient* c = client.get();
        pump.add([d] { d->heartbeat(); }, [d](uint64_t now) { return d->longTimeTaskDeal(now); });
        pump.add([c] { c->heartbeat(); }, [c](uint64_t now) { return c->longTimeTaskDeal(now); });
        mapped = listenOnLoopback(&mappedPort);
    }
    ~Tunnel()
    {
        mapping = false;
        if (mapper.joinable()) {
            mapper.join();
        }
        pump.clear();
        client.reset();
        device.reset();
        if (mapped >= 0) {
            close(mapped);
        }
    }
    bool connected()
    {
        return client && TunnelTest::waitFor([&] { return client->getState() == proxyChannelConnSuccess; },
                             std::chrono::seconds(30));
    }
    // Every connection to the mapped port becomes a session to the port.
    void mapTo(int port)
    {
        mapping = true;
        mapper = std::thread([this, port] {
            while (mapping) {
                pollfd p = { mapped, POLLIN, 0 };
                if (poll(&p, 1, 20) > 0) {
                    int fd = accept4(mapped, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        client->createTcpSession(fd, "127.0.0.1", static_cast<uint16_t>(port));
                    }
                }
            }
        });
    }
};

Result tunnelGoodput(Path& path)
{
    int sinkPort = 0;
    int sinkListen = listenOnLoopback(&sinkPort);
    Result result;
    {
        Tunnel tunnel(path);
        if (tunnel.connected()) {
            TunnelTest::Accepted a = TunnelTest::acceptOne(tunnel.mapped, tunnel.mappedPort);
            tunnel.client->createTcpSession(a.accepted, "127.0.0.1", static_cast<uint16_t>(sinkPort));
            pollfd p = { sinkListen, POLLIN, 0 };
            if (poll(&p, 1, 30000) > 0) {
                int sink = accept4(sinkListen, nullptr, nullptr, SOCK_CLOEXEC);
                result = transfer(a.mine, sink);
                result.connected = true;
                close(sink);
            }
            close(a.mine);
        }
    }
    close(sinkListen);
    return result;
}

// The receiver's SO_RCVBUF for which kernel TCP advertises 1 MiB on this
// path, found once by two short runs, each correcting the last one's buffer
// by the window it showed. They run at a round trip of 1 ms without loss,
// whatever the cell, so that the window opens whole within them; the path
// is left so.
int tcpReceiveBuffer(Path& path)
{
    static int buffer = 0;
    if (buffer == 0) {
        path.impairer->set(std::chrono::microseconds(500), 0.0);
        int tried = window;
        for (int round = 0; round < 2; ++round) {
            Result r = tcpGoodput(path, tried, std::chrono::milliseconds(1000));
            tried = TunnelBench::receiveBufferFor(window, tried, r.peerWindow);
        }
        buffer = tried;
    }
    return buffer;
}

// The tunnel's transfer, then kernel TCP's over the same path as it stands,
// with the counters both rows print.
void tunnelThenTcp(benchmark::State& state, Path& path, Result& tunnel, Result& tcp)
{
    for (auto _ : state) {
        tunnel = tunnelGoodput(path);
        tcp = tcpGoodput(path, tcpReceiveBuffer(path));
    }
    state.counters["tunnel_MBps"] = tunnel.mbps;
    state.counters["tcp_MBps"] = tcp.mbps;
    state.counters["tunnel_vs_tcp"] = tcp.mbps > 0 ? tunnel.mbps / tcp.mbps : 0;
    state.counters["tunnel_connected"] = tunnel.connected ? 1 : 0;
    state.counters["tunnel_cpu_s_per_GB"] = tunnel.cpuPerGb;
    state.counters["tcp_cpu_s_per_GB"] = tcp.cpuPerGb;
}

void BM_TunnelBesideTcp(benchmark::State& state)
{
    Path& path = Path::instance();
    if (!path.impairFor(state)) {
        return;
    }
    tcpReceiveBuffer(path);
    path.impairFor(state);
    Result tunnel;
    Result tcp;
    tunnelThenTcp(state, path, tunnel, tcp);
    // Goodput per byte of window: the tunnel's 1 MiB against the window kernel TCP advertised.
    state.counters["tunnel_vs_tcp_per_window"] =
        tcp.mbps > 0 && tcp.peerWindow > 0 ? (tunnel.mbps / window) / (tcp.mbps / tcp.peerWindow) : 0;
    state.counters["tcp_peer_window_KiB"] = tcp.peerWindow / 1024.0;
    state.counters["tcp_rcvbuf_KiB"] = tcpReceiveBuffer(path) / 1024.0;
}

BENCHMARK(BM_TunnelBesideTcp)
    ->ArgNames({ "rtt_ms", "loss_pct" })
    ->ArgsProduct({ { 20 }, { 0, 1 } })
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same on a fast path, with the goal beside the figures: the round
// trip is the path's own (about 0.1 ms through the two devices and the
// impairer) plus rtt_us, the loss is loss_pct. Three runs, their median is
// the figure.
void BM_TunnelBesideTcpFast(benchmark::State& state)
{
    Path& path = Path::instance();
    if (!path.error.empty()) {
        state.SkipWithError(path.error.c_str());
        return;
    }
    tcpReceiveBuffer(path);
    path.impairer->set(std::chrono::microseconds(state.range(0) / 2), static_cast<double>(state.range(1)) / 100.0);
    Result tunnel;
    Result tcp;
    tunnelThenTcp(state, path, tunnel, tcp);
    state.counters["goal_vs_tcp"] = state.range(1) == 0 ? 0.8 : 0.5;
}

BENCHMARK(BM_TunnelBesideTcpFast)
    ->ArgNames({ "rtt_us", "loss_pct" })
    ->Args({ 0, 0 })
    ->Args({ 1000, 0 })
    ->Args({ 0, 5 })
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// 16 RTSP sessions of an 8 Mbit/s clip read through one tunnel at once,
// each by ffmpeg over interleaved TCP: the video frames each got against
// the clip's, and the time the reads took against the clip's 8 s.
void BM_RtspSessions(benchmark::State& state)
{
    Path& path = Path::instance();
    if (!path.impairFor(state)) {
        return;
    }
    const int sessions = 16;
    // Noise keeps the encoder at its rate.
    Orvik::StreamSvr::Rig::ServerOptions options;
    options.clip = Orvik::StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=1280x720:rate=25,noise=alls=40:allf=t -t 8 -c:v libx264 -preset ultrafast "
        "-b:v 8M -minrate 8M -maxrate 8M -bufsize 4M -g 25 -pix_fmt yuv420p",
        "mp4");
    options.audio = "none";
    options.transports = "tcp";
    const std::string frames = " -map 0:v -c copy -f framemd5 - 2>/dev/null | grep -c '^0,'";
    const long expected = std::atol(
        Orvik::Test::commandOutput("ffmpeg -v error -nostdin -i " + options.clip + frames).c_str());
    double clipMbit = static_cast<double>(Orvik::Test::fileSize(options.clip)) * 8 / 8.0 / 1e6;
    long lost = 0;
    long fewest = expected;
    double seconds = 0;
    for (auto _ : state) {
        Orvik::StreamSvr::Rig::CRtspServer server(options);
        Tunnel tunnel(path);
        if (!server.start() || !tunnel.connected()) {
            state.SkipWithError("no RTSP server or no tunnel");
            return;
        }
        tunnel.mapTo(server.port());
        std::vector<long> got(sessions, 0);
        std::vector<std::thread> readers;
        auto began = Clock::now();
        for (int i = 0; i < sessions; ++i) {
            readers.emplace_back([&, i] {
                got[static_cast<size_t>(i)] = std::atol(Orvik::Test::commandOutput(
                    "timeout 120 ffmpeg -v error -nostdin -rtsp_transport tcp -i rtsp://127.0.0.1:" +
                    std::to_string(tunnel.mappedPort) + "/live" + frames).c_str());
            });
        }
        for (std::thread& t : readers) {
            t.join();
        }
        seconds = std::chrono::duration<double>(Clock::now() - began).count();
        for (long n : got) {
            lost += std::max(0L, expected - n);
            fewest = std::min(fewest, n);
        }
    }
    state.counters["sessions"] = sessions;
    state.counters["clip_Mbit_per_s"] = clipMbit;
    state.counters["frames_per_session"] = static_cast<double>(expected);
    state.counters["fewest_frames"] = static_cast<double>(fewest);
    state.counters["frames_lost"] = static_cast<double>(lost);
    // All sessions keep up with the clip when this is 1 or more.
    state.counters["read_s"] = seconds;
    state.counters["clip_s_per_read_s"] = seconds > 0 ? 8.0 / seconds : 0;
}

BENCHMARK(BM_RtspSessions)
    ->ArgNames({ "rtt_ms", "loss_pct" })
    ->Args({ 20, 1 })
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
