// Program-stream demultiplexing speed over 10 s of a 1080p 8 Mbit/s H.264
// and MP2 recording in DVD packs, beside `ffmpeg -f mpeg -i in.vob -c copy
// -f null -`.
#include "streamparser/bench/ContainerDemuxBench.h"
#include "streamparser/formats/ps.h"

namespace {

using namespace Orvik::StreamParser;

void PsDemux(benchmark::State& state)
{
    static const Bench::Recording recording = Bench::makeRecording("mp2", "-f vob", "vob");
    Bench::demuxBeside<CPSStream>(state, recording, "-f mpeg");
}

} // namespace

BENCHMARK(PsDemux)->Unit(benchmark::kMillisecond)->MinTime(2.0);
