// Fan-out of one stream (frames of 20,000 bytes, every 25th a key frame) to
// 1, 4 and 16 loopback TCP receivers, as fast as they take it: CMediaBuffer
// with one CMediaStreamSender per receiver (each frame shared by all
// senders) against one thread that writes each frame to each receiver's
// blocking socket with writev, in one run. Reports the sending side's CPU
// time per frame put, the process's less the reader threads', of both and
// their ratio. The fan-out's producer keeps a few frames ahead of the
// slowest reader and flushes what a full socket held back on each wake,
// so neither side drops frames; a reader missing a byte fails the run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "net/bench/FanOutBenchSupport.h"

using namespace FanOutBench;

namespace {

// Frames each side puts; more with few receivers, whose runs would be
// short otherwise.
int64_t runFrames(int receivers)
{
    return std::max<int64_t>(2000, 32000 / receivers);
}

struct Figures {
    int64_t sendingCpuUs = 0;
    int64_t frames = 0;
    double usPerFrame() const { return frames > 0 ? static_cast<double>(sendingCpuUs) / frames : 0; }
};

// The sending side's CPU from a start pair of process and reader times.
int64_t sendingCpuSince(const Receivers& receivers, int64_t startProcess, int64_t startReaders)
{
    return (processCpuUs() - startProcess) - (receivers.readersCpuUs() - startReaders);
}

const char* fanOutRun(int count, Figures& figures)
{
    InitNetFramework(4, 0);
    Receivers receivers;
    if (!receivers.open(count)) {
        return "no loopback connection";
    }
    std::vector<uint8_t> body(frameBytes, 0x5A);
    const int64_t frames = runFrames(count);
    int64_t put = 0;
    CMediaBuffer buffer;
    std::vector<CMediaStreamSender*> senders;
    for (auto& c : receivers.connections) {
        CMediaStreamSender* sender = CMediaStreamSender::Create();
        sender->SetStream(c->server.get());
        buffer.add_sender(sender);
        senders.push_back(sender);
    }
    int64_t startProcess = processCpuUs();
    int64_t startReaders = receivers.readersCpuUs();
    for (int64_t sequence = 0; sequence < frames; ++sequence) {
        int level = sequence % 25 == 0 ? 1 : 10;
        buffer.put_packet(new SharedPacket(body.data()), frameBytes, true, level);
        put += frameBytes;
        // Whatever a full socket held back goes on each wake.
        while (put - receivers.slowest() > aheadLimit) {
            buffer.Flush();
            receivers.waitForSlowest(put - aheadLimit, std::chrono::milliseconds(1));
        }
    }
    for (int i = 0; i < 60000 && receivers.slowest() < put; ++i) {
        buffer.Flush();
        receivers.waitForSlowest(put, std::chrono::milliseconds(1));
    }
    figures.sendingCpuUs = sendingCpuSince(receivers, startProcess, startReaders);
    figures.frames = frames;
    bool whole = receivers.total() == put * count;
    for (CMediaStreamSender* sender : senders) {
        buffer.del_sender(sender);
        sender->DetachStream();
        sender->Close();
    }
    return whole ? nullptr : "a reader missed bytes";
}

// The plain peer: writev of the frame to each receiver's blocking socket.
const char* writevRun(int count, Figures& figures)
{
    Receivers receivers;
    if (!receivers.open(count)) {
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
    std::vector<uint8_t> body(frameBytes, 0x5A);
    const int64_t frames = runFrames(count);
    int64_t startProcess = processCpuUs();
    int64_t startReaders = receivers.readersCpuUs();
    for (int64_t sequence = 0; sequence < frames; ++sequence) {
        for (int fd : sockets) {
            iovec part = {body.data(), body.size()};
            while (part.iov_len > 0) {
                ssize_t n = writev(fd, &part, 1);
                if (n < 0) {
                    return "write failed";
                }
                part.iov_base = static_cast<uint8_t*>(part.iov_base) + n;
                part.iov_len -= static_cast<size_t>(n);
            }
        }
    }
    int64_t put = frames * frameBytes;
    for (int i = 0; i < 60000 && receivers.slowest() < put; ++i) {
        receivers.waitForSlowest(put, std::chrono::milliseconds(1));
    }
    figures.sendingCpuUs = sendingCpuSince(receivers, startProcess, startReaders);
    figures.frames = frames;
    return receivers.total() == put * count ? nullptr : "a reader missed bytes";
}

void FanOutAgainstBlockingWritev(benchmark::State& state)
{
    logToStderr();
    int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Figures fanOut;
        Figures plain;
        const char* error = fanOutRun(count, fanOut);
        if (error == nullptr) {
            error = writevRun(count, plain);
        }
        if (error != nullptr) {
            state.SkipWithError(error);
            return;
        }
        state.counters["fanout_send_us/frame"] = fanOut.usPerFrame();
        state.counters["writev_send_us/frame"] = plain.usPerFrame();
        state.counters["ratio"] = fanOut.usPerFrame() / plain.usPerFrame();
    }
}

BENCHMARK(FanOutAgainstBlockingWritev)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
