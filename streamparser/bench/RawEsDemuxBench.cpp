// Raw H.264 and H.265 demultiplexing speed over 10 s of a 1080p 8 Mbit/s
// recording with B frames, fed in 64 KiB pieces and ended with ParseEnd,
// beside ffmpeg demultiplexing the same file (`ffmpeg -f h264 -i in.h264
// -c copy -f null -`, and hevc; one thread, timed by its own -benchmark real
// time over a file of five copies, since -stream_loop does not loop raw
// input, the median of three runs). Counters: both rates in MB/s, the
// frames, and speedup = ffmpeg's time / ours for the same bytes.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/tests/TestSupport.h"
#include "streamparser/formats/raw_h264.h"
#include "streamparser/formats/raw_h265.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik::StreamParser;

namespace {

struct Recording {
    std::string path;
    std::string bytes;
    // Five copies one after the other, for ffmpeg.
    std::string fivePath;
};

const Recording& recording(bool hevc)
{
    static const auto make = [](bool h265) {
        Recording r;
        const std::string codec = h265 ? "-c:v libx265 -x265-params log-level=none:bframes=2:keyint=50 -f hevc"
                                       : "-c:v libx264 -bf 2 -g 50 -f h264";
        r.path = Orvik::StreamSvr::Rig::clip("-f lavfi -i testsrc2=s=1920x1080:r=25 -t 10 -preset ultrafast -b:v 8M "
                                             "-maxrate 8M -bufsize 16M -pix_fmt yuv420p "
                + codec,
            h265 ? "hevc" : "h264");
        r.bytes = Orvik::Test::readFile(r.path);
        r.fivePath = r.path + ".five";
        std::string five;
        for (int i = 0; i < 5; ++i) {
            five += r.bytes;
        }
        Orvik::Test::writeFile(r.fivePath, five);
        return r;
    };
    static const Recording h264 = make(false);
    static const Recording h265 = make(true);
    return hevc ? h265 : h264;
}

// Seconds for one copy of the file.
double ffmpegSeconds(const std::string& fivePath, const char* format)
{
    std::string out = Orvik::Test::commandOutput("ffmpeg -hide_banner -nostats -loglevel info -benchmark -threads 1 -f "
        + std::string(format) + " -i '" + fivePath + "' -c copy -f null - 2>&1");
    size_t at = out.find("rtime=");
    return at == std::string::npos ? -1 : atof(out.c_str() + at + 6) / 5;
}

class CCounter : public IFrameCallBack {
public:
    int32_t OnFrame(const SP_FRAME_INFO* info) override
    {
        ++frames;
        bytes += info->frame_length;
        return 0;
    }
    size_t frames = 0;
    int64_t bytes = 0;
};

template <class Demux>
double directPass(std::vector<std::vector<uint8_t>>& pieces, size_t* frames, int64_t* bytes)
{
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Demux> demux(new Demux);
    CLogicData input;
    input.Init(0);
    CCounter counter;
    for (std::vector<uint8_t>& piece : pieces) {
        input.SetInputData(piece.data(), static_cast<int>(piece.size()));
        demux->ParseData(&input, &counter);
    }
    demux->ParseEnd(&input, &counter);
    *frames = counter.frames;
    *bytes = counter.bytes;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Demux>
void RawDemux(benchmark::State& state, bool hevc)
{
    const Recording& r = recording(hevc);
    if (r.bytes.empty()) {
        state.SkipWithError("no recording (is ffmpeg installed?)");
        return;
    }
    std::vector<std::vector<uint8_t>> pieces;
    for (size_t at = 0; at < r.bytes.size(); at += 65536) {
        size_t length = std::min<size_t>(65536, r.bytes.size() - at);
        pieces.emplace_back(r.bytes.begin() + static_cast<long>(at), r.bytes.begin() + static_cast<long>(at + length));
    }
    double seconds = 0;
    size_t frames = 0;
    for (auto _ : state) {
        int64_t bytes = 0;
        seconds += directPass<Demux>(pieces, &frames, &bytes);
        if (bytes != static_cast<int64_t>(r.bytes.size())) {
            state.SkipWithError("the frames do not cover the file");
            return;
        }
    }
    const double ours = seconds / static_cast<double>(state.iterations());
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(ffmpegSeconds(r.fivePath, hevc ? "hevc" : "h264"));
    }
    std::sort(runs.begin(), runs.end());
    const double theirs = runs[1];
    if (theirs <= 0) {
        state.SkipWithError("ffmpeg did not run");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(r.bytes.size()));
    state.counters["ours_MBps"] = static_cast<double>(r.bytes.size()) / 1e6 / ours;
    state.counters["ffmpeg_MBps"] = static_cast<double>(r.bytes.size()) / 1e6 / theirs;
    state.counters["speedup"] = theirs / ours;
    state.counters["frames"] = static_cast<double>(frames);
}

void RawH264Demux(benchmark::State& state)
{
    RawDemux<CRawH264Stream>(state, false);
}

void RawH265Demux(benchmark::State& state)
{
    RawDemux<CRawH265Stream>(state, true);
}

} // namespace

BENCHMARK(RawH264Demux)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(RawH265Demux)->Unit(benchmark::kMillisecond)->MinTime(2.0);
