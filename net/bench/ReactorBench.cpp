// The reactor against libevent on the same work, both measured in one run.
// libevent gets one event base per reactor pool thread, each dispatched by a
// thread of its own, with the sockets or timers dealt out among them, as a
// server with a loop per core runs it.
// Datagrams: each loopback UDP socket sends to itself, every datagram read is
// sent again (eight in flight per socket), and a readiness callback reads up
// to 64; the rate is datagrams read per second, the median of the turns. The
// two run in alternating turns of a fixed length, so that a machine busy with
// other work weighs on both alike.
// Timers: 100 timers re-armed for 10 ms from each callback, in alternating
// turns of a second; the figure is the 99th percentile of the lateness over all
// turns, which is the firing time less the armed time plus 10 ms (the reactor
// counts a time-out due up to 2 ms before its end, so it may be negative).
// Standard output carries the benchmark's report only: diagnostics go to
// standard error.
#include <benchmark/benchmark.h>

#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Infra3/Print.h"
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
const int turns = 6;
const auto turnLength = std::chrono::milliseconds(300);
const auto quietTime = std::chrono::milliseconds(50);
const int timerCount = 100;
const int64_t timerPeriod = 10000;
const int timerTurns = 3;
const auto timerTurnLength = std::chrono::seconds(1);

int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void toStandardError(const char* text)
{
    fputs(text, stderr);
}

// The pool as the players start it; libevent gets as many event bases as it
// has threads.
int reactorThreads()
{
    Orvik::Infra::setPrintHook(Orvik::Infra::PrintProc(&toStandardError));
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
// Between turns it only reads, so its datagrams run out.
struct Loop {
    CSockDgram sock;
    Counter received;
    const std::atomic<bool>* running = nullptr;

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
            if (running->load(std::memory_order_relaxed)) {
                received.value.fetch_add(1, std::memory_order_relaxed);
                sock.Send(data, n);
            }
        }
    }
};

typedef std::vector<std::unique_ptr<Loop>> Loops;

bool openLoops(Loops& loops, int count, const std::atomic<bool>* running)
{
    for (int i = 0; i < count; ++i) {
        loops.emplace_back(new Loop);
        loops.back()->running = running;
        if (!loops.back()->open()) {
            return false;
        }
    }
    return true;
}

long total(const Loops& loops)
{
    long sum = 0;
    for (const auto& loop : loops) {
        sum += loop->received.value.load(std::memory_order_relaxed);
    }
    return sum;
}

// One turn of traffic; datagrams per second read during it.
double turn(Loops& loops, std::atomic<bool>& running)
{
    running = true;
    for (auto& loop : loops) {
        loop->prime();
    }
    long before = total(loops);
    int64_t began = nowUs();
    std::this_thread::sleep_for(turnLength);
    long read = total(loops) - before;
    int64_t ended = nowUs();
    running = false;
    std::this_thread::sleep_for(quietTime);
    return static_cast<double>(read) * 1e6 / static_cast<double>(ended - began);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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

void onLibeventReadable(evutil_socket_t, short, void* loop)
{
    static_cast<Loop*>(loop)->onReadable();
}

void BM_Datagrams(benchmark::State& state)
{
    int threads = reactorThreads();
    int sockets = static_cast<int>(state.range(0));
    std::atomic<bool> ourRunning{false};
    std::atomic<bool> peerRunning{false};
    Loops ours;
    Loops peer;
    LibeventLoops libevent(threads);
    if (!openLoops(ours, sockets, &ourRunning) || !openLoops(peer, sockets, &peerRunning) || !libevent.valid()) {
        state.SkipWithError("socket");
        return;
    }
    std::vector<std::unique_ptr<DgramHandler>> handlers;
    for (auto& loop : ours) {
        handlers.emplace_back(new DgramHandler(loop.get()));
        handlers.back()->RegisterSock(loop->sock, CNetHandler::maskRead, 0);
    }
    for (size_t i = 0; i < peer.size(); ++i) {
        event_add(libevent.newEvent(i, peer[i]->sock.GetHandle(), EV_READ | EV_PERSIST, onLibeventReadable,
                                    peer[i].get()),
                  nullptr);
    }
    libevent.start();
    std::vector<double> ourRates;
    std::vector<double> peerRates;
    for (auto _ : state) {
        // Turns in the order ABBA..., so that neither side always goes first.
        for (int i = 0; i < turns; ++i) {
            if (i % 2 == 0) {
                ourRates.push_back(turn(ours, ourRunning));
                peerRates.push_back(turn(peer, peerRunning));
            } else {
                peerRates.push_back(turn(peer, peerRunning));
                ourRates.push_back(turn(ours, ourRunning));
            }
        }
    }
    libevent.stop();
    for (auto& h : handlers) {
        h->Close();
    }
    for (const auto& h : handlers) {
        while (!h->closed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    double our = median(ourRates);
    double theirs = median(peerRates);
    state.counters["threads"] = threads;
    state.counters["reactor_dgram_per_s"] = our;
    state.counters["libevent_dgram_per_s"] = theirs;
    state.counters["ratio"] = theirs > 0 ? our / theirs : 0;
}

// Lateness samples.
struct Lateness {
    std::mutex lock;
    std::vector<int64_t> samples;

    void add(int64_t value)
    {
        std::lock_guard<std::mutex> guard(lock);
        samples.push_back(value);
    }
    double at(double q)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (samples.empty()) {
            return 0;
        }
        std::sort(samples.begin(), samples.end());
        return static_cast<double>(samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]);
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

void reactorTimers(Lateness& lateness)
{
    std::vector<std::unique_ptr<TimerHandler>> timers;
    for (int i = 0; i < timerCount; ++i) {
        timers.emplace_back(new TimerHandler(&lateness));
        timers.back()->SetTimer(timerPeriod * i / timerCount + 1000);
    }
    std::this_thread::sleep_for(timerTurnLength);
    for (auto& t : timers) {
        t->Close();
    }
    for (auto& t : timers) {
        while (!t->closed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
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

bool libeventTimers(Lateness& lateness, int threads)
{
    std::vector<LibeventTimer> timers(timerCount);
    LibeventLoops libevent(threads);
    if (!libevent.valid()) {
        return false;
    }
    for (int i = 0; i < timerCount; ++i) {
        LibeventTimer& t = timers[static_cast<size_t>(i)];
        t.lateness = &lateness;
        t.ev = libevent.newEvent(static_cast<size_t>(i), -1, 0, onLibeventTimer, &t);
        struct timeval first = {0, static_cast<suseconds_t>(timerPeriod * i / timerCount + 1000)};
        evtimer_add(t.ev, &first);
    }
    libevent.start();
    std::this_thread::sleep_for(timerTurnLength);
    libevent.stop();
    return true;
}

void BM_TimerLateness(benchmark::State& state)
{
    int threads = reactorThreads();
    Lateness ours;
    Lateness peer;
    for (auto _ : state) {
        // Turns in the order ABBA..., so that neither side always goes first.
        for (int i = 0; i < timerTurns * 2; ++i) {
            if (i % 4 == 0 || i % 4 == 3) {
                reactorTimers(ours);
            } else if (!libeventTimers(peer, threads)) {
                state.SkipWithError("stop socket");
                return;
            }
        }
    }
    double our = ours.at(0.99);
    double theirs = peer.at(0.99);
    state.counters["threads"] = threads;
    state.counters["reactor_late_p50_us"] = ours.at(0.5);
    state.counters["libevent_late_p50_us"] = peer.at(0.5);
    state.counters["reactor_samples"] = static_cast<double>(ours.samples.size());
    state.counters["libevent_samples"] = static_cast<double>(peer.samples.size());
    state.counters["reactor_late_p99_us"] = our;
    state.counters["libevent_late_p99_us"] = theirs;
    // At most 1 is the goal; a peer that is never late leaves no ratio.
    state.counters["ratio"] = theirs > 0 ? our / theirs : 0;
}

} // namespace

BENCHMARK(BM_Datagrams)->Arg(1)->Arg(16)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerLateness)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
