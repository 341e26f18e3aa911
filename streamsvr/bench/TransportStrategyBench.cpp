// CPU per delivered gigabyte of one stream (frames of 20,000 bytes, every
// 25th a key frame) to 1, 16 and 64 loopback TCP readers: through an
// interleaved transport channel with the adaptive sender's strategy per
// reader (the frame shared, not copied; 4 channel-handler threads on a 10 ms
// slot), against one thread that writes each frame, with the same 4-byte
// interleave header, to each reader's blocking socket with writev. Both
// send the same frames to fresh readers of the same kind in one run; the
// strategy's producer keeps a few frames ahead of the slowest reader, so
// no frame is dropped, and a run whose readers miss a byte is reported as
// an error. cpu_s/GB counts the whole process; the readers sleep in poll,
// so it is mostly the sending side. The adaptive sender sends on 10 ms
// ticks, at most ten frames a channel each, so one reader gets about
// 20 MB/s and the wake-ups per frame weigh more there. Beside the CPU, the
// thread switches and system calls of the process per frame delivered to a
// reader (the latter where the process may count them), which do not depend
// on the machine's load.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/Infra3/StreamLogPrinter.h"
#include "base/bench/ProcessCounters.h"
#include "net/bench/FanOutBenchSupport.h"
#include "streamsvr/transport/NAAMediaFrameImpl.h"
#include "streamsvr/transport/TransportChannel.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/util/MediaFrame.h"

using namespace FanOutBench;
using namespace Orvik;
using namespace Orvik::StreamSvr;

namespace {

using Orvik::Bench::CProcessCounters;

// Before main and so before any thread: every thread's calls are counted.
const bool s_counting = CProcessCounters::instance().countsSyscalls();

// A frame on interleave channel 0: the 4-byte header as its prefix.
CMediaFrame interleavedFrame()
{
    CMediaFrame frame(frameBytes, CMediaFrame::memoryPacket);
    frame.resize(frameBytes);
    std::memset(frame.getBuffer(), 0x5A, frameBytes);
    Stream::CMediaFrame header(4);
    header.resize(4);
    uint8_t* h = header.getBuffer();
    h[0] = '$';
    h[1] = 0;
    h[2] = static_cast<uint8_t>(frameBytes >> 8);
    h[3] = static_cast<uint8_t>(frameBytes);
    frame.setPrefixPacket(header);
    return frame;
}

// Frames each side sends to every reader: more with one reader, whose run
// would be short otherwise.
int64_t runFrames(int readers)
{
    return std::max<int64_t>(600, 3000 / readers);
}
const int64_t wire = frameBytes + 4;

struct Figures {
    int64_t cpuUs = 0;
    int64_t delivered = 0;
    double switches = 0;
    double syscalls = 0;
    double cpuSecondsPerGB() const { return delivered > 0 ? cpuUs / 1e6 / (delivered / 1e9) : 0; }
    double perFrame(double count) const { return delivered > 0 ? count / (static_cast<double>(delivered) / wire) : 0; }
};

// The process's switches and calls from its construction to stop.
struct CCountMeter {
    double switches = CProcessCounters::instance().switches();
    double syscalls = CProcessCounters::instance().syscalls();
    void stop(Figures& figures) const
    {
        figures.switches = CProcessCounters::instance().switches() - switches;
        figures.syscalls = CProcessCounters::instance().syscalls() - syscalls;
    }
};

// The adaptive sender: one interleaved transport channel and strategy per
// reader, the frames put from this thread.
const char* strategyRun(int readerCount, Figures& figures)
{
    if (CTransportStrategy::globalInit(4, 0, 0, 10) != 0) {
        return "no channel-handler threads";
    }
    const char* error = nullptr;
    {
        Receivers receivers;
        std::vector<CTransportChannelInterleave*> channels;
        if (!receivers.open(readerCount)) {
            error = "no loopback connection";
        }
        for (size_t i = 0; error == nullptr && i < receivers.connections.size(); ++i) {
            CTransportChannelInterleave* channel = createTransportChannelInterleave();
            auto* strategy = new CTransportStrategy;
            if (channel == nullptr ||
                channel->setInterleaveChannelSock(receivers.connections[i]->server->GetHandle(), false) != 0 ||
                strategy->init(0, NetAutoAdaptor::ChannelInfo::HdlNone) != 0 ||
                channel->setTransStrategyProcessor(strategy) != 0) {
                error = "no channel";
                break;
            }
            channel->addInterleaveChannel(0);
            channels.push_back(channel);
        }
        if (error == nullptr) {
            // One body for every frame: no copy and no allocation on the
            // producer's side.
            CMediaFrame keyFrame = interleavedFrame();
            keyFrame.setLevel(1);
            CMediaFrame otherFrame = interleavedFrame();
            otherFrame.setLevel(10);
            int64_t put = 0;
            int64_t startCpu = processCpuUs();
            CCountMeter counts;
            for (int64_t sequence = 0; sequence < runFrames(readerCount); ++sequence) {
                CMediaFrame& frame = sequence % 25 == 0 ? keyFrame : otherFrame;
                for (CTransportChannelInterleave* channel : channels) {
                    channel->sendMedia(frame, 0, 1);
                }
                put += wire;
                // The handler threads send on their ticks; the producer
                // sleeps until the readers have taken half of what it is
                // ahead, as a blocking writer sleeps until its socket has
                // room again.
                while (put - receivers.slowest() > aheadLimit) {
                    receivers.waitForSlowest(put - aheadLimit / 2, std::chrono::milliseconds(50));
                }
            }
            for (int i = 0; i < 10000 && receivers.slowest() < put; ++i) {
                receivers.waitForSlowest(put, std::chrono::milliseconds(1));
            }
            figures.cpuUs = processCpuUs() - startCpu;
            counts.stop(figures);
            figures.delivered = receivers.total();
            if (figures.delivered != put * static_cast<int64_t>(channels.size())) {
                error = "a reader missed bytes";
            }
        }
        for (CTransportChannelInterleave* channel : channels) {
            channel->destroy();
        }
    }
    CTransportStrategy::globalUninit();
    return error;
}

// The plain peer: one thread writes header and body of each frame to each
// reader's blocking socket with writev, in turn. With few readers it sends
// more frames than the strategy: the strategy's count would take it a few
// tens of milliseconds of CPU, too short to measure on a busy machine.
int64_t peerFrames(int readers)
{
    return std::max<int64_t>(runFrames(readers), 12000 / readers);
}

const char* writevRun(int readerCount, Figures& figures)
{
    Receivers receivers;
    if (!receivers.open(readerCount)) {
        return "no loopback connection";
    }
    std::vector<int> sockets;
    for (auto& c : receivers.connections) {
        int fd = c->server->GetHandle();
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return "no blocking socket";
        }
        sockets.push_back(fd);
    }
    CMediaFrame frame = interleavedFrame();
    uint8_t header[4] = {'$', 0, static_cast<uint8_t>(frameBytes >> 8), static_cast<uint8_t>(frameBytes)};
    const int64_t frames = peerFrames(readerCount);
    int64_t startCpu = processCpuUs();
    CCountMeter counts;
    for (int64_t sequence = 0; sequence < frames; ++sequence) {
        for (int fd : sockets) {
            iovec parts[2] = {{header, sizeof(header)}, {frame.getBuffer(), static_cast<size_t>(frameBytes)}};
            int first = 0;
            while (first < 2) {
                ssize_t n = writev(fd, parts + first, 2 - first);
                if (n < 0) {
                    return "write failed";
                }
                for (; first < 2 && static_cast<size_t>(n) >= parts[first].iov_len; ++first) {
                    n -= static_cast<ssize_t>(parts[first].iov_len);
                }
                if (first < 2) {
                    parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + n;
                    parts[first].iov_len -= static_cast<size_t>(n);
                }
            }
        }
    }
    int64_t put = frames * wire;
    for (int i = 0; i < 10000 && receivers.slowest() < put; ++i) {
        receivers.waitForSlowest(put, std::chrono::milliseconds(1));
    }
    figures.cpuUs = processCpuUs() - startCpu;
    counts.stop(figures);
    figures.delivered = receivers.total();
    return figures.delivered == put * readerCount ? nullptr : "a reader missed bytes";
}

void StrategyAgainstBlockingWritev(benchmark::State& state)
{
    // Standard output carries the results only.
    logToStderr();
    CStreamLogPrinter::instance()->setConsoleOutput(false);
    CStreamLogPrinter::instance()->setDebuggerOutput(true);
    InitNetFramework(4, 0);
    int readers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Figures strategy;
        Figures plain;
        const char* error = strategyRun(readers, strategy);
        if (error == nullptr) {
            error = writevRun(readers, plain);
        }
        if (error != nullptr) {
            state.SkipWithError(error);
            return;
        }
        state.counters["strategy_cpu_s/GB"] = strategy.cpuSecondsPerGB();
        state.counters["writev_cpu_s/GB"] = plain.cpuSecondsPerGB();
        state.counters["ratio"] = strategy.cpuSecondsPerGB() / plain.cpuSecondsPerGB();
        state.counters["strategy_switches_per_frame"] = strategy.perFrame(strategy.switches);
        state.counters["writev_switches_per_frame"] = plain.perFrame(plain.switches);
        if (s_counting) {
            state.counters["strategy_syscalls_per_frame"] = strategy.perFrame(strategy.syscalls);
            state.counters["writev_syscalls_per_frame"] = plain.perFrame(plain.syscalls);
        }
    }
}

BENCHMARK(StrategyAgainstBlockingWritev)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// The wrapper's calls for one frame sent in 1400-byte writes, as the
// interleaved channel's send makes them: the wrapper that reads the frame's
// places once (0) against reading them from the frame at every call (1).
struct CPerCallPlaces {
    CMediaFrame frame;
    int sent = 0;
    int prefixSize() const
    {
        Stream::CMediaFrame prefix = frame.getPrefixPacket();
        return prefix.valid() ? static_cast<int>(prefix.size()) : 0;
    }
    int length() const { return prefixSize() + static_cast<int>(frame.size()); }
    const uint8_t* data() const
    {
        int prefix = prefixSize();
        return sent < prefix ? frame.getPrefixPacket().getBuffer() + sent : frame.getBuffer() + (sent - prefix);
    }
    int slice() const { return sent < prefixSize() ? prefixSize() - sent : length() - sent; }
    int add(int n)
    {
        sent = sent + n < length() ? sent + n : length();
        return sent;
    }
};

void WrapperSendCalls(benchmark::State& state)
{
    CMediaFrame frame = interleavedFrame();
    uintptr_t sum = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            CNAAMediaFrameImpl wrapper(frame);
            int length = wrapper.getLength();
            while (wrapper.getSliceLength() > 0) {
                int offset = wrapper.addSentLength(0);
                sum += reinterpret_cast<uintptr_t>(wrapper.getData()) + reinterpret_cast<uintptr_t>(wrapper.getBody());
                wrapper.addSentLength(std::min(1400, length - offset));
            }
        } else {
            CPerCallPlaces wrapper { frame };
            int length = wrapper.length();
            while (wrapper.slice() > 0) {
                int offset = wrapper.add(0);
                sum += reinterpret_cast<uintptr_t>(wrapper.data()) + reinterpret_cast<uintptr_t>(frame.getBuffer());
                wrapper.add(std::min(1400, length - offset));
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel(state.range(0) == 0 ? "places read once" : "places read per call");
}
BENCHMARK(WrapperSendCalls)->Arg(0)->Arg(1);

} // namespace
