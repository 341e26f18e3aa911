// Transport-stream demultiplexing speed over 10 s of a 1080p 8 Mbit/s H.264
// and AAC recording, beside `ffmpeg -f mpegts -i in.ts -c copy -f null -`.
#include "streamparser/bench/ContainerDemuxBench.h"
#include "streamparser/formats/ts.h"

namespace {

using namespace Orvik::StreamParser;

void TsDemux(benchmark::State& state)
{
    static const Bench::Recording recording = Bench::makeRecording("aac", "-f mpegts", "ts");
    Bench::demuxBeside<CTSStream>(state, recording, "-f mpegts");
}

} // namespace

BENCHMARK(TsDemux)->Unit(benchmark::kMillisecond)->MinTime(2.0);
