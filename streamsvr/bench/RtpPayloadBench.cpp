// A 4K H.265 file cut into RTP packets and put back together, in bytes of
// the file per CPU second of this process: our packer and assembler against
// GStreamer's rtph265pay and rtph265depay in this process (appsrc !
// rtph265pay ! rtph265depay ! appsink, every frame pulled), both given the
// same access units cut beforehand and both cutting at our payload size,
// one unit to a packet or fragments, without aggregation.
//
// GStreamer runs on two threads, so times are the process's CPU; the
// pipeline's set-up and tear-down are left out. Counter of ours: vs_gst is
// our bytes per CPU second over GStreamer's, above 1 when ours is faster.
// GStreamer's run is registered first, so it has run by then.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bench/Comparison.h"
#include "base/bench/LogOnStderr.h"
#include "streamsvr/bench/GstSupport.h"

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Rtp.h"
#include "streamsvr/media/streamparser/RtpAssemblers.h"
#include "streamsvr/media/streamparser/RtpCutters.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik::StreamSvr;

namespace {

const std::string& clipPath()
{
    static const std::string path = Rig::clip("-f lavfi -i testsrc2=size=3840x2160:rate=25 -t 2 -c:v libx265 -preset "
                                              "ultrafast -x265-params log-level=error -pix_fmt yuv420p",
        "hevc");
    return path;
}

// The clip's access units, cut once.
const std::vector<std::string>& clipFrames()
{
    static const std::vector<std::string> frames = RtpTest::splitAnnexB(Orvik::Test::readFile(clipPath()), true);
    return frames;
}

int64_t clipSize()
{
    int64_t size = 0;
    for (const std::string& frame : clipFrames()) {
        size += static_cast<int64_t>(frame.size());
    }
    return size;
}

void report(benchmark::State& state, const char* contender, double cpu)
{
    double bytes = static_cast<double>(state.iterations()) * static_cast<double>(clipSize());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    double perCpuSecond = cpu > 0 ? bytes / cpu : 0;
    if (std::string(contender) == "ours") {
        Orvik::Bench::reportRatios(state, "h265", perCpuSecond, { "gst" });
    } else {
        Orvik::Bench::keepFigure("h265", contender, perCpuSecond);
    }
}

void oursCutAndReassemble(benchmark::State& state)
{
    const std::vector<std::string>& frames = clipFrames();
    if (frames.empty()) {
        state.SkipWithError("no 4K H.265 clip (is ffmpeg with libx265 installed?)");
        return;
    }
    CFrame2Rtp packer;
    packer.setRtpParam(1, 96, 0, 0, 90000);
    CRtpPacketList list;
    RtpCodecInfo info = {};
    std::vector<uint8_t> packets;
    std::vector<int> ends;
    std::vector<uint8_t> frameOut;
    double start = Orvik::Bench::processCpuSeconds();
    for (auto _ : state) {
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::string& frame = frames[i];
            if (packer.PutFrame(RtpTest::bytesOf(frame), static_cast<int>(frame.size()), encodeTypeH265, i * 40, 'P')
                != 0) {
                state.SkipWithError("the packer refused a frame");
                return;
            }
            packets.resize(static_cast<size_t>(packer.GetLeftSize()));
            ends.clear();
            int written = 0;
            for (int n = packer.GetPacketCount(); n > 0; --n) {
                written += packer.GetPacket(packets.data() + written);
                ends.push_back(written);
                packer.NextPacket();
            }
            RtpPacketNode* node = nullptr;
            int begin = 0;
            for (int end : ends) {
                node = node == nullptr ? list.first() : list.nextOf(node);
                node->takePacket(packets.data() + begin, end - begin, false);
                begin = end;
            }
            int count = static_cast<int>(ends.size());
            if (rtpAssembleH265(list.first(), count, info) < 0) {
                state.SkipWithError("the assembler refused a frame");
                return;
            }
            frameOut.resize(static_cast<size_t>(rtpOutputSize(list.first(), count)));
            benchmark::DoNotOptimize(rtpWriteOutput(list.first(), count, frameOut.data()));
        }
    }
    report(state, "ours", Orvik::Bench::processCpuSeconds() - start);
}

void gstreamerCutAndReassemble(benchmark::State& state)
{
    const std::vector<std::string>& frames = clipFrames();
    if (frames.empty()) {
        state.SkipWithError("no 4K H.265 clip (is ffmpeg with libx265 installed?)");
        return;
    }
    const std::string description = "appsrc name=src format=time "
                                    "caps=video/x-h265,stream-format=byte-stream,alignment=au,framerate=25/1 ! "
                                    "rtph265pay aggregate-mode=none mtu="
        + std::to_string(rtpMaxPayload + 12)
        + " ! rtph265depay ! video/x-h265,stream-format=byte-stream,alignment=au ! appsink name=sink";
    double cpu = 0;
    std::unique_ptr<GstBench::CAppPipeline> pipeline;
    for (auto _ : state) {
        state.PauseTiming();
        pipeline.reset();
        pipeline.reset(new GstBench::CAppPipeline(description));
        state.ResumeTiming();
        double start = Orvik::Bench::processCpuSeconds();
        bool ran = pipeline->ready();
        for (size_t i = 0; ran && i < frames.size(); ++i) {
            ran = pipeline->push(frames[i].data(), frames[i].size(), i * 40 * GST_MSECOND);
        }
        ran = ran && pipeline->finish();
        cpu += Orvik::Bench::processCpuSeconds() - start;
        if (!ran || pipeline->samples() == 0) {
            state.SkipWithError(("the GStreamer pipeline did not run: " + pipeline->error()).c_str());
            return;
        }
    }
    state.counters["frames_out"] = static_cast<double>(pipeline->samples());
    report(state, "gst", cpu);
}

} // namespace

BENCHMARK(gstreamerCutAndReassemble)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(oursCutAndReassemble)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
