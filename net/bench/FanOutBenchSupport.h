// What the fan-out benchmarks share: loopback TCP receivers read by a
// thread each, the process's CPU time and the readers' share of it.
#pragma once

#include <benchmark/benchmark.h>

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Infra3/Print.h"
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

// Log lines go to standard error, so that standard output carries the
// results only and --benchmark_format=json stays valid.
inline void printToStderr(const char* text)
{
    fputs(text, stderr);
}

inline void logToStderr()
{
    Orvik::Infra::setPrintHook(Orvik::Infra::PrintProc(&printToStderr));
}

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
    // The CPU time the reader threads have used so far.
    int64_t readersCpuUs() const
    {
        int64_t sum = 0;
        for (const auto& c : connections) {
            clockid_t clock;
            timespec used;
            if (pthread_getcpuclockid(const_cast<std::thread&>(c->reader).native_handle(), &clock) == 0 &&
                clock_gettime(clock, &used) == 0) {
                sum += used.tv_sec * 1000000LL + used.tv_nsec / 1000;
            }
        }
        return sum;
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

} // namespace FanOutBench
