// A 1080p H.264 clip as VXAV turned into a transport stream in memory through
// "StreamToStream" in 64 KiB pieces, beside ffmpeg copying the same clip from
// MP4 into a transport stream (one thread each): the command, whose start-up
// counts, and libavformat's demuxer and muxer in process, the like-for-like
// figure. Both sides write nowhere but memory or /dev/null.
#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "streamconvertor/StreamToStream.h"
#include "streamconvertor/bench/LibavRemux.h"
#include "streamconvertor/tests/ConvRig.h"

namespace Orvik {
namespace StreamConvertor {
namespace {

using Bench::libavRemux;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_StreamToStreamTsVsFfmpeg(benchmark::State& state)
{
    const Rig::SourceClip& video = Rig::h264Clip("1920x1080", 10);
    static const std::string stream = Rig::vxav(video.units, Rig::optionsFor("1920x1080"));
    const std::string mp4 = StreamSvr::Rig::clip("-i '" + video.path + "' -c copy -f mp4", "mp4");
    const std::string command
        = "ffmpeg -v error -y -threads 1 -i '" + mp4 + "' -c copy -f mpegts - >/dev/null </dev/null";
    initStreamConvertor();
    double oursTotal = 0;
    double ffmpegTotal = 0;
    double libavTotal = 0;
    size_t produced = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        {
            Component::TComPtr<IStreamToStream> converter = Component::createComponentObject<IStreamToStream>(
                Component::localClassId, Component::emptyServerInfo, "UNKNOWN", "ts");
            if (converter.get() == nullptr) {
                state.SkipWithError("no converter");
                break;
            }
            produced = 0;
            for (size_t at = 0; at < stream.size(); at += 65536) {
                const size_t length = std::min<size_t>(65536, stream.size() - at);
                converter->inputData(
                    reinterpret_cast<const unsigned char*>(stream.data() + at), static_cast<unsigned int>(length));
                StreamConvertorDataPtr data;
                while (converter->getOutput(data)) {
                    produced += static_cast<size_t>(data->getLength());
                    benchmark::DoNotOptimize(data->getData());
                }
            }
        }
        const double elapsed = secondsSince(start);
        oursTotal += elapsed;
        state.SetIterationTime(elapsed);
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        ffmpegTotal += secondsSince(start);
        start = Clock::now();
        if (!libavRemux(mp4, "/dev/null", "mpegts")) {
            state.SkipWithError("libavformat failed");
            break;
        }
        libavTotal += secondsSince(start);
    }
    if (oursTotal <= 0 || ffmpegTotal <= 0 || libavTotal <= 0 || produced == 0) {
        return;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = oursTotal / runs * 1000;
    state.counters["ffmpeg_ms"] = ffmpegTotal / runs * 1000;
    state.counters["libav_ms"] = libavTotal / runs * 1000;
    // The same clip each way: how many times faster we are (goal: 1.0 or more).
    state.counters["ffmpeg_over_ours"] = ffmpegTotal / oursTotal;
    state.counters["libav_over_ours"] = libavTotal / oursTotal;
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}

BENCHMARK(BM_StreamToStreamTsVsFfmpeg)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace StreamConvertor
} // namespace Orvik
