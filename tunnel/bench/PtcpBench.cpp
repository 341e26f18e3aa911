// Goodput of PhonyTcp beside UDT, ENet's reliable channel and kernel TCP
// (Cubic), each through the same impaired path: two network namespaces of
// the benchmark's own, each with a TUN device, and a userspace impairer
// between the two devices that delays every IP packet by half the round
// trip and loses the given share. Every protocol gets 1 MiB windows and
// buffers where it can set them (ENet's protocol caps its window at 64 KiB);
// PhonyTcp also runs once with its 64 KiB default, shown apart. Kernel TCP's
// receive buffer is sized so that it advertises 1 MiB; the window it
// actually advertised is reported too. Every sender is given 64 KiB a call.
// PhonyTcp's receiving end runs in a process of its own, as a peer's does:
// the stack has one reactor thread per process, which would otherwise carry
// both ends. Needs root. Beside them, what one SACK datagram costs a stream
// (forged from far off, and a peer's own), measured in memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <udt/udt.h>

#include "base/Infra3/Print.h"
#include "tunnel/PTCP/Ptcp.h"
#include "tunnel/bench/ImpairedPath.h"
#include "tunnel/bench/PeerWindow.h"
#include "tunnel/tests/PeerProcess.h"
#include "tunnel/tests/UdpOn.h"

using Orvik::Memory::CPacket;
using namespace Orvik::Tou;

using TunnelBench::Clock;
using TunnelBench::inNamespace;

namespace {

const char* const senderIp = "10.201.0.1";
const char* const receiverIp = "10.201.0.2";
const int window = 1 << 20;
const int mtu = 1500;
// PhonyTcp's segment: its own mtu of 1480 less 52 bytes of headers. A larger
// packet still goes whole, in one IP packet here, but ends the send attempt
// it is in: one segment per ack and per send call.
const int ptcpPacket = 1428;
const auto measured = std::chrono::milliseconds(3000);
// Long enough for every protocol's window to have grown to its steady size
// at the cell's round trip: 25 round trips, at least half a second.
std::chrono::milliseconds warmUp(500);

void toStandardError(const char* text)
{
    fputs(text, stderr);
}

// The two namespaces and the impaired path between them, made once, with
// UDT and ENet started.
struct Path : TunnelBench::ImpairedPath {
    bool udtStarted = false;
    bool enetStarted = false;

    Path()
        : ImpairedPath("ptcpbench0", senderIp, "ptcpbench1", receiverIp)
    {
        // The stack's log lines would land in the benchmark's report.
        Orvik::Infra::setPrintHook(Orvik::Infra::PrintProc(&toStandardError));
        if (impairer == nullptr) {
            return;
        }
        udtStarted = UDT::startup() == 0;
        enetStarted = enet_initialize() == 0;
    }
    ~Path()
    {
        if (enetStarted) {
            enet_deinitialize();
        }
        if (udtStarted) {
            UDT::cleanup();
        }
    }
    static Path& instance()
    {
        static Path path;
        return path;
    }
};

int udpSocketOn(const char* ip, int port) { return TunnelTest::udpOn(ip, port, 4 << 20); }

sockaddr_in addressOf(const char* ip, int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Counts what the receiver got between the end of the warm-up and the end
// of the measurement; the sender runs until told to stop.
struct Meter {
    std::chrono::milliseconds warm = warmUp;
    std::chrono::milliseconds span = measured;
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    uint64_t atStart = 0;
    // Called at the end of the measured time, while both sides still run.
    std::function<void()> atEnd;
    // What the receiver got so far, where it counts elsewhere than in bytes.
    std::function<uint64_t()> received;
    uint64_t count() { return received ? received() : bytes.load(); }
    // CPU seconds both ends have run so far, where it is known; the
    // measured time's share, per GB received, ends in cpuPerGb.
    std::function<double()> cpu;
    double cpuPerGb = 0;
    double run(const std::function<void()>& sender, const std::function<void()>& receiver)
    {
        std::thread receiving(receiver);
        std::thread sending(sender);
        std::this_thread::sleep_for(warm);
        atStart = count();
        double cpuAtStart = cpu ? cpu() : 0;
        auto began = Clock::now();
        std::this_thread::sleep_for(span);
        uint64_t got = count() - atStart;
        if (cpu && got > 0) {
            cpuPerGb = (cpu() - cpuAtStart) / (static_cast<double>(got) / 1e9);
        }
        double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        if (atEnd) {
            atEnd();
        }
        stop = true;
        sending.join();
        receiving.join();
        return static_cast<double>(got) / seconds / 1e6;
    }
};

int nextPort()
{
    static int port = 41000;
    return ++port;
}

// Kernel TCP with Cubic, the receiver's SO_RCVBUF as given and a send
// buffer of 1 MiB (2 MiB as the kernel doubles it, as PhonyTcp's send buffer
// is twice its window); advertised gets the window the receiver advertised
// at the end.
double tcpGoodput(Path& path, int receiveBuffer, uint32_t* advertised, std::chrono::milliseconds span = measured)
{
    const int port = nextPort();
    int listener = -1;
    inNamespace(path.ns[1], [&] {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        TunnelBench::setReceiveBuffer(listener, receiveBuffer);
        sockaddr_in a = addressOf(receiverIp, port);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener, 1);
    });
    int client = -1;
    inNamespace(path.ns[0], [&] { client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &window, sizeof(window));
    setsockopt(client, IPPROTO_TCP, TCP_CONGESTION, "cubic", 5);
    sockaddr_in to = addressOf(receiverIp, port);
    if (connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(client);
        close(listener);
        return 0.0;
    }
    int server = accept(listener, nullptr, nullptr);
    timeval tick = {0, 100000};
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof(tick));
    Meter meter;
    meter.span = span;
    meter.atEnd = [&] { *advertised = TunnelBench::peerWindow(client); };
    double result = meter.run(
        [&] {
            std::vector<char> chunk(64 * 1024, 'x');
            while (!meter.stop) {
                ssize_t n = send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                (void)n;
            }
        },
        [&] {
            std::vector<char> in(256 * 1024);
            while (!meter.stop) {
                ssize_t n = recv(server, in.data(), in.size(), 0);
                if (n > 0) {
                    meter.bytes += static_cast<uint64_t>(n);
                }
            }
        });
    close(client);
    close(server);
    close(listener);
    return result;
}

// UDT over UDP sockets made in each namespace, 1 MiB buffers and a flight
// window of 1 MiB of packets.
double udtGoodput(Path& path)
{
    if (!path.udtStarted) {
        return 0.0;
    }
    // UDT shares one multiplexer between sockets bound to the same port
    // number, whatever their namespace: with one port the client would send
    // through the listener's socket. Each end gets a port and a multiplexer
    // of its own.
    const int port = nextPort();
    const int clientPort = nextPort();
    int udp[2] = {-1, -1};
    inNamespace(path.ns[0], [&] { udp[0] = udpSocketOn(senderIp, clientPort); });
    inNamespace(path.ns[1], [&] { udp[1] = udpSocketOn(receiverIp, port); });
    UDTSOCKET ends[2];
    UDTSOCKET listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    UDTSOCKET client = UDT::socket(AF_INET, SOCK_STREAM, 0);
    for (UDTSOCKET u : {listener, client}) {
        bool reuse = false;
        UDT::setsockopt(u, 0, UDT_REUSEADDR, &reuse, sizeof(reuse));
        int mss = mtu;
        int flight = window / (mtu - 44);
        UDT::setsockopt(u, 0, UDT_MSS, &mss, sizeof(mss));
        UDT::setsockopt(u, 0, UDT_FC, &flight, sizeof(flight));
        UDT::setsockopt(u, 0, UDT_SNDBUF, &window, sizeof(window));
        UDT::setsockopt(u, 0, UDT_RCVBUF, &window, sizeof(window));
        UDT::setsockopt(u, 0, UDP_SNDBUF, &window, sizeof(window));
        UDT::setsockopt(u, 0, UDP_RCVBUF, &window, sizeof(window));
    }
    // Once bound, UDT owns the UDP socket and closes it itself.
    if (UDT::bind2(listener, udp[1]) != 0) {
        close(udp[1]);
    }
    if (UDT::bind2(client, udp[0]) != 0) {
        close(udp[0]);
    }
    UDT::listen(listener, 1);
    int connected = 0;
    sockaddr_in to = addressOf(receiverIp, port);
    connected += UDT::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    if (connected == 0) {
        fprintf(stderr, "UDT connect failed: %s\n", UDT::getlasterror().getErrorMessage());
    }
    ends[0] = client;
    ends[1] = UDT::INVALID_SOCK;
    // A lost handshake leaves nothing to accept: do not wait for ever.
    bool blocking = false;
    UDT::setsockopt(listener, 0, UDT_RCVSYN, &blocking, sizeof(blocking));
    auto until = Clock::now() + std::chrono::seconds(10);
    while (connected == 1 && ends[1] == UDT::INVALID_SOCK && Clock::now() < until) {
        sockaddr_in from;
        int fromLength = sizeof(from);
        ends[1] = UDT::accept(listener, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (ends[1] == UDT::INVALID_SOCK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    connected += ends[1] != UDT::INVALID_SOCK;
    for (UDTSOCKET u : {ends[0], ends[1]}) {
        // Closing would otherwise wait up to 180 s for the unsent rest.
        linger now = {0, 0};
        UDT::setsockopt(u, 0, UDT_LINGER, &now, sizeof(now));
        int tick = 100;
        UDT::setsockopt(u, 0, UDT_SNDTIMEO, &tick, sizeof(tick));
        UDT::setsockopt(u, 0, UDT_RCVTIMEO, &tick, sizeof(tick));
    }
    double result = 0.0;
    if (connected == 2) {
        Meter meter;
        result = meter.run(
            [&] {
                std::vector<char> chunk(64 * 1024, 'x');
                while (!meter.stop) {
                    UDT::send(ends[0], chunk.data(), static_cast<int>(chunk.size()), 0);
                }
            },
            [&] {
                std::vector<char> in(256 * 1024);
                while (!meter.stop) {
                    int n = UDT::recv(ends[1], in.data(), static_cast<int>(in.size()), 0);
                    if (n > 0) {
                        meter.bytes += static_cast<uint64_t>(n);
                    }
                }
            });
    }
    UDT::close(ends[0]);
    UDT::close(ends[1]);
    UDT::close(listener);
    // UDT's collector removes closed sockets seconds later, and only then
    // closes their UDP sockets and stops their threads. Until then those
    // threads read from descriptor numbers that the next run would reuse.
    until = Clock::now() + std::chrono::seconds(60);
    for (UDTSOCKET u : {ends[0], ends[1], listener}) {
        while (UDT::getsockstate(u) != NONEXIST && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return result;
}

// ENet: one host per namespace, reliable packets on channel 0. One thread
// services both hosts, as ENet hosts are not thread-safe; the sender keeps
// a bounded amount queued.
double enetGoodput(Path& path)
{
    if (!path.enetStarted) {
        return 0.0;
    }
    const int port = nextPort();
    ENetHost* hosts[2] = {nullptr, nullptr};
    for (int side = 0; side < 2; ++side) {
        inNamespace(path.ns[side], [&] {
            ENetAddress address;
            enet_address_set_host_ip(&address, side == 0 ? senderIp : receiverIp);
            address.port = static_cast<enet_uint16>(port);
            hosts[side] = enet_host_create(&address, 1, 1, 0, 0);
        });
        if (hosts[side] == nullptr) {
            if (side == 1) {
                enet_host_destroy(hosts[0]);
            }
            return 0.0;
        }
        // Room for the same payload in one datagram: ENet's default of 1400
        // would cut every packet in two fragments.
        hosts[side]->mtu = mtu - 28;
        enet_socket_set_option(hosts[side]->socket, ENET_SOCKOPT_RCVBUF, window);
        enet_socket_set_option(hosts[side]->socket, ENET_SOCKOPT_SNDBUF, window);
    }
    ENetAddress to;
    enet_address_set_host_ip(&to, receiverIp);
    to.port = static_cast<enet_uint16>(port);
    ENetPeer* peer = enet_host_connect(hosts[0], &to, 1, 0);
    bool up = false;
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!up && Clock::now() < until) {
        ENetEvent event;
        for (int side = 0; side < 2; ++side) {
            while (enet_host_service(hosts[side], &event, 1) > 0) {
                up = up || (side == 0 && event.type == ENET_EVENT_TYPE_CONNECT);
            }
        }
    }
    double result = 0.0;
    if (up) {
        std::vector<uint8_t> payload(ptcpPacket, 'x');
        std::atomic<uint64_t> got{0};
        Meter meter;
        result = meter.run(
            [&] {
                while (!meter.stop) {
                    while (enet_list_size(&peer->outgoingCommands) < static_cast<size_t>(window / ptcpPacket)) {
                        ENetPacket* packet =
                            enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE);
                        if (enet_peer_send(peer, 0, packet) != 0) {
                            enet_packet_destroy(packet);
                            break;
                        }
                    }
                    ENetEvent event;
                    enet_host_service(hosts[0], &event, 0);
                    while (enet_host_service(hosts[1], &event, 0) > 0) {
                        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                            meter.bytes += event.packet->dataLength;
                            enet_packet_destroy(event.packet);
                        }
                    }
                    enet_host_flush(hosts[0]);
                    enet_host_flush(hosts[1]);
                    // Wait for either socket rather than spin.
                    pollfd p[2] = {{hosts[0]->socket, POLLIN, 0}, {hosts[1]->socket, POLLIN, 0}};
                    poll(p, 2, 1);
                }
            },
            [] {});
        (void)got;
    }
    enet_host_destroy(hosts[0]);
    enet_host_destroy(hosts[1]);
    return result;
}

// The stream reports readable after every segment, acks included: the
// writer waits for room only and the reader for data only, so that neither
// is woken for the other's event.
struct PtcpEvents : IPtcpNotify {
    explicit PtcpEvents(bool isReader)
        : reader(isReader)
    {
    }
    void onConnect(int) override { bump(connected); }
    void onException(int) override { bump(failed); }
    void onClose() override {}
    void onReadable() override
    {
        if (reader) {
            bump(events);
        }
    }
    void onWriteable() override
    {
        if (!reader) {
            bump(events);
        }
    }
    // The lock and the wake only when a thread waits, as a socket's wait
    // queue is woken only when it has a sleeper.
    void bump(std::atomic<int>& what)
    {
        ++what;
        ++total;
        if (waiting > 0) {
            std::lock_guard<std::mutex> g(m);
            cv.notify_all();
        }
    }
    // Taken before trying an operation; pause then returns as soon as an
    // event came after it, even one that came before the pause began.
    int mark() const { return total; }
    void pause(int seen)
    {
        std::unique_lock<std::mutex> g(m);
        // Counted before the event count is looked at under the lock: a bump
        // that this look misses sees the waiter and wakes it.
        ++waiting;
        cv.wait_for(g, std::chrono::milliseconds(5), [&] { return total != seen; });
        --waiting;
    }
    const bool reader;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> connected{0}, failed{0}, events{0}, total{0}, waiting{0};
};

// PhonyTcp in packet mode: packets that fit one IP packet, a receive buffer
// of the given size and a send buffer of twice that (0: its defaults, 64 KiB
// and 128 KiB), as the kernel's for an SO_SNDBUF of that size: the send
// buffer holds the data in flight as well as what waits.
CPtcp* ptcpEnd(PtcpEvents* events, int udp, int buffers)
{
    CPtcp* end = new CPtcp(events, 0);
    int one = 1, ackDelay = 10;
    end->setsockopt(ptcpOptPacketMode, &one, 4);
    end->setsockopt(ptcpOptAckDelay, &ackDelay, 4);
    if (buffers > 0) {
        int sendBuffer = 2 * buffers;
        end->setsockopt(ptcpOptSendBuffer, &sendBuffer, 4);
        end->setsockopt(ptcpOptRecvBuffer, &buffers, 4);
    }
    end->bind(udp);
    return end;
}

const char* const receiverFlag = "--ptcp-receiver";

// The receiving end, in a process of its own started in the receiver's
// namespace, as a peer is: the stack runs one reactor and one timer thread
// per process. It reads until its standard input closes; it writes "ready"
// once it listens, then for each line read from standard input the count of
// bytes received so far.
int ptcpReceiverMain(int port, int buffers)
{
    Orvik::Infra::setPrintHook(Orvik::Infra::PrintProc(&toStandardError));
    int udp = udpSocketOn(receiverIp, port);
    if (udp < 0) {
        return 1;
    }
    PtcpEvents events(true);
    CPtcp* end = ptcpEnd(&events, udp, buffers);
    if (end->listen(senderIp, port) != 0) {
        return 1;
    }
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::thread reading([&] {
        while (!stop) {
            CPacket in;
            int seen = events.mark();
            if (end->recv(in, false) > 0) {
                bytes += in.size();
                continue;
            }
            events.pause(seen);
        }
    });
    printf("ready\n");
    fflush(stdout);
    char request[64];
    while (fgets(request, sizeof(request), stdin) != nullptr) {
        struct rusage use;
        getrusage(RUSAGE_SELF, &use);
        const long long cpuUs = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000000LL + use.ru_utime.tv_usec +
                                use.ru_stime.tv_usec;
        printf("%llu %lld\n", static_cast<unsigned long long>(bytes.load()), cpuUs);
        fflush(stdout);
    }
    stop = true;
    reading.join();
    end->release();
    close(udp);
    return 0;
}

// This program again, as the receiving end, entered into the namespace the
// benchmark holds as ns; false when it did not come to listen.
struct ReceiverProcess {
    TunnelTest::CPeerProcess peer;

    bool start(int ns, int port, int buffers)
    {
        const std::string self = "/proc/" + std::to_string(getpid());
        return peer.start({"nsenter", "--net=" + self + "/fd/" + std::to_string(ns), self + "/exe", receiverFlag,
                   std::to_string(port), std::to_string(buffers)})
            && peer.waitFor("ready") == "ready";
    }
    uint64_t received()
    {
        if (!peer.writeLine("n")) {
            return 0;
        }
        char* rest = nullptr;
        const std::string line = peer.readLine();
        uint64_t bytes = std::strtoull(line.c_str(), &rest, 10);
        cpuSeconds = static_cast<double>(std::strtoll(rest, nullptr, 10)) / 1e6;
        return bytes;
    }
    // As of the last count.
    double cpuSeconds = 0;
};

// cpuPerGb, when given, gets the CPU seconds both ends ran per GB moved
// (the sending process's threads but the impairer's, and the receiving
// process).
double ptcpGoodput(Path& path, int buffers, double* cpuPerGb = nullptr)
{
    const int port = nextPort();
    ReceiverProcess receiver;
    if (!receiver.start(path.ns[1], port, buffers)) {
        fprintf(stderr, "PhonyTcp's receiving end did not start\n");
        return 0.0;
    }
    int udp = -1;
    inNamespace(path.ns[0], [&] { udp = udpSocketOn(senderIp, port); });
    PtcpEvents events(false);
    CPtcp* end = ptcpEnd(&events, udp, buffers);
    end->connect(receiverIp, port);
    auto until = Clock::now() + std::chrono::seconds(10);
    for (int seen = events.mark(); events.connected == 0 && events.failed == 0 && Clock::now() < until;
         seen = events.mark()) {
        events.pause(seen);
    }
    double result = 0.0;
    if (events.connected > 0) {
        Meter meter;
        meter.received = [&] { return receiver.received(); };
        // Read just after a count: the receiver's CPU as of that count.
        meter.cpu = [&] { return receiver.cpuSeconds + TunnelBench::processCpuSecondsBesideThePath(); };
        result = meter.run(
            [&] {
                // 64 KiB a call, as the others are given.
                std::vector<CPacket> batch(64 * 1024 / ptcpPacket);
                while (!meter.stop) {
                    for (CPacket& p : batch) {
                        if (!p.valid()) {
                            p = CPacket(ptcpPacket);
                            memset(p.getBuffer(), 'x', ptcpPacket);
                        }
                    }
                    int seen = events.mark();
                    int queued = 0;
                    if (end->sendv(batch.data(), static_cast<int>(batch.size()), &queued) > 0 && queued > 0) {
                        // The packets not taken go first in the next call.
                        std::rotate(batch.begin(), batch.begin() + queued, batch.end());
                        for (size_t i = batch.size() - static_cast<size_t>(queued); i < batch.size(); ++i) {
                            batch[i].reset();
                        }
                        continue;
                    }
                    events.pause(seen);
                }
            },
            [] {});
        if (cpuPerGb != nullptr) {
            *cpuPerGb = meter.cpuPerGb;
        }
    }
    end->release();
    close(udp);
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
            uint32_t seen = 0;
            tcpGoodput(path, tried, &seen, std::chrono::milliseconds(1000));
            tried = TunnelBench::receiveBufferFor(window, tried, seen);
        }
        buffer = tried;
    }
    return buffer;
}

// One cell of the grid: every protocol through the same path in turn.
void BM_Goodput(benchmark::State& state)
{
    Path& path = Path::instance();
    if (!path.impairFor(state)) {
        return;
    }
    tcpReceiveBuffer(path);
    path.impairFor(state);
    warmUp = std::max(std::chrono::milliseconds(500), std::chrono::milliseconds(25 * state.range(0)));
    double ptcp = 0, ptcpDefault = 0, udt = 0, enet = 0, tcp = 0;
    uint32_t tcpWindow = 0;
    for (auto _ : state) {
        ptcp = ptcpGoodput(path, window);
        ptcpDefault = ptcpGoodput(path, 0);
        udt = udtGoodput(path);
        enet = enetGoodput(path);
        tcp = tcpGoodput(path, tcpReceiveBuffer(path), &tcpWindow);
    }
    state.counters["ptcp_MBps"] = ptcp;
    state.counters["ptcp_64k_default_MBps"] = ptcpDefault;
    state.counters["udt_MBps"] = udt;
    state.counters["enet_MBps"] = enet;
    state.counters["tcp_MBps"] = tcp;
    state.counters["tcp_peer_window_KiB"] = tcpWindow / 1024.0;
    state.counters["tcp_rcvbuf_KiB"] = tcpReceiveBuffer(path) / 1024.0;
    state.counters["ptcp_vs_udt"] = udt > 0 ? ptcp / udt : 0;
    state.counters["ptcp_vs_tcp"] = tcp > 0 ? ptcp / tcp : 0;
    // Goodput per byte of window: PhonyTcp's 1 MiB against the window kernel TCP advertised.
    state.counters["ptcp_vs_tcp_per_window"] =
        tcp > 0 && tcpWindow > 0 ? (ptcp / window) / (tcp / tcpWindow) : 0;
}

// Without loss the protocols are within a few tenths of each other, and one
// run's figures move by as much on this machine: five runs of each cell,
// reported as their mean, median and spread.
BENCHMARK(BM_Goodput)
    ->ArgNames({"rtt_ms", "loss_pct"})
    ->ArgsProduct({{1, 20, 100}, {0}})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_Goodput)
    ->ArgNames({"rtt_ms", "loss_pct"})
    ->ArgsProduct({{1, 20, 100}, {1, 5}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// PhonyTcp against kernel TCP alone on a fast path, one after the other
// through the same path, 1 MiB windows, with the goal beside them: the
// round trip is the path's own (about 0.1 ms through the two devices and
// the impairer) plus rtt_us, the loss is loss_pct. Three runs, their median
// is the figure.
void BM_GoodputBesideTcp(benchmark::State& state)
{
    Path& path = Path::instance();
    if (!path.error.empty()) {
        state.SkipWithError(path.error.c_str());
        return;
    }
    tcpReceiveBuffer(path);
    const double loss = static_cast<double>(state.range(1)) / 100.0;
    path.impairer->set(std::chrono::microseconds(state.range(0) / 2), loss);
    warmUp = std::chrono::milliseconds(500);
    double ptcp = 0, tcp = 0, ptcpCpu = 0;
    uint32_t tcpWindow = 0;
    for (auto _ : state) {
        ptcp = ptcpGoodput(path, window, &ptcpCpu);
        tcp = tcpGoodput(path, tcpReceiveBuffer(path), &tcpWindow);
    }
    state.counters["ptcp_MBps"] = ptcp;
    state.counters["ptcp_cpu_s_per_GB"] = ptcpCpu;
    state.counters["tcp_MBps"] = tcp;
    state.counters["ptcp_vs_tcp"] = tcp > 0 ? ptcp / tcp : 0;
    state.counters["goal_vs_tcp"] = state.range(1) == 0 ? 0.8 : 0.5;
    state.counters["tcp_peer_window_KiB"] = tcpWindow / 1024.0;
}

BENCHMARK(BM_GoodputBesideTcp)
    ->ArgNames({"rtt_us", "loss_pct"})
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({0, 5})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// What a stream costs the reactor for one SACK datagram, measured on a
// stream in memory (no socket) with 1 MiB in flight in 1428-byte segments:
// a forged one whose 62 entries name a base far from the stream (as a host
// that spoofs the peer, blind to the stream, would send it), beside a
// peer's own with 62 entries inside the flight. Both include the rest of
// the datagram's handling (a duplicate ack, the bare ack sent back).
struct InMemoryEnd : IPhonyTcpNotify {
    CPhonyTcp tcp { this };
    std::vector<std::vector<uint8_t>> sent;
    void OnTcpOpen(CPhonyTcp*) override {}
    void OnTcpReadable(CPhonyTcp*) override {}
    void OnTcpWriteable(CPhonyTcp*) override {}
    void OnTcpClosed(CPhonyTcp*, int) override {}
    int TcpWritePacket(CPhonyTcp*, const struct iovec* vector, int count) override
    {
        std::vector<uint8_t> d;
        for (int i = 0; i < count; ++i) {
            const uint8_t* p = static_cast<const uint8_t*>(vector[i].iov_base);
            d.insert(d.end(), p, p + vector[i].iov_len);
        }
        sent.push_back(std::move(d));
        return 0;
    }
};

uint32_t& benchNow()
{
    static uint32_t now = 100000;
    return now;
}
uint32_t benchClock() { return benchNow(); }

void putBE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A bare ack with the given ack number and, when sackBase is given, a SACK
// option of 62 entries, each a hole of one segment, step bytes apart from it.
std::vector<uint8_t> bareAck(uint32_t seq, uint32_t ack, const uint32_t* sackBase = nullptr, uint32_t step = 0)
{
    std::vector<uint8_t> d(ptcpHeaderSize, 0);
    putBE32(&d[0], ptcpMagic);
    putBE32(&d[4], seq);
    putBE32(&d[8], ack);
    d[14] = 0xFF;
    d[15] = 0xFF;
    putBE32(&d[16], benchNow());
    if (sackBase != nullptr) {
        d[12] = 1;
        uint32_t base = *sackBase;
        d.insert(d.end(), {254, 0, 252, static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8),
                              static_cast<uint8_t>(base >> 16), static_cast<uint8_t>(base >> 24)});
        for (int i = 0; i < ptcpMaxSackEntries; ++i) {
            uint16_t start = static_cast<uint16_t>(i * step), end = static_cast<uint16_t>(i * step + ptcpPacket - 1);
            d.insert(d.end(), {static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8),
                                  static_cast<uint8_t>(end), static_cast<uint8_t>(end >> 8)});
        }
    }
    return d;
}

// a's stream, established with b's and 1 MiB of 1428-byte segments in flight.
void fillFlight(InMemoryEnd& a, InMemoryEnd& b)
{
    a.tcp.setClock(benchClock);
    b.tcp.setClock(benchClock);
    a.tcp.setOption(optSendBuffer, 4 * window);
    a.tcp.setOption(optRecvBuffer, window);
    b.tcp.setOption(optRecvBuffer, window);
    a.tcp.connect();
    const int established = Orvik::Tou::TCP_ESTABLISHED;
    for (int round = 0; round < 20 && (a.tcp.getState() != established || b.tcp.getState() != established); ++round) {
        for (InMemoryEnd* from : {&a, &b}) {
            InMemoryEnd* to = from == &a ? &b : &a;
            std::vector<std::vector<uint8_t>> out;
            out.swap(from->sent);
            for (const std::vector<uint8_t>& d : out) {
                to->tcp.notifyPacket(d.data(), d.size());
            }
        }
        benchNow() += 10;
        a.tcp.notifyClock(benchNow());
        b.tcp.notifyClock(benchNow());
    }
    CPacket p(ptcpPacket);
    memset(p.getBuffer(), 'x', ptcpPacket);
    while (a.tcp.getCwnd() < static_cast<uint32_t>(window) + ptcpPacket) {
        a.tcp.send(p);
        std::vector<uint8_t> ack = bareAck(b.tcp.getSndNxt(), a.tcp.getSndNxt());
        a.tcp.notifyPacket(ack.data(), ack.size());
        a.sent.clear();
    }
    while (a.tcp.getBytesInFlight() + ptcpPacket <= static_cast<uint32_t>(window)) {
        if (a.tcp.send(p) < 0) {
            break;
        }
    }
    a.sent.clear();
}

// Microseconds a datagram, over many of them.
double usPerDatagram(InMemoryEnd& a, const std::vector<uint8_t>& d)
{
    const int count = 20000;
    auto began = Clock::now();
    for (int i = 0; i < count; ++i) {
        a.tcp.notifyPacket(d.data(), d.size());
        if (a.sent.size() > 1000) {
            a.sent.clear();
        }
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - began).count() / count;
    a.sent.clear();
    return us;
}

void BM_SackDatagramCost(benchmark::State& state)
{
    double forged = 0, near = 0;
    uint64_t dropped = 0, inFlight = 0;
    for (auto _ : state) {
        InMemoryEnd a, b;
        fillFlight(a, b);
        inFlight = a.tcp.getBytesInFlight();
        const uint32_t una = a.tcp.getSndUna();
        // Blind: the stream's sequence numbers start at 0; the base is almost
        // half the sequence space behind them.
        const uint32_t farBase = una - 0x7FF00000u;
        forged = usPerDatagram(a, bareAck(b.tcp.getSndNxt(), 0, &farBase, 2 * ptcpPacket));
        dropped = a.tcp.getSackDropped();
        // The peer's own: its base is una, a hole every 8 segments of the flight.
        near = usPerDatagram(a, bareAck(b.tcp.getSndNxt(), una, &una, 8 * ptcpPacket));
    }
    state.counters["forged_far_us_per_datagram"] = forged;
    state.counters["forged_far_goal_us"] = 5;
    state.counters["near_us_per_datagram"] = near;
    state.counters["in_flight_KiB"] = static_cast<double>(inFlight) / 1024.0;
    state.counters["far_entries_dropped"] = static_cast<double>(dropped);
}

BENCHMARK(BM_SackDatagramCost)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], receiverFlag) == 0) {
        return ptcpReceiverMain(atoi(argv[2]), atoi(argv[3]));
    }
    // A receiving end that died must fail its cell, not end the program.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
