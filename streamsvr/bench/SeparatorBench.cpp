// The standard separator on a recorded H.264 and AAC session (the media rig's
// GStreamer server, interleaved over TCP) in 1500-byte reads: the copying
// mode against the user-buffer mode, whose packets point into the receive
// buffer and are given back at each frame's RTP marker.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik::StreamSvr;

namespace {

const std::string& session()
{
    static const std::string bytes = Rig::cachedTcpSession();
    return bytes;
}

void consume(IStreamSeparator& separator, int64_t& packets)
{
    int count = 0;
    SeparatedPacket* records = separator.getPackets(count);
    for (int i = 0; i < count; ++i) {
        const CMediaFrame& frame = records[i].frame;
        benchmark::DoNotOptimize(frame.getBuffer());
        const BufferInfo* info = frame.getBufferInfo();
        if (info != nullptr && frame.size() >= 6 && (frame.getBuffer()[5] & 0x80) != 0) {
            *info->releasePos = info->position;
            *info->consumerState = CRtspSeparator::consumerReleased;
        }
        ++packets;
    }
}

void separateSession(benchmark::State& state)
{
    const std::string& bytes = session();
    if (bytes.empty()) {
        state.SkipWithError("no recorded session (is the GStreamer RTSP server installed?)");
        return;
    }
    const size_t readSize = 1500;
    int64_t packets = 0;
    for (auto _ : state) {
        CRtspSeparator separator;
        separator.setUserBufferMode(static_cast<int>(state.range(0)));
        for (size_t at = 0; at < bytes.size();) {
            int room = 0;
            uint8_t* buffer = separator.GetBuffer(room);
            if (buffer == nullptr) {
                state.SkipWithError("separator offered no room");
                return;
            }
            size_t n = std::min({readSize, bytes.size() - at, static_cast<size_t>(room)});
            memcpy(buffer, bytes.data() + at, n);
            at += n;
            if (separator.separate(static_cast<int>(n)) < 0) {
                state.SkipWithError("separator refused the session");
                return;
            }
            consume(separator, packets);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["packets"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

} // namespace

// 0: copying mode, 1: user-buffer mode.
BENCHMARK(separateSession)->ArgName("userBuffer")->Arg(0)->Arg(1);
