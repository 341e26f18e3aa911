// What the fan-out benchmarks share: loopback TCP receivers read by a
// blocking thread each, the process's CPU time, the fan-out of a 4 Mbit/s
// stream through a CMediaBuffer with one CMediaStreamSender per receiver,
// and its report.
#pragma once

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/NetFramework/MediaBuffer.h"
#include "net/NetFramework/MediaStreamSender.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/SockAcceptor.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockStream.h"

namespace FanOutBench {

using namespace Orvik::NetFramework;

inline const int frameBytes = 20000;
inline const int64_t aheadLimit = 16 * frameBytes;
inline const int socketBuffer = 1 << 20;

inline int64_t processCpuUs()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// A frame body shared by every packet put: no copy on the producer side.
class SharedPacket : public CMediaPacket {
public:
    explicit SharedPacket(uint8_t* bytes) : m_bytes(bytes) {}
    void release() override { delete this; }
    uint8_t* getPacketBuffer() override { return m_bytes; }

private:
    uint8_t* m_bytes;
};

// One loopback TCP connection and a thread reading its client side.
struct Connection {
    CSockAcceptor acceptor;
    CSockStream client;
    std::unique_ptr<CSockStream> server;
    std::atomic<int64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader;

    // progress is signalled when a read takes this reader to wanted, so that
    // a waiting producer wakes when it can go on, not on every read.
    bool open(std::mutex& mutex, std::condition_variable& progress, const std::atomic<int64_t>& wanted)
    {
        CSockAddrIPv4 local("127.0.0.1", 0);
        CSockAddrStorage listenAddr;
        CSockAddrStorage peer;
        if (acceptor.Open(&local) != 0 || acceptor.GetLocalAddr(&listenAddr) != 0 ||
            client.Connect(&listenAddr) != 0) {
            return false;
        }
        for (int i = 0; i < 10000 && server == nullptr; ++i) {
            server = acceptor.Accept(&peer);
            if (server == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (server == nullptr) {
            return false;
        }
        server->SetSockSendBuf(socketBuffer);
        client.SetSockRecvBuf(socketBuffer);
        // The reader sleeps in poll until bytes come, so that the process's
        // CPU time is the sending side's; it looks at stop every 20 ms.
        reader = std::thread([this, &mutex, &progress, &wanted] {
            std::vector<char> buffer(65536);
            pollfd readable = {client.GetHandle(), POLLIN, 0};
            while (!stop) {
                if (poll(&readable, 1, 20) <= 0) {
                    continue;
                }
                ssize_t n = recv(client.GetHandle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    int64_t before = received.fetch_add(n);
                    int64_t want = wanted.load();
                    if (before < want && before + n >= want) {
                        std::lock_guard<std::mutex> guard(mutex);
                        progress.notify_all();
                    }
                }
            }
        });
        return true;
    }
    ~Connection()
    {
        stop = true;
        if (reader.joinable()) {
            reader.join();
        }
    }
};

struct Receivers {
    std::mutex mutex;
    std::condition_variable progress;
    // What the waiting producer needs of every reader; set under mutex
    // before it looks, so that the reader that reaches it after the look
    // sees it (both sequentially consistent).
    std::atomic<int64_t> wanted{0};
    // Declared last: the readers go before what they signal.
    std::vector<std::unique_ptr<Connection>> connections;

    bool open(int count)
    {
        for (int i = 0; i < count; ++i) {
            connections.emplace_back(new Connection);
            if (!connections.back()->open(mutex, progress, wanted)) {
                return false;
            }
        }
        return true;
    }
    // Sleeps until every reader has at least least bytes or the time is up;
    // the producers wait here without spinning.
    void waitForSlowest(int64_t least, std::chrono::microseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        wanted = least;
        progress.wait_for(lock, limit, [&] { return slowest() >= least; });
    }
    int64_t slowest() const
    {
        int64_t least = INT64_MAX;
        for (const auto& c : connections) {
            least = std::min<int64_t>(least, c->received);
        }
        return least;
    }
    int64_t total() const
    {
        int64_t sum = 0;
        for (const auto& c : connections) {
            sum += c->received;
        }
        return sum;
    }
};

inline void report(benchmark::State& state, const Receivers& receivers, int64_t startCpu, int64_t delivered)
{
    int64_t frames = static_cast<int64_t>(state.iterations());
    state.SetBytesProcessed(delivered);
    state.counters["cpu_us/frame"] =
        benchmark::Counter(frames > 0 ? static_cast<double>(processCpuUs() - startCpu) / frames : 0);
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(delivered) / 1e6, benchmark::Counter::kIsRate);
    state.counters["receivers"] = static_cast<double>(receivers.connections.size());
    state.counters["cpu_s/GB"] =
        benchmark::Counter(delivered > 0 ? static_cast<double>(processCpuUs() - startCpu) / 1e6 / (delivered / 1e9) : 0);
}

inline void BM_FanOut(benchmark::State& state)
{
    InitNetFramework(4, 0);
    Receivers receivers;
    if (!receivers.open(static_cast<int>(state.range(0)))) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::vector<uint8_t> body(frameBytes, 0x5A);
    int64_t put = 0;
    {
        CMediaBuffer buffer;
        std::vector<CMediaStreamSender*> senders;
        for (auto& c : receivers.connections) {
            CMediaStreamSender* sender = CMediaStreamSender::Create();
            sender->SetStream(c->server.get());
            buffer.add_sender(sender);
            senders.push_back(sender);
        }
        int64_t startCpu = processCpuUs();
        int sequence = 0;
        for (auto _ : state) {
            // Every 25th frame is a key frame.
            int level = sequence++ % 25 == 0 ? 1 : 10;
            buffer.put_packet(new SharedPacket(body.data()), frameBytes, true, level);
            put += frameBytes;
            // Waits for the readers as the adaptive sender's benchmark does;
            // whatever a full socket held back goes on each wake.
            while (put - receivers.slowest() > aheadLimit) {
                buffer.Flush();
                receivers.waitForSlowest(put - aheadLimit, std::chrono::milliseconds(1));
            }
        }
        while (receivers.slowest() < put) {
            buffer.Flush();
            receivers.waitForSlowest(put, std::chrono::milliseconds(1));
        }
        report(state, receivers, startCpu, receivers.total());
        for (CMediaStreamSender* sender : senders) {
            buffer.del_sender(sender);
            sender->DetachStream();
            sender->Close();
        }
    }
}

} // namespace FanOutBench
