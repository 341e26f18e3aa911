// The reactor against libevent on the same work. Datagrams: each loopback UDP
// socket sends to itself, every datagram read is sent again (eight in flight
// per socket), and a readiness callback reads up to 64; the rate is datagrams
// read per second. Timers: 100 timers re-armed for 10 ms from each callback;
// lateness is the firing time less the armed time plus 10 ms (the reactor
// counts a time-out due up to 2 ms before its end, so it may be negative).
#include <benchmark/benchmark.h>

#include <event2/event.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/NetFramework/NetHandler.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockDgram.h"

using namespace Orvik::NetFramework;

namespace {

const int inFlight = 8;
const int batch = 64;
const int datagramSize = 64;
const int timerCount = 100;
const int64_t timerPeriod = 10000;

int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct alignas(64) Counter {
    std::atomic<long> value{0};
};

// One socket sending to itself; the same read-and-resend for both libraries.
struct Loop {
    CSockDgram sock;
    Counter received;

    bool open()
    {
        CSockAddrIPv4 local("127.0.0.1", 0);
        CSockAddrStorage bound;
        return sock.Open(&local) == 0 && sock.GetLocalAddr(&bound) == 0 && sock.SetRemote(&bound) == 0;
    }
    void prime()
    {
        char data[datagramSize] = {};
        for (int i = 0; i < inFlight; ++i) {
            sock.Send(data, sizeof(data));
        }
    }
    void onReadable()
    {
        char data[2048];
        for (int i = 0; i < batch; ++i) {
            int n = sock.Recv(data, sizeof(data));
            if (n <= 0) {
                return;
            }
            received.value.fetch_add(1, std::memory_order_relaxed);
            sock.Send(data, n);
        }
    }
};

long total(const std::vector<std::unique_ptr<Loop>>& loops)
{
    long sum = 0;
    for (const auto& loop : loops) {
        sum += loop->received.value.load(std::memory_order_relaxed);
    }
    return sum;
}

// Each iteration lasts until the loops have read this many more datagrams.
void runDatagrams(benchmark::State& state, std::vector<std::unique_ptr<Loop>>& loops)
{
    const long perIteration = 200000;
    for (auto& loop : loops) {
        loop->prime();
    }
    for (auto _ : state) {
        long target = total(loops) + perIteration;
        while (total(loops) < target) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    state.SetItemsProcessed(state.iterations() * perIteration);
    state.counters["datagrams_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * perIteration), benchmark::Counter::kIsRate);
}

class DgramHandler : public CNetHandler {
public:
    explicit DgramHandler(Loop* loop) : m_loop(loop) {}
    int handle_input(int) override
    {
        m_loop->onReadable();
        return 0;
    }
    int handle_closed(CNetHandler*) override
    {
        closed = true;
        return 0;
    }
    std::atomic<bool> closed{false};

private:
    Loop* m_loop;
};

void waitClosed(const std::vector<std::unique_ptr<DgramHandler>>& handlers)
{
    for (const auto& h : handlers) {
        while (!h->closed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void BM_ReactorDatagrams(benchmark::State& state)
{
    InitNetFramework(4, 0);
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::unique_ptr<DgramHandler>> handlers;
    for (int i = 0; i < state.range(0); ++i) {
        loops.emplace_back(new Loop);
        if (!loops.back()->open()) {
            state.SkipWithError("socket");
            return;
        }
        handlers.emplace_back(new DgramHandler(loops.back().get()));
        handlers.back()->RegisterSock(loops.back()->sock, CNetHandler::maskRead, 0);
    }
    runDatagrams(state, loops);
    for (auto& h : handlers) {
        h->Close();
    }
    waitClosed(handlers);
}

void onLibeventReadable(evutil_socket_t, short, void* loop)
{
    static_cast<Loop*>(loop)->onReadable();
}

void BM_LibeventDatagrams(benchmark::State& state)
{
    std::vector<std::unique_ptr<Loop>> loops;
    event_base* base = event_base_new();
    std::vector<event*> events;
    for (int i = 0; i < state.range(0); ++i) {
        loops.emplace_back(new Loop);
        if (!loops.back()->open()) {
            state.SkipWithError("socket");
            return;
        }
        events.push_back(event_new(base, loops.back()->sock.GetHandle(), EV_READ | EV_PERSIST, onLibeventReadable,
                                   loops.back().get()));
        event_add(events.back(), nullptr);
    }
    std::thread dispatcher([base] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
    runDatagrams(state, loops);
    event_base_loopbreak(base);
    dispatcher.join();
    for (event* ev : events) {
        event_free(ev);
    }
    event_base_free(base);
}

// Lateness samples of one run.
struct Lateness {
    std::mutex lock;
    std::vector<int64_t> samples;

    void add(int64_t value)
    {
        std::lock_guard<std::mutex> guard(lock);
        samples.push_back(value);
    }
    void report(benchmark::State& state)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (samples.empty()) {
            return;
        }
        std::sort(samples.begin(), samples.end());
        auto at = [this](double q) {
            return static_cast<double>(samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]);
        };
        state.counters["late_p50_us"] = at(0.50);
        state.counters["late_p99_us"] = at(0.99);
        state.counters["late_min_us"] = at(0.0);
        state.counters["samples"] = static_cast<double>(samples.size());
    }
};

class TimerHandler : public CNetHandler {
public:
    explicit TimerHandler(Lateness* lateness) : m_lateness(lateness) {}
    int64_t handle_timeout(int) override
    {
        int64_t now = nowUs();
        if (m_armed != 0) {
            m_lateness->add(now - m_armed - timerPeriod);
        }
        m_armed = nowUs();
        return timerPeriod;
    }
    int handle_closed(CNetHandler*) override
    {
        closed = true;
        return 0;
    }
    int64_t m_armed = 0;
    std::atomic<bool> closed{false};

private:
    Lateness* m_lateness;
};

void BM_ReactorTimers(benchmark::State& state)
{
    InitNetFramework(4, 0);
    for (auto _ : state) {
        Lateness lateness;
        std::vector<std::unique_ptr<TimerHandler>> timers;
        for (int i = 0; i < timerCount; ++i) {
            timers.emplace_back(new TimerHandler(&lateness));
            timers.back()->SetTimer(timerPeriod * i / timerCount + 1000);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (auto& t : timers) {
            t->Close();
        }
        for (auto& t : timers) {
            while (!t->closed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        lateness.report(state);
    }
}

struct LibeventTimer {
    event* ev = nullptr;
    int64_t armed = 0;
    Lateness* lateness = nullptr;
};

void onLibeventTimer(evutil_socket_t, short, void* arg)
{
    LibeventTimer* t = static_cast<LibeventTimer*>(arg);
    int64_t now = nowUs();
    if (t->armed != 0) {
        t->lateness->add(now - t->armed - timerPeriod);
    }
    struct timeval period = {0, static_cast<suseconds_t>(timerPeriod)};
    t->armed = nowUs();
    evtimer_add(t->ev, &period);
}

void BM_LibeventTimers(benchmark::State& state)
{
    for (auto _ : state) {
        Lateness lateness;
        event_base* base = event_base_new();
        std::vector<LibeventTimer> timers(timerCount);
        for (int i = 0; i < timerCount; ++i) {
            timers[static_cast<size_t>(i)].lateness = &lateness;
            timers[static_cast<size_t>(i)].ev = evtimer_new(base, onLibeventTimer, &timers[static_cast<size_t>(i)]);
            struct timeval first = {0, static_cast<suseconds_t>(timerPeriod * i / timerCount + 1000)};
            evtimer_add(timers[static_cast<size_t>(i)].ev, &first);
        }
        std::thread dispatcher([base] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        event_base_loopbreak(base);
        dispatcher.join();
        for (auto& t : timers) {
            event_free(t.ev);
        }
        event_base_free(base);
        lateness.report(state);
    }
}

} // namespace

BENCHMARK(BM_ReactorDatagrams)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibeventDatagrams)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReactorTimers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibeventTimers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
