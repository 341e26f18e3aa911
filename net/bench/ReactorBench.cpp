// The reactor against libevent on the same work. Datagrams: each loopback UDP
// socket sends to itself, every datagram read is sent again (eight in flight
// per socket), and a readiness callback reads up to 64; the rate is datagrams
// read per second. Timers: 100 timers re-armed for 10 ms from each callback;
// lateness is the firing time less the armed time plus 10 ms (the reactor
// counts a time-out due up to 2 ms before its end, so it may be negative).
// libevent runs twice: one event base on one thread, and one event base per
// reactor pool thread with the sockets or timers dealt out among them, as a
// server with a loop per core runs it; "threads" says which.
#include <benchmark/benchmark.h>

#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The pool as the players start it; the per-thread libevent runs use as many
// event bases as it has threads.
int reactorThreads()
{
    InitNetFramework(4, 0);
    return CNetThread::ThreadCount();
}

void onLibeventStop(evutil_socket_t, short, void* base)
{
    event_base_loopbreak(static_cast<event_base*>(base));
}

// Event bases, each dispatched by its own thread; item i goes to base
// i % count. Each base stops itself when its stop socket turns readable, so
// none needs libevent's locking to be told from another thread.
class LibeventLoops {
public:
    explicit LibeventLoops(int count)
    {
        for (int i = 0; i < count; ++i) {
            Base b;
            b.base = event_base_new();
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, b.stop) != 0) {
                b.stop[0] = b.stop[1] = -1;
            }
            m_bases.push_back(b);
            m_events.push_back(event_new(b.base, b.stop[0], EV_READ, onLibeventStop, b.base));
            event_add(m_events.back(), nullptr);
        }
    }
    ~LibeventLoops()
    {
        stop();
        for (event* ev : m_events) {
            event_free(ev);
        }
        for (Base& b : m_bases) {
            close(b.stop[0]);
            close(b.stop[1]);
            event_base_free(b.base);
        }
    }
    LibeventLoops(const LibeventLoops&) = delete;
    LibeventLoops& operator=(const LibeventLoops&) = delete;

    bool valid() const
    {
        return std::all_of(m_bases.begin(), m_bases.end(), [](const Base& b) { return b.stop[0] >= 0; });
    }
    // An event of base i % count, freed with the loops; the caller adds it.
    event* newEvent(size_t i, evutil_socket_t fd, short what, event_callback_fn callback, void* arg)
    {
        m_events.push_back(event_new(m_bases[i % m_bases.size()].base, fd, what, callback, arg));
        return m_events.back();
    }
    void start()
    {
        for (Base& b : m_bases) {
            event_base* base = b.base;
            m_threads.emplace_back([base] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
        }
    }
    void stop()
    {
        if (m_threads.empty()) {
            return;
        }
        for (Base& b : m_bases) {
            char wake = 0;
            send(b.stop[1], &wake, 1, MSG_NOSIGNAL);
        }
        for (std::thread& t : m_threads) {
            t.join();
        }
        m_threads.clear();
    }

private:
    struct Base {
        event_base* base = nullptr;
        int stop[2] = {-1, -1};
    };
    std::vector<Base> m_bases;
    std::vector<event*> m_events;
    std::vector<std::thread> m_threads;
};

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
    state.counters["threads"] = reactorThreads();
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

void libeventDatagrams(benchmark::State& state, int threads)
{
    state.counters["threads"] = threads;
    std::vector<std::unique_ptr<Loop>> loops;
    LibeventLoops libevent(threads);
    if (!libevent.valid()) {
        state.SkipWithError("stop socket");
        return;
    }
    for (int i = 0; i < state.range(0); ++i) {
        loops.emplace_back(new Loop);
        if (!loops.back()->open()) {
            state.SkipWithError("socket");
            return;
        }
        event_add(libevent.newEvent(static_cast<size_t>(i), loops.back()->sock.GetHandle(), EV_READ | EV_PERSIST,
                                    onLibeventReadable, loops.back().get()),
                  nullptr);
    }
    libevent.start();
    runDatagrams(state, loops);
    libevent.stop();
}

void BM_LibeventDatagrams(benchmark::State& state)
{
    libeventDatagrams(state, 1);
}

void BM_LibeventPerThreadDatagrams(benchmark::State& state)
{
    libeventDatagrams(state, reactorThreads());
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
    state.counters["threads"] = reactorThreads();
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

void libeventTimers(benchmark::State& state, int threads)
{
    state.counters["threads"] = threads;
    for (auto _ : state) {
        Lateness lateness;
        std::vector<LibeventTimer> timers(timerCount);
        LibeventLoops libevent(threads);
        if (!libevent.valid()) {
            state.SkipWithError("stop socket");
            return;
        }
        for (int i = 0; i < timerCount; ++i) {
            LibeventTimer& t = timers[static_cast<size_t>(i)];
            t.lateness = &lateness;
            t.ev = libevent.newEvent(static_cast<size_t>(i), -1, 0, onLibeventTimer, &t);
            struct timeval first = {0, static_cast<suseconds_t>(timerPeriod * i / timerCount + 1000)};
            evtimer_add(t.ev, &first);
        }
        libevent.start();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        libevent.stop();
        lateness.report(state);
    }
}

void BM_LibeventTimers(benchmark::State& state)
{
    libeventTimers(state, 1);
}

void BM_LibeventPerThreadTimers(benchmark::State& state)
{
    libeventTimers(state, reactorThreads());
}

} // namespace

BENCHMARK(BM_ReactorDatagrams)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibeventDatagrams)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibeventPerThreadDatagrams)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReactorTimers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibeventTimers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibeventPerThreadTimers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
