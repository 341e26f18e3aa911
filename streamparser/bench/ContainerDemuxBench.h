// The shared body of the container demultiplexing benchmarks: a recording
// fed in 64 KiB pieces and ended with ParseEnd, beside ffmpeg demultiplexing
// the same file (one thread, timed by its own -benchmark real time over a
// file of five copies, the median of three runs). Counters: both rates in
// MB/s, the frames, and speedup = ffmpeg's time / ours for the same bytes.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/tests/TestSupport.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace Bench {

struct Recording {
    std::string bytes;
    std::string fivePath;
};

// Ten seconds of 1080p 8 Mbit/s H.264 with the given sound codec, in the
// given container ("-f mpegts", "ts"), and a file of five copies of it.
inline Recording makeRecording(const std::string& audioCodec, const std::string& format, const std::string& extension)
{
    Recording r;
    const std::string path = Orvik::StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=s=1920x1080:r=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 "
        "-c:v libx264 -preset ultrafast -bf 2 -g 50 -b:v 8M -maxrate 8M -bufsize 16M -pix_fmt yuv420p -c:a "
            + audioCodec + " " + format,
        extension);
    r.bytes = Orvik::Test::readFile(path);
        r.fivePath = path + ".five";
    std::string five;
    for (int i = 0; i < 5; ++i) {
        five += r.bytes;
    }
    Orvik::Test::writeFile(r.fivePath, five);
    return r;
}

// ffmpeg's seconds for one copy of the file, read as the given format.
inline double ffmpegSeconds(const std::string& fivePath, const std::string& format)
{
    std::string out = Orvik::Test::commandOutput("ffmpeg -hide_banner -nostats -loglevel info -benchmark -threads 1 "
        + format + " -i '" + fivePath + "' -c copy -f null - 2>&1");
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

// Our demultiplexer over the recording in 64 KiB pieces, ended with
// ParseEnd, beside ffmpeg reading the file as ffmpegFormat.
template <class Demux>
void demuxBeside(benchmark::State& state, const Recording& r, const std::string& ffmpegFormat)
{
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
        auto start = std::chrono::steady_clock::now();
        std::unique_ptr<Demux> demux(new Demux);
        demux->Init();
        CLogicData input;
        input.Init(0);
        CCounter counter;
        for (std::vector<uint8_t>& piece : pieces) {
            input.SetInputData(piece.data(), static_cast<int>(piece.size()));
            demux->ParseData(&input, &counter);
        }
        demux->ParseEnd(&input, &counter);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        frames = counter.frames;
        if (counter.frames < 250) {
            state.SkipWithError("too few frames");
            return;
        }
    }
    const double ours = seconds / static_cast<double>(state.iterations());
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(ffmpegSeconds(r.fivePath, ffmpegFormat));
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

} // namespace Bench
} // namespace StreamParser
} // namespace Orvik
