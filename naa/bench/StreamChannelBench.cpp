// Stream channels on the channel-handler pool (8 threads, 5 ms slot, as the
// transport strategy sets it up) against one plain producer thread that
// sends each frame to each channel's blocking socket itself: 1, 16, 64 and
// 256 channels, each offered 100 frames a second of 20 KB to loopback readers
// that keep up. Both producers sleep until the next frame is due. The two
// run in alternating turns (plain, channels, channels, plain, ...), so that
// a machine busy with other work weighs on both alike. Reports the median
// process CPU time per frame of each side's turns and their ratio; a frame
// not delivered fails the run. Beside the CPU, the process's thread switches
// and system calls per frame (the latter where the process may count them):
// figures that do not depend on the machine's load. Log lines go to standard
// error, so that the JSON output stays valid.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "base/Infra3/Print.h"
#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "base/bench/ProcessCounters.h"
#include "naa/Assistance.h"
#include "naa/NAAPolicyImp.h"
#include "naa/StreamChannel.h"
#include "streamsvr/transport/NAAMediaFrameImpl.h"

using namespace Orvik::NetAutoAdaptor;
using Orvik::Bench::CProcessCounters;
using Orvik::Infra::CTime;
using Orvik::Memory::TSharedPtr;

namespace {

// Before main and so before any thread: every thread's calls are counted.
const bool s_counting = CProcessCounters::instance().countsSyscalls();

const int framesPerSecond = 100;
const int frameBytes = 20000;
const int seconds = 2;
const int turns = 3;

double processCpuUs()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

// What one turn cost per frame.
struct Cost {
    double cpuUs = 0;
    double switches = 0;
    double syscalls = 0;
};

struct CostMeter {
    double cpu = processCpuUs();
    double switches = CProcessCounters::instance().switches();
    double syscalls = CProcessCounters::instance().syscalls();
    Cost perFrame(int64_t frames) const
    {
        const CProcessCounters& counters = CProcessCounters::instance();
        return {(processCpuUs() - cpu) / frames, (counters.switches() - switches) / frames,
                (counters.syscalls() - syscalls) / frames};
    }
};

INAAPolicy::FramePtr makeFrame()
{
    Orvik::StreamSvr::CMediaFrame media(frameBytes, Orvik::StreamSvr::CMediaFrame::memoryPacket);
    media.resize(frameBytes);
    INAAPolicy::FramePtr frame(new Orvik::StreamSvr::CNAAMediaFrameImpl(media));
    frame->setLevel(2);
    frame->setPushTime(static_cast<int64_t>(CTime::monotonicMilliseconds()));
    return frame;
}

// Connected loopback pairs and one thread that reads them all.
class CReaders {
public:
    explicit CReaders(int count, bool blockingWriters)
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listener, count);
        socklen_t len = sizeof(addr);
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        for (int i = 0; i < count; ++i) {
            int writer = socket(AF_INET, SOCK_STREAM | (blockingWriters ? 0 : SOCK_NONBLOCK), 0);
            connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            writers.push_back(writer);
            m_readers.push_back(accept(listener, nullptr, nullptr));
        }
        close(listener);
        m_thread = std::thread(&CReaders::run, this);
    }
    ~CReaders()
    {
        m_stop = true;
        m_thread.join();
        for (size_t i = 0; i < writers.size(); ++i) {
            close(writers[i]);
            close(m_readers[i]);
        }
    }

    std::vector<int> writers;
    std::atomic<int64_t> received {0};

private:
    void run()
    {
        std::vector<pollfd> fds;
        for (int fd : m_readers) {
            fds.push_back({fd, POLLIN, 0});
        }
        std::vector<char> chunk(256 * 1024);
        while (!m_stop) {
            if (poll(fds.data(), fds.size(), 10) <= 0) {
                continue;
            }
            for (pollfd& p : fds) {
                if ((p.revents & POLLIN) != 0) {
                    ssize_t n = recv(p.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                    if (n > 0) {
                        received += n;
                    }
                }
            }
        }
    }

    std::vector<int> m_readers;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// Offers frames on a 10 ms grid for the run's length; per tick one frame per
// channel through offer(i). Sleeps until each tick is due, waking once.
template <typename Offer>
int64_t offerFrames(int channels, Offer offer)
{
    int64_t frames = 0;
    timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    const int64_t beginNs = begin.tv_sec * 1000000000LL + begin.tv_nsec;
    for (int tick = 0; tick < seconds * framesPerSecond; ++tick) {
        int64_t dueNs = beginNs + static_cast<int64_t>(tick) * 1000000000LL / framesPerSecond;
        timespec due = {static_cast<time_t>(dueNs / 1000000000LL), static_cast<long>(dueNs % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        for (int i = 0; i < channels; ++i) {
            offer(i);
            ++frames;
        }
    }
    return frames;
}

bool delivered(CReaders& readers, int64_t frames)
{
    for (int i = 0; i < 500 && readers.received < frames * frameBytes; ++i) {
        Orvik::Infra::CThread::sleepMs(10);
    }
    return readers.received == frames * frameBytes;
}

// One producer thread that makes each frame and sends it to the channel's
// blocking socket itself: the same frames on the same grid as the channels.
Cost plainCost(int channels, bool& ok)
{
    CReaders readers(channels, true);
    CostMeter meter;
    bool sendFailed = false;
    int64_t frames = offerFrames(channels, [&](int i) {
        INAAPolicy::FramePtr frame = makeFrame();
        for (int sent = 0; sent < frameBytes;) {
            ssize_t n = send(readers.writers[i], frame->getData() + sent, frameBytes - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                sendFailed = true;
                return;
            }
            sent += static_cast<int>(n);
        }
    });
    ok = !sendFailed && delivered(readers, frames);
    return meter.perFrame(frames);
}

// The consume procedure: the non-blocking socket's answer.
struct Sink {
    int fd = -1;
    int consume(INAAPolicy::FramePtr& frame, int wanted, bool, const UserInfo&)
    {
        ssize_t n = send(fd, frame->getData(), static_cast<size_t>(wanted), MSG_NOSIGNAL);
        return n >= 0 ? static_cast<int>(n) : (errno == EAGAIN ? 0 : -1);
    }
};

Cost channelCost(int channels, bool& ok)
{
    CReaders readers(channels, false);
    CAssistance::setSlot(5);
    CAssistance::init(8);
    std::vector<Sink> sinks(static_cast<size_t>(channels));
    std::vector<TSharedPtr<INAAPolicy>> policies;
    std::vector<TSharedPtr<CStreamChannel>> streams;
    for (int i = 0; i < channels; ++i) {
        UserInfo info;
        info.channelId = i + 1;
        sinks[i].fd = readers.writers[i];
        policies.push_back(CNAAPolicyImp::create(info, TSharedPtr<IEncodeConfig>()));
        streams.push_back(CStreamChannel::create(policies.back()));
        ChannelInfo config;
        config.sendMode = ChannelInfo::SendModeFast;
        streams.back()->config(config, CStreamChannel::ConsumeProc(&Sink::consume, &sinks[i]));
        streams.back()->start(streams.back());
    }
    CostMeter meter;
    int64_t frames = offerFrames(channels, [&](int i) { policies[i]->pushFrame(makeFrame()); });
    ok = delivered(readers, frames);
    Cost perFrame = meter.perFrame(frames);
    for (TSharedPtr<CStreamChannel>& stream : streams) {
        stream->close();
    }
    CAssistance::uninit();
    return perFrame;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void printToStderr(const char* text)
{
    fputs(text, stderr);
}

void ChannelsAgainstOneSendThread(benchmark::State& state)
{
    Orvik::Infra::setPrintHook(Orvik::Infra::PrintProc(&printToStderr));
    int channels = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<Cost> plain;
        std::vector<Cost> naa;
        for (int i = 0; i < turns; ++i) {
            // Turns in the order ABBA..., so that neither side always goes first.
            for (int side = 0; side < 2; ++side) {
                bool ok = false;
                if ((i + side) % 2 == 0) {
                    plain.push_back(plainCost(channels, ok));
                } else {
                    naa.push_back(channelCost(channels, ok));
                }
                if (!ok) {
                    state.SkipWithError("a frame was not delivered");
                    return;
                }
            }
        }
        auto medianOf = [](const std::vector<Cost>& costs, double Cost::*field) {
            std::vector<double> values;
            for (const Cost& cost : costs) {
                values.push_back(cost.*field);
            }
            return median(values);
        };
        double plainMedian = medianOf(plain, &Cost::cpuUs);
        double naaMedian = medianOf(naa, &Cost::cpuUs);
        state.counters["plain_us_per_frame"] = plainMedian;
        state.counters["channel_us_per_frame"] = naaMedian;
        state.counters["ratio"] = naaMedian / plainMedian;
        // Thread switches of the process per frame: what the wake-ups cost.
        state.counters["plain_switches_per_frame"] = medianOf(plain, &Cost::switches);
        state.counters["channel_switches_per_frame"] = medianOf(naa, &Cost::switches);
        if (s_counting) {
            state.counters["plain_syscalls_per_frame"] = medianOf(plain, &Cost::syscalls);
            state.counters["channel_syscalls_per_frame"] = medianOf(naa, &Cost::syscalls);
        }
    }
}

BENCHMARK(ChannelsAgainstOneSendThread)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
