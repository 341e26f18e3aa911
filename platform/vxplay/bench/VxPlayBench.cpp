// Decode and render on a play port beside ffmpeg's decode of the same clip
// with the same threads (`ffmpeg -threads 1 -i clip -f null -`, one decoder
// thread as a port has), in one run: the CPU seconds of both and their ratio
// (cpu_ratio, ours over ffmpeg's). And the live latency: frames given at
// their own pace, from the last byte of a frame given to its picture in the
// sink.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/vxplay/tests/VxPlayTestSupport.h"

using namespace Orvik::VxPlay::Test;
using Clock = std::chrono::steady_clock;

namespace {

// Measures a port through a sink callback that stamps and counts each picture, while the benchmark
// thread feeds bytes and polls the count. Both benchmarks build on one cached clip: the first
// pushes the whole stream at once and sums CPU time, the second pushes one frame at a time and
// subtracts time points. The Counted object is the state shared between the feeding side and the
// callback, and its address also serves as the sink handle, so it has to outlive the port and the
// registration.
struct Counted {
    std::atomic<size_t> pictures{0};
    std::mutex mutex;
    std::vector<Clock::time_point> times;
};

void onPicture(PLAY_HWND, long, const unsigned char* bgra, int, int, int, void* user)
{
    auto* counted = static_cast<Counted*>(user);
    benchmark::DoNotOptimize(bgra[0]);
    {
        // The time is stored before the count goes up, so a reader that sees n pictures also finds
        // n entries in times.
        std::lock_guard<std::mutex> lock(counted->mutex);
        counted->times.push_back(Clock::now());
    }
    ++counted->pictures;
}

double cpuSeconds(const rusage& usage)
{
    // User and system time together: 1 s + 0 s and 600000 us + 700000 us give 2.3.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpu()
{
    rusage usage{};
    // RUSAGE_SELF sums all threads of this process, the port's included, but not child processes,
    // so ffmpeg's work stays out of our figure.
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

struct Clip {
    std::string path;
    std::vector<Unit> units;
    Bytes stream;
    // ends[i] is the offset just past frame i in stream, which is also where frame i + 1 begins.
    std::vector<size_t> ends;
};

const Clip& clip1080()
{
    // Built on the first call and then shared, so making the clip stays outside the measured
    // loops.
    static const Clip clip = [] {
        Clip c;
        c.path = makeClip(h264NoBCodec(), 1920, 1080, 8);
        c.units = accessUnits(c.path, AV_CODEC_ID_H264);
        Wrapped wrapped = wrap(h264NoBCodec(), 1920, 1080, c.units);
        c.stream = std::move(wrapped.stream);
        c.ends = std::move(wrapped.ends);
        return c;
    }();
    return clip;
}

// A live port on a counting sink of the video's size.
long livePort(Counted& counted)
{
    long port = -1;
    PLAY_GetFreePort(&port);
    PLAY_RegisterFrameSink(&counted, 0, 0, onPicture, &counted);
    PLAY_SetRealTimeParams(port, 240, 0, 600000, 0);
    PLAY_OpenStream(port, nullptr, 0, 64 * 1024 * 1024);
    PLAY_Play(port, &counted);
    return port;
}

void closePort(long port, Counted& counted)
{
    // Undoes livePort, with the sink removed last, once the port that draws on it is gone.
    PLAY_Stop(port);
    PLAY_CloseStream(port);
    PLAY_ReleasePort(port);
    PLAY_UnregisterFrameSink(&counted);
}

void decodeRenderAgainstFfmpeg(benchmark::State& state)
{
    const Clip& clip = clip1080();
    if (clip.units.empty()) {
        state.SkipWithError("no clip (is ffmpeg installed?)");
        return;
    }
    double ours = 0.0;
    double theirs = 0.0;
    for (auto _ : state) {
        Counted counted;
        const long port = livePort(counted);
        // Read after the port is open, and again before it is closed, so setup and teardown are
        // not counted.
        const double before = processCpu();
        for (size_t at = 0; at < clip.stream.size(); at += 64 * 1024) {
            // The last piece may be short: 150000 bytes go in as 65536, 65536 and 18928.
            const size_t size = std::min<size_t>(64 * 1024, clip.stream.size() - at);
            PLAY_InputData(port, clip.stream.data() + at, size);
        }
        // The CPU reading must cover all decoding, so it waits for one picture per access unit;
        // sleeping keeps the poll itself cheap.
        while (counted.pictures.load() < clip.units.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ours += processCpu() - before;
        closePort(port, counted);

        Orvik::Test::CTempDir dir;
        Orvik::StreamSvr::Rig::CChildProcess ffmpeg(
            {"/usr/bin/ffmpeg", "-v", "error", "-threads", "1", "-i", clip.path, "-f", "null", "-"},
            dir.path("out"), dir.path("err"));
        rusage usage{};
        ffmpeg.wait(&usage);
        theirs += cpuSeconds(usage);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ours_cpu_s"] = ours / runs;
    state.counters["ffmpeg_cpu_s"] = theirs / runs;
    // A ratio of sums, so the number of runs cancels out; 0 stands for no ffmpeg time measured.
    state.counters["cpu_ratio"] = theirs > 0.0 ? ours / theirs : 0.0;
    state.counters["frames"] = static_cast<double>(clip.units.size());
}
BENCHMARK(decodeRenderAgainstFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void liveLatency(benchmark::State& state)
{
    const Clip& clip = clip1080();
    if (clip.units.empty()) {
        state.SkipWithError("no clip (is ffmpeg installed?)");
        return;
    }
    constexpr size_t kFrames = 100;
    std::vector<double> latencies;
    for (auto _ : state) {
        Counted counted;
        const long port = livePort(counted);
        std::vector<Clock::time_point> given;
        const Clock::time_point start = Clock::now();
        size_t at = 0;
        for (size_t i = 0; i < kFrames && i < clip.ends.size(); ++i) {
            // Due times count from start, not from the previous frame, so a late wake-up does not
            // add up: frame 25 is due at 1000 ms.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
            PLAY_InputData(port, clip.stream.data() + at, clip.ends[i] - at);
            given.push_back(Clock::now());
            at = clip.ends[i];
        }
        // Compares with the frames really given, which are fewer than kFrames when the clip is
        // shorter.
        while (counted.pictures.load() < given.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        closePort(port, counted);
        for (size_t i = 0; i < given.size(); ++i) {
            // Pairs by index, which relies on pictures arriving in input order, one per frame.
            latencies.push_back(std::chrono::duration<double, std::milli>(counted.times[i] - given[i]).count());
        }
    }
    std::sort(latencies.begin(), latencies.end());
    // With 100 sorted values this takes index 50, the upper of the two middle ones.
    state.counters["latency_median_ms"] = latencies[latencies.size() / 2];
    state.counters["latency_max_ms"] = latencies.back();
}
BENCHMARK(liveLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
