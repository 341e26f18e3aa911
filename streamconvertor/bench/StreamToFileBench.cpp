// A 1080p H.264 + AAC clip as VXAV recorded into MP4 through "StreamToFile"
// in 64 KiB pieces, beside ffmpeg copying the same clip from a transport
// stream into MP4 on the same disk (one thread each): the command, whose
// start-up counts, and libavformat's demuxer and muxer in process, the
// like-for-like figure. All end with a finished file.
#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "streamconvertor/bench/LibavRemux.h"
#include "streamconvertor/tests/ConvRig.h"

namespace Orvik {
namespace StreamConvertor {
namespace {

using Bench::libavRemux;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_StreamToFileVsFfmpeg(benchmark::State& state)
{
    const Rig::SourceClip& video = Rig::h264Clip("1920x1080", 10);
    const Rig::SourceClip& sound = Rig::aacClip(10);
    static const std::string stream
        = Rig::vxav(StreamParser::VxavTest::interleave(video.units, sound.units), Rig::optionsFor("1920x1080"));
    const std::string ts
        = StreamSvr::Rig::clip("-i '" + video.path + "' -i '" + sound.path + "' -c copy -f mpegts", "ts");
    const std::string dir = STREAMSVR_RIG_CACHE;
    const std::string ours = dir + "/bench-streamtofile.mp4";
    const std::string theirs = dir + "/bench-ffmpeg-ts.mp4";
    const std::string command
        = "ffmpeg -v error -y -threads 1 -i '" + ts + "' -c copy -f mp4 '" + theirs + "' </dev/null";
    initStreamConvertor();
    double oursTotal = 0;
    double ffmpegTotal = 0;
    double libavTotal = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        {
            Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
            if (convertor.get() == nullptr || !convertor->open(ours.c_str())) {
                state.SkipWithError("open failed");
                break;
            }
            for (size_t at = 0; at < stream.size(); at += 65536) {
                const size_t length = std::min<size_t>(65536, stream.size() - at);
                convertor->inputData(
                    reinterpret_cast<const unsigned char*>(stream.data() + at), static_cast<unsigned int>(length));
            }
            convertor->close();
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
        if (!libavRemux(ts, theirs)) {
            state.SkipWithError("libavformat failed");
            break;
        }
        libavTotal += secondsSince(start);
    }
    if (oursTotal <= 0 || ffmpegTotal <= 0 || libavTotal <= 0) {
        return;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ours_MBps"] = static_cast<double>(stream.size()) / (oursTotal / runs) / 1e6;
    state.counters["ffmpeg_MBps"] = static_cast<double>(Test::fileSize(ts)) / (ffmpegTotal / runs) / 1e6;
    state.counters["ours_ms"] = oursTotal / runs * 1000;
    state.counters["libav_MBps"] = static_cast<double>(Test::fileSize(ts)) / (libavTotal / runs) / 1e6;
    state.counters["ffmpeg_ms"] = ffmpegTotal / runs * 1000;
    state.counters["libav_ms"] = libavTotal / runs * 1000;
    // The same clip each way: how many times faster we are.
    state.counters["ffmpeg_over_ours"] = ffmpegTotal / oursTotal;
    state.counters["libav_over_ours"] = libavTotal / oursTotal;
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}

BENCHMARK(BM_StreamToFileVsFfmpeg)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace StreamConvertor
} // namespace Orvik
