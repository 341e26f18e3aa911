// CPU of serving: 16, 64 and 256 clients over interleaved TCP and over UDP,
// playing one live H.264 clip (720p, 4 Mbit/s), from our server sessions on
// the test host (which replays the clip in real time, one source for all
// clients) and from the rig's GStreamer RTSP server serving the same clip
// as one shared media. The clients are the same for both: a child process
// of this program (run again with --clients) that opens every session,
// plays for a fixed time and counts the bytes it received; its CPU is in
// neither figure. Our CPU is this process's over the child's run (the
// reactor has 4 threads), GStreamer's that of its server process.
//
// Counters: server CPU seconds per delivered GB, clients per core (clients
// over the cores the server kept busy), delivered MB/s, and for ours the
// ratios to GStreamer at the same transport and client count (its runs are
// registered first): clients_per_core_x (goal >= 2) and cpu_per_GB_x
// (goal <= 0.5).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using StreamApp::ServerTest::CServedHost;
using StreamApp::ServerTest::CServerConfig;
using StreamApp::ServerTest::CTestRtspServer;
using StreamSvr::Rig::CChildProcess;

namespace {

const int playSeconds = 10;

std::string clipPath()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=1280x720:rate=25 -t 60 -c:v libx264 -preset veryfast "
                                "-b:v 4M -minrate 4M -maxrate 4M -bufsize 4M -g 25 -bf 0 -pix_fmt yuv420p",
        "mp4");
}

// ---- the clients' side, in the child process ----

// One client's connection and, over UDP, its RTP and RTCP sockets.
struct Client {
    int tcp = -1;
    int rtp = -1;
    int rtcp = -1;
    int cseq = 0;
    std::string pending;
};

int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundUdp(int& port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The sockets of the sessions that play, read while the others open (a
// server may stall on a client that does not read), and the bytes read.
std::vector<pollfd> s_playing;
long long s_received = 0;
std::vector<char> s_buffer(1 << 16);

// Reads what waits on the readable playing sockets.
void drainPlaying()
{
    for (pollfd& entry : s_playing) {
        if ((entry.revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
            continue;
        }
        for (;;) {
            ssize_t n = ::recv(entry.fd, s_buffer.data(), s_buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                if (n == 0) {
                    entry.fd = -1;
                }
                break;
            }
            s_received += n;
        }
    }
}

// Sends a request and reads its reply (with its body) within 60 s; empty on
// failure. Bytes after the reply stay pending (interleaved media).
std::string exchange(Client& client, const std::string& method, const std::string& url, const std::string& lines)
{
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++client.cseq) + "\r\n" + lines
        + "User-Agent: bench\r\n\r\n";
    if (::send(client.tcp, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        return "";
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        size_t head = client.pending.find("\r\n\r\n");
        if (head != std::string::npos && client.pending.compare(0, 5, "RTSP/") == 0) {
            size_t length = 0;
            size_t at = client.pending.find("Content-Length:");
            if (at == std::string::npos) {
                at = client.pending.find("Content-length:");
            }
            if (at != std::string::npos && at < head) {
                length = static_cast<size_t>(atoi(client.pending.c_str() + at + 15));
            }
            if (client.pending.size() >= head + 4 + length) {
                std::string reply = client.pending.substr(0, head + 4 + length);
                client.pending.erase(0, head + 4 + length);
                return reply;
            }
        }
        s_playing.push_back({ client.tcp, POLLIN, 0 });
        int ready = ::poll(s_playing.data(), s_playing.size(), 100);
        bool mine = (s_playing.back().revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        s_playing.pop_back();
        if (ready > 0) {
            drainPlaying();
        }
        if (!mine) {
            continue;
        }
        char buffer[65536];
        ssize_t n = ::recv(client.tcp, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return "";
        }
        client.pending.append(buffer, static_cast<size_t>(n));
        // Interleaved packets before the reply (none are expected) are skipped.
        while (client.pending.size() >= 4 && client.pending[0] == '$') {
            size_t length = (static_cast<uint8_t>(client.pending[2]) << 8) | static_cast<uint8_t>(client.pending[3]);
            if (client.pending.size() < 4 + length) {
                break;
            }
            client.pending.erase(0, 4 + length);
        }
    }
    return "";
}

int status(const std::string& reply) { return reply.size() > 9 ? atoi(reply.c_str() + 9) : 0; }

std::string headerOf(const std::string& reply, const std::string& name)
{
    size_t at = reply.find("\r\n" + name + ":");
    if (at == std::string::npos) {
        return "";
    }
    at = reply.find_first_not_of(' ', at + name.size() + 3);
    return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

// The SETUP URL of the first video track of the description.
std::string trackUrl(const std::string& url, const std::string& describe)
{
    size_t media = describe.find("m=video");
    size_t at = media == std::string::npos ? std::string::npos : describe.find("a=control:", media);
    if (at == std::string::npos) {
        return "";
    }
    at += 10;
    std::string control = describe.substr(at, describe.find_first_of("\r\n", at) - at);
    if (control.compare(0, 7, "rtsp://") == 0) {
        return control;
    }
    std::string base = headerOf(describe, "Content-Base");
    if (base.empty()) {
        base = url;
    }
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    return base + control;
}

bool open(Client& client, const std::string& url, int port, bool udp)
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
    std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    if (udp) {
        int rtpPort = 0;
        int rtcpPort = 0;
        client.rtp = boundUdp(rtpPort);
        client.rtcp = boundUdp(rtcpPort);
        if (client.rtp < 0 || client.rtcp < 0) {
            return false;
        }
        transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtcpPort)
            + "\r\n";
    }
    std::string setup = exchange(client, "SETUP", track, transport);
    std::string session = headerOf(setup, "Session");
    if (status(setup) != 200 || session.empty()) {
        return false;
    }
    // No range: a range would seek the shared media of the other clients.
    return status(exchange(client, "PLAY", url, "Session: " + session + "\r\n")) == 200;
}

// --clients PORT URL COUNT tcp|udp: opens COUNT sessions, reads everything
// for playSeconds, prints "<bytes> <sessions opened>".
int runClients(int port, const std::string& url, int count, bool udp)
{
    std::vector<Client> clients(static_cast<size_t>(count));
    int opened = 0;
    for (Client& client : clients) {
        if (!open(client, url, port, udp)) {
            continue;
        }
        ++opened;
        s_received += static_cast<long long>(client.pending.size());
        s_playing.push_back({ udp ? client.rtp : client.tcp, POLLIN, 0 });
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(playSeconds);
    while (std::chrono::steady_clock::now() < end) {
        if (::poll(s_playing.data(), s_playing.size(), 100) > 0) {
            drainPlaying();
        }
    }
    long long bytes = s_received;
    for (Client& client : clients) {
        for (int fd : { client.tcp, client.rtp, client.rtcp }) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    printf("%lld %d\n", bytes, opened);
    return opened == count ? 0 : 1;
}

// ---- the measuring side ----

std::string selfPath()
{
    char path[4096] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

double cpuOfSelf()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc.
double cpuOfProcess(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3 .. 15: utime and stime are the 12th and 13th after the name.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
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
    if (argc == 6 && std::strcmp(argv[1], "--clients") == 0) {
        return runClients(atoi(argv[2]), argv[3], atoi(argv[4]), std::strcmp(argv[5], "udp") == 0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
