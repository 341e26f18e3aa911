// TS demultiplexing speed on an ffmpeg-made H.264 and AAC transport stream,
// beside ffmpeg's own demultiplexing of the same file
// (`ffmpeg -i in.ts -c copy -f null -`, process start included): compare
// the two bytes_per_second figures.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "streamsvr/media/streamparser/MpegMux.h"
#include "streamsvr/media/streamparser/Ts2Frame.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik::StreamSvr;

namespace {

const std::string& clipPath()
{
    static const std::string path
        = Rig::clip("-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 -t 20 "
                    "-c:v libx264 -preset ultrafast -crf 16 -g 50 -pix_fmt yuv420p -c:a aac -shortest",
            "ts");
    return path;
}

const std::string& clipBytes()
{
    static const std::string bytes = Orvik::Test::readFile(clipPath());
    return bytes;
}

void demuxOurs(benchmark::State& state)
{
    const std::string& ts = clipBytes();
    if (ts.empty()) {
        state.SkipWithError("no clip (is ffmpeg installed?)");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state) {
        CTs2Frame demuxer;
        for (size_t at = 0; at + tsPacketSize <= ts.size(); at += tsPacketSize) {
            const uint8_t* packet = reinterpret_cast<const uint8_t*>(ts.data() + at);
            int ret = demuxer.PutPacket(packet, tsPacketSize, false);
            if (ret > 0) {
                benchmark::DoNotOptimize(demuxer.getFrame());
                ++frames;
                if (ret == CTs2Frame::putFrameBeforePacket) {
                    demuxer.PutPacket(packet, tsPacketSize, false);
                }
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ts.size()));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void demuxFfmpeg(benchmark::State& state)
{
    const std::string& ts = clipBytes();
    if (ts.empty()) {
        state.SkipWithError("no clip (is ffmpeg installed?)");
        return;
    }
    std::string command = "ffmpeg -v error -i '" + clipPath() + "' -c copy -f null - 2>&1";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Orvik::Test::commandOutput(command));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ts.size()));
}

} // namespace

BENCHMARK(demuxOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(demuxFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond);
