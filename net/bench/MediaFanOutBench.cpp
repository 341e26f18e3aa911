// Fan-out of one 4 Mbit/s stream (25 frames of 20,000 bytes a second) to 1, 4
// and 16 loopback TCP receivers, as fast as they take it: CMediaBuffer with
// one CMediaStreamSender per receiver (each frame shared by all senders,
// written with scatter-gather sends) against a copy-then-send baseline that
// copies each frame into a buffer per receiver and sends that. MB/s counts
// the bytes the receivers read; cpu_us/frame is the process's CPU time
// (all threads, readers included) per frame put, cpu_s/GB the same per
// gigabyte delivered. The producer keeps at most
// a few frames ahead of the slowest reader, so neither side drops frames.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "net/bench/FanOutBenchSupport.h"

using namespace FanOutBench;

namespace {

void BM_CopyThenSend(benchmark::State& state)
{
    Receivers receivers;
    if (!receivers.open(static_cast<int>(state.range(0)))) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::vector<uint8_t> body(frameBytes, 0x5A);
    std::vector<std::vector<uint8_t>> copies(receivers.connections.size());
    int64_t put = 0;
    int64_t startCpu = processCpuUs();
    for (auto _ : state) {
        for (size_t i = 0; i < copies.size(); ++i) {
            copies[i].assign(body.begin(), body.end());
            size_t sent = 0;
            while (sent < copies[i].size()) {
                ssize_t n = send(receivers.connections[i]->server->GetHandle(), copies[i].data() + sent,
                                 copies[i].size() - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                }
            }
        }
        put += frameBytes;
        receivers.waitForSlowest(put - aheadLimit, std::chrono::seconds(10));
    }
    receivers.waitForSlowest(put, std::chrono::seconds(10));
    report(state, receivers, startCpu, receivers.total());
}

BENCHMARK(BM_FanOut)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CopyThenSend)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->MinTime(1.0);

} // namespace
