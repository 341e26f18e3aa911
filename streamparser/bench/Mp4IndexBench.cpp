// MP4 indexing of a 2 h recording (H.264 at 64x48, 10 fps, AAC at 8 kHz,
// moov in front) through a file handle, to the end of its index, beside
// `ffprobe -v quiet -show_packets` listing the same file's packets; both
// read every frame's bytes once. Each iteration times one pass of each,
// alternated so that both see the same load. Counters: ours_s and
// ffprobe_s (seconds per pass), speedup = ffprobe's time / ours, frames.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik::StreamParser;

namespace {

// Ten minutes are encoded once; the two hours are that clip twelve times
// over, copied.
const std::string& recording()
{
    static const std::string path = [] {
        using Orvik::StreamSvr::Rig::clip;
        const std::string ten = clip("-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=sample_rate=8000 -t 600 "
                                     "-c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 16k",
            "mp4");
        return clip("-stream_loop 11 -i '" + ten + "' -c copy -movflags +faststart", "mp4");
    }();
    return path;
}

int32_t onIndex(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t, void* user)
{
    if (frame == nullptr && index == nullptr) {
        static_cast<std::atomic<bool>*>(user)->store(true);
    }
    return 0;
}

// One pass: seconds, and the frames indexed.
double indexPass(const std::string& path, int32_t* frames)
{
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> ended { false };
    SP_HANDLE handle = SP_OpenFile(SP_STREAM_MP4, path.c_str(), onIndex, &ended);
    if (handle == 0) {
        return -1;
    }
    while (!ended) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SP_GetIndexCount(handle, -1, frames);
    SP_Close(handle);
    return seconds;
}

double ffprobePass(const std::string& path)
{
    const auto start = std::chrono::steady_clock::now();
    if (std::system(("ffprobe -v quiet -show_packets '" + path + "' >/dev/null").c_str()) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Mp4Index(benchmark::State& state)
{
    const std::string& path = recording();
    if (Orvik::Test::fileSize(path) <= 0) {
        state.SkipWithError("no recording (is ffmpeg installed?)");
        return;
    }
    double ours = 0;
    double theirs = 0;
    int32_t frames = 0;
    for (auto _ : state) {
        const double a = indexPass(path, &frames);
        const double b = ffprobePass(path);
        if (a < 0 || b < 0 || frames == 0) {
            state.SkipWithError("a pass failed");
            return;
        }
        ours += a;
        theirs += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["ffprobe_s"] = theirs / n;
    state.counters["speedup"] = theirs / ours;
    state.counters["frames"] = frames;
}

BENCHMARK(Mp4Index)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
