// VXAV demultiplexing speed over 20 s of a 1080p 8 Mbit/s H.264 recording
// with B frames, fed in 64 KiB pieces, beside ffmpeg demultiplexing the same
// frames muxed as a transport stream (`ffmpeg -i same.ts -c copy -f null -`,
// one thread, timed by its own -benchmark real time over ten passes, the
// median of three runs). Counters: both rates in MB/s over each one's input
// bytes, and speedup = ffmpeg's time / ours for the same frames. The API
// benchmark runs the same pieces through a self-detecting handle and, in the
// same run, straight through the demultiplexer: api_vs_direct is the
// handle's time over the direct one.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "streamparser/StreamParserApi.h"
#include "streamparser/formats/vxav.h"
#include "streamparser/tests/VxavStreamMaker.h"

using namespace Orvik::StreamParser;

namespace {

struct Recording {
    std::string vxav;
    std::string tsPath;
    size_t tsBytes = 0;
    size_t frames = 0;
};

const Recording& recording()
{
    static const Recording made = [] {
        using Orvik::StreamSvr::Rig::clip;
        Recording r;
        std::string mp4 = clip("-f lavfi -i testsrc2=s=1920x1080:r=25 -t 20 -c:v libx264 -preset veryfast -b:v 8M "
                               "-maxrate 8M -bufsize 16M -g 50 -bf 2 -pix_fmt yuv420p",
            "mp4");
        std::string h264 = clip("-i '" + mp4 + "' -c copy -bsf:v h264_mp4toannexb -f h264", "h264");
        r.tsPath = clip("-i '" + mp4 + "' -c copy -f mpegts", "ts");
        r.tsBytes = static_cast<size_t>(std::max(0LL, Orvik::Test::fileSize(r.tsPath)));
        VxavTest::MakerOptions options;
        options.width = 1920;
        options.height = 1080;
        std::vector<VxavTest::MadeFrame> frames
            = VxavTest::makeFrames(VxavTest::clipUnits(VxavTest::ClipKind::H264, h264), options);
        r.frames = frames.size();
        r.vxav = VxavTest::joinFrames(frames);
        return r;
    }();
    return made;
}

// ffmpeg's own real time for one pass over the file, in seconds; negative
// when it failed. Its clock counts milliseconds, so it reads the file ten
// times over.
double ffmpegSeconds(const std::string& tsPath)
{
    const int loops = 10;
    std::string out = Orvik::Test::commandOutput(
        "ffmpeg -hide_banner -nostats -loglevel info -benchmark -threads 1 -stream_loop " + std::to_string(loops - 1)
        + " -i '" + tsPath + "' -c copy -f null - 2>&1");
    size_t at = out.find("rtime=");
    return at == std::string::npos ? -1 : atof(out.c_str() + at + 6) / loops;
}

double ffmpegMedianSeconds(const std::string& tsPath)
{
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(ffmpegSeconds(tsPath));
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}

class CCounter : public IFrameCallBack {
public:
    int32_t OnFrame(const SP_FRAME_INFO* info) override
    {
        frames += info->parse_status == SP_STATUS_OK ? 1 : 0;
        bytes += info->body_length;
        return 0;
    }
    size_t frames = 0;
    int64_t bytes = 0;
};

std::vector<std::vector<uint8_t>> piecesOf(const std::string& stream)
{
    const size_t pieceSize = 65536;
    std::vector<std::vector<uint8_t>> pieces;
    for (size_t at = 0; at < stream.size(); at += pieceSize) {
        size_t length = std::min(pieceSize, stream.size() - at);
        pieces.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
    }
    return pieces;
}

// One pass straight through the demultiplexer: seconds, and the frames.
double directPass(std::vector<std::vector<uint8_t>>& pieces, size_t* frames)
{
    auto start = std::chrono::steady_clock::now();
    CVXAVStream demux;
    CLogicData input;
    input.Init(0);
    CCounter counter;
    for (std::vector<uint8_t>& piece : pieces) {
        input.SetInputData(piece.data(), static_cast<int>(piece.size()));
        demux.ParseData(&input, &counter);
    }
    benchmark::DoNotOptimize(counter.bytes);
    *frames = counter.frames;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One pass through a self-detecting handle, every frame taken out.
double apiPass(std::vector<std::vector<uint8_t>>& pieces, size_t* frames)
{
    auto start = std::chrono::steady_clock::now();
    SP_HANDLE handle = SP_CreateStreamParser(0x100000);
    SP_FRAME_INFO frame;
    size_t count = 0;
    int64_t bytes = 0;
    for (std::vector<uint8_t>& piece : pieces) {
        SP_ParseData(handle, piece.data(), static_cast<int32_t>(piece.size()));
        while (SP_GetOneFrame(handle, &frame) == 0) {
            count += frame.parse_status == SP_STATUS_OK ? 1 : 0;
            bytes += frame.body_length;
        }
    }
    SP_Close(handle);
    benchmark::DoNotOptimize(bytes);
    *frames = count;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void VxavDemux(benchmark::State& state)
{
    const Recording& r = recording();
    if (r.frames == 0 || r.tsBytes == 0) {
        state.SkipWithError("no recording (is ffmpeg installed?)");
        return;
    }
    std::vector<std::vector<uint8_t>> pieces = piecesOf(r.vxav);
    double seconds = 0;
    for (auto _ : state) {
        size_t frames = 0;
        seconds += directPass(pieces, &frames);
        if (frames != r.frames) {
            state.SkipWithError("not every frame came out");
            return;
        }
    }
    const double ours = seconds / static_cast<double>(state.iterations());
    const double theirs = ffmpegMedianSeconds(r.tsPath);
    if (theirs <= 0) {
        state.SkipWithError("ffmpeg did not run");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(r.vxav.size()));
    state.counters["vxav_MBps"] = static_cast<double>(r.vxav.size()) / 1e6 / ours;
    state.counters["ffmpeg_ts_MBps"] = static_cast<double>(r.tsBytes) / 1e6 / theirs;
    state.counters["speedup"] = theirs / ours;
    state.counters["frames"] = static_cast<double>(r.frames);
}

void VxavThroughApi(benchmark::State& state)
{
    const Recording& r = recording();
    if (r.frames == 0 || r.tsBytes == 0) {
        state.SkipWithError("no recording (is ffmpeg installed?)");
        return;
    }
    std::vector<std::vector<uint8_t>> pieces = piecesOf(r.vxav);
    double apiSeconds = 0;
    double directSeconds = 0;
    for (auto _ : state) {
        size_t apiFrames = 0;
        size_t directFrames = 0;
        // Alternated so that both see the same load on the machine.
        apiSeconds += apiPass(pieces, &apiFrames);
        directSeconds += directPass(pieces, &directFrames);
        if (apiFrames != r.frames || directFrames != r.frames) {
            state.SkipWithError("not every frame came out");
            return;
        }
    }
    const double api = apiSeconds / static_cast<double>(state.iterations());
    const double direct = directSeconds / static_cast<double>(state.iterations());
    const double theirs = ffmpegMedianSeconds(r.tsPath);
    if (theirs <= 0) {
        state.SkipWithError("ffmpeg did not run");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(r.vxav.size()));
    state.counters["api_MBps"] = static_cast<double>(r.vxav.size()) / 1e6 / api;
    state.counters["direct_MBps"] = static_cast<double>(r.vxav.size()) / 1e6 / direct;
    state.counters["ffmpeg_ts_MBps"] = static_cast<double>(r.tsBytes) / 1e6 / theirs;
    state.counters["speedup"] = theirs / api;
    state.counters["api_vs_direct"] = api / direct;
    state.counters["frames"] = static_cast<double>(r.frames);
}

} // namespace

BENCHMARK(VxavDemux)->Unit(benchmark::kMillisecond);
BENCHMARK(VxavThroughApi)->Unit(benchmark::kMillisecond);
