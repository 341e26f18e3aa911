// Media receivers as the transports make them, ticked by the receive
// handlers against the same receivers read on their socket's readiness
// (SetReadySock), both measured in one run.
// Idle: 256 receivers whose peers send nothing, as the sockets of sessions
// whose clients only report now and then; the figure is the process's CPU
// time per second of waiting.
// Stream: 16 receivers, each sent a 1316-byte datagram every 2 ms; the figures
// are the median and the 99th percentile of the time from send to read.
// Standard output carries the benchmark's report only.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Infra3/Print.h"
#include "net/NetFramework/MediaStreamReceiver.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/SockDgram.h"

using namespace Orvik::NetFramework;

namespace {

const int idleReceivers = 256;
const int streamReceivers = 16;
const int datagramSize = 1316;
// Over measureTime this makes 1000 rounds, so 16 receivers are sent 16000 datagrams.
const auto sendPeriod = std::chrono::milliseconds(2);
const auto measureTime = std::chrono::seconds(2);
// Used twice: to let the receivers' start-up pass before idle time is measured, and to let the
// last datagrams be read before the delays are collected.
const auto settleTime = std::chrono::milliseconds(200);

// A steady clock, so that setting the system time cannot distort a delay. Sender and receivers
// share the process, so their readings compare directly.
int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Covers all threads of the process, the framework's included; time spent asleep does not count.
double processCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads its own loopback UDP socket; each datagram starts with its send time.
class BenchReceiver : public CMediaStreamReceiver {
public:
    // The port is left at zero, so the kernel picks a free one for each receiver and getsockname
    // reads it back for the sender. The descriptor is attached before SetReadySock is given the
    // socket.
    explicit BenchReceiver(bool onReadiness)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
        m_address = address;
        m_sock.Attach(fd);
        if (onReadiness) {
            SetReadySock(&m_sock);
        }
    }

    const struct sockaddr_in& address() const { return m_address; }
    // The swap leaves the member empty, so a later call returns only delays recorded since.
    std::vector<int64_t> takeDelays()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<int64_t> delays;
        delays.swap(m_delays);
        return delays;
    }
    bool closed() const { return m_closed; }

    // Only sets a flag, because the object belongs to a unique_ptr and must not delete itself. The
    // flag is atomic since stopReceivers polls it from the benchmark's thread.
    int handle_closed(CNetHandler*) override
    {
        m_closed = true;
        return 0;
    }

protected:
    // Empties the socket on each call, in both modes. Running out of data returns 0, any other
    // error -1. Datagrams read in one batch are each timed from their own stamp, so time spent
    // queued in the socket counts as delay.
    int32_t handle_receive() override
    {
        // Larger than datagramSize, so a datagram is never cut short.
        char buffer[2048];
        for (;;) {
            ssize_t n = recv(m_sock.GetHandle(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
            }
            // Shorter datagrams carry no full time stamp and are skipped; for UDP a length of 0 is
            // an empty datagram, not the end of a stream.
            if (n >= static_cast<ssize_t>(sizeof(int64_t))) {
                int64_t sent;
                // Copied out because a char buffer need not be aligned for an int64_t.
                memcpy(&sent, buffer, sizeof(sent));
                std::lock_guard<std::mutex> guard(m_lock);
                m_delays.push_back(nowUs() - sent);
            }
        }
    }

private:
    CSockDgram m_sock;
    struct sockaddr_in m_address;
    std::mutex m_lock;
    std::vector<int64_t> m_delays;
    std::atomic<bool> m_closed{false};
};

// Each receiver is allocated separately, so its address stays the same while the vector grows.
std::vector<std::unique_ptr<BenchReceiver>> startReceivers(int count, bool onReadiness)
{
    std::vector<std::unique_ptr<BenchReceiver>> receivers;
    for (int i = 0; i < count; ++i) {
        receivers.emplace_back(new BenchReceiver(onReadiness));
        receivers.back()->StartReceive(0, 1.0f);
    }
    return receivers;
}

// Closes all receivers before waiting for any, so that their closings can overlap. The vector may
// be cleared only once each has seen handle_closed; earlier, the framework could call into a
// destroyed object.
void stopReceivers(std::vector<std::unique_ptr<BenchReceiver>>& receivers)
{
    for (auto& receiver : receivers) {
        receiver->Close();
    }
    for (auto& receiver : receivers) {
        while (!receiver->closed()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    receivers.clear();
}

const char* modeName(int onReadiness)
{
    return onReadiness != 0 ? "readiness" : "ticked";
}

void BM_IdleReceivers(benchmark::State& state)
{
    Orvik::Infra::setPrintLevel(2);
    InitNetFramework(4, 0);
    const bool onReadiness = state.range(0) != 0;
    double cpuPerSecond = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<BenchReceiver>> receivers = startReceivers(idleReceivers, onReadiness);
        std::this_thread::sleep_for(settleTime);
        double cpuBefore = processCpuSeconds();
        // The wall time is measured as well, since a sleep may last longer than asked. For
        // example, 0.05 s of CPU over 2 s of waiting gives 0.025, reported as 25 ms per second.
        int64_t wallBefore = nowUs();
        std::this_thread::sleep_for(measureTime);
        double cpu = processCpuSeconds() - cpuBefore;
        double wall = static_cast<double>(nowUs() - wallBefore) / 1e6;
        cpuPerSecond = cpu / wall;
        stopReceivers(receivers);
    }
    state.SetLabel(modeName(static_cast<int>(state.range(0))));
    state.counters["cpu_ms_per_s"] = cpuPerSecond * 1000;
}

void BM_StreamDelay(benchmark::State& state)
{
    Orvik::Infra::setPrintLevel(2);
    InitNetFramework(4, 0);
    const bool onReadiness = state.range(0) != 0;
    std::vector<int64_t> delays;
    for (auto _ : state) {
        std::vector<std::unique_ptr<BenchReceiver>> receivers = startReceivers(streamReceivers, onReadiness);
        int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::vector<char> datagram(datagramSize, 'm');
        // The schedule advances by fixed steps from here rather than from each wake-up, so
        // lateness does not add up: after a round that took 3 ms, sleep_until returns at once and
        // the next round catches up.
        auto next = std::chrono::steady_clock::now();
        const auto end = next + measureTime;
        while (next < end) {
            for (auto& receiver : receivers) {
                // Stamped anew for each receiver; one stamp per round would charge later receivers
                // for the sends before theirs.
                int64_t sent = nowUs();
                memcpy(datagram.data(), &sent, sizeof(sent));
                sendto(sender, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const struct sockaddr*>(&receiver->address()), sizeof(receiver->address()));
            }
            next += sendPeriod;
            std::this_thread::sleep_until(next);
        }
        close(sender);
        // Datagrams still on their way would otherwise be missing from the delays.
        std::this_thread::sleep_for(settleTime);
        for (auto& receiver : receivers) {
            std::vector<int64_t> own = receiver->takeDelays();
            delays.insert(delays.end(), own.begin(), own.end());
        }
        stopReceivers(receivers);
    }
    // The percentiles are picked by position, which needs sorted values: of 16000 delays, the
    // median is at index 8000 and the 99th percentile at 15840.
    std::sort(delays.begin(), delays.end());
    state.SetLabel(modeName(static_cast<int>(state.range(0))));
    // Lost datagrams leave no delay, so this count shows how many of those sent the other figures
    // rest on.
    state.counters["reads"] = static_cast<double>(delays.size());
    if (!delays.empty()) {
        state.counters["median_us"] = static_cast<double>(delays[delays.size() / 2]);
        state.counters["p99_us"] = static_cast<double>(delays[delays.size() * 99 / 100]);
    }
}

} // namespace

// Argument 0 runs the ticked mode and 1 the readiness mode. One iteration is enough, as each
// already lasts over two seconds by its own clock; real time is reported because the benchmark's
// thread mostly sleeps.
BENCHMARK(BM_IdleReceivers)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamDelay)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
