// TS demultiplexing of an ffmpeg-made H.264 and AAC transport stream held in
// memory, the video stream's frames out, in this process on one pass each:
// ours fed packet by packet, libavformat (avformat_open_input over a memory
// AVIOContext, then av_read_frame to the end; the audio stream discarded as
// ours skips it) and GStreamer's tsdemux (appsrc ! tsdemux ! appsink of the
// video, every buffer pulled). libavformat runs twice: as it comes, its
// H.264 parser cutting access units and reading their type, and with
// AVFMT_FLAG_NOPARSE, one packet per PES as tsdemux gives. Ours cuts at PES
// starts and reads each frame's type, between the two. The peers get the
// bytes in blocks of 348 packets, as a file read would.
//
// Times are this process's CPU (GStreamer runs on two threads); the
// pipeline's set-up and tear-down are left out. Counters of ours: vs_libav,
// vs_libav_pes and vs_gst are our bytes per CPU second over the peer's,
// above 1 when ours is faster. The peers are registered first, so they have
// run by then.
extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/bench/Comparison.h"
#include "base/bench/LogOnStderr.h"
#include "streamsvr/bench/GstSupport.h"
#include "streamsvr/media/streamparser/MpegMux.h"
#include "streamsvr/media/streamparser/Ts2Frame.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik::StreamSvr;

namespace {

const size_t peerBlock = 348 * tsPacketSize;

const std::string& clipBytes()
{
    static const std::string bytes = Orvik::Test::readFile(
        Rig::clip("-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 -t 20 "
                  "-c:v libx264 -preset ultrafast -crf 16 -g 50 -pix_fmt yuv420p -c:a aac -shortest",
            "ts"));
    return bytes;
}

// Sets the counters of a run that took cpu seconds for its passes over the clip.
void report(benchmark::State& state, const char* contender, double cpu, int64_t frames)
{
    double bytes = static_cast<double>(state.iterations()) * static_cast<double>(clipBytes().size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["frames_per_pass"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    double perCpuSecond = cpu > 0 ? bytes / cpu : 0;
    if (std::string(contender) == "ours") {
        Orvik::Bench::reportRatios(state, "ts", perCpuSecond, { "libav", "libav_pes", "gst" });
    } else {
        Orvik::Bench::keepFigure("ts", contender, perCpuSecond);
    }
}

void demuxOurs(benchmark::State& state)
{
    const std::string& ts = clipBytes();
    if (ts.empty()) {
        state.SkipWithError("no clip (is ffmpeg installed?)");
        return;
    }
    int64_t frames = 0;
    double start = Orvik::Bench::processCpuSeconds();
    for (auto _ : state) {
        CTs2Frame demuxer;
        for (size_t at = 0; at + tsPacketSize <= ts.size(); at += tsPacketSize) {
            const uint8_t* packet = reinterpret_cast<const uint8_t*>(ts.data() + at);
            int ret = demuxer.PutPacket(packet, tsPacketSize, false);
            if (ret > 0) {
                benchmark::DoNotOptimize(demuxer.getFrame());
                ++frames;
                if (ret == CTs2Frame::putFrameBeforePacket) {
                    demuxer.PutPacket(packet, tsPacketSize, false);
                }
            }
        }
    }
    report(state, "ours", Orvik::Bench::processCpuSeconds() - start, frames);
}

// The clip as libavformat's input.
struct MemoryInput {
    const std::string& bytes;
    size_t at;

    static int read(void* opaque, uint8_t* buffer, int size)
    {
        MemoryInput* input = static_cast<MemoryInput*>(opaque);
        size_t n = std::min(static_cast<size_t>(size), input->bytes.size() - input->at);
        if (n == 0) {
            return AVERROR_EOF;
        }
        memcpy(buffer, input->bytes.data() + input->at, n);
        input->at += n;
        return static_cast<int>(n);
    }
    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        MemoryInput* input = static_cast<MemoryInput*>(opaque);
        int64_t size = static_cast<int64_t>(input->bytes.size());
        if (whence == AVSEEK_SIZE) {
            return size;
        }
        int64_t base = (whence & ~AVSEEK_FORCE) == SEEK_CUR ? static_cast<int64_t>(input->at)
            : (whence & ~AVSEEK_FORCE) == SEEK_END            ? size
                                                               : 0;
        if (base + offset < 0 || base + offset > size) {
            return AVERROR(EINVAL);
        }
        input->at = static_cast<size_t>(base + offset);
        return base + offset;
    }
};

// The video frames of one pass, or -1.
int64_t libavPass(const std::string& ts, bool pesOnly)
{
    MemoryInput input { ts, 0 };
    AVFormatContext* format = avformat_alloc_context();
    uint8_t* ioBuffer = static_cast<uint8_t*>(av_malloc(peerBlock));
    AVIOContext* io = avio_alloc_context(
        ioBuffer, static_cast<int>(peerBlock), 0, &input, &MemoryInput::read, nullptr, &MemoryInput::seek);
    format->pb = io;
    if (pesOnly) {
        format->flags |= AVFMT_FLAG_NOPARSE;
    }
    int64_t frames = -1;
    // On a failure it frees the format context.
    if (avformat_open_input(&format, nullptr, av_find_input_format("mpegts"), nullptr) == 0) {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
                format->streams[i]->discard = AVDISCARD_ALL;
            }
        }
        frames = 0;
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            if (format->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                benchmark::DoNotOptimize(packet->data);
                ++frames;
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        avformat_close_input(&format);
    }
    av_freep(&io->buffer);
    avio_context_free(&io);
    return frames;
}

void demuxLibav(benchmark::State& state, bool pesOnly)
{
    const std::string& ts = clipBytes();
    if (ts.empty()) {
        state.SkipWithError("no clip (is ffmpeg installed?)");
        return;
    }
    av_log_set_level(AV_LOG_ERROR);
    int64_t frames = 0;
    double start = Orvik::Bench::processCpuSeconds();
    for (auto _ : state) {
        int64_t pass = libavPass(ts, pesOnly);
        if (pass <= 0) {
            state.SkipWithError("libavformat demultiplexed no frame");
            return;
        }
        frames += pass;
    }
    report(state, pesOnly ? "libav_pes" : "libav", Orvik::Bench::processCpuSeconds() - start, frames);
}

void demuxGstreamer(benchmark::State& state)
{
    const std::string& ts = clipBytes();
    if (ts.empty()) {
        state.SkipWithError("no clip (is ffmpeg installed?)");
        return;
    }
    int64_t frames = 0;
    double cpu = 0;
    std::unique_ptr<GstBench::CAppPipeline> pipeline;
    for (auto _ : state) {
        state.PauseTiming();
        pipeline.reset();
        pipeline.reset(new GstBench::CAppPipeline(
            "appsrc name=src caps=video/mpegts,systemstream=true,packetsize=188 ! tsdemux ! video/x-h264 ! "
            "appsink name=sink"));
        state.ResumeTiming();
        double start = Orvik::Bench::processCpuSeconds();
        bool ran = pipeline->ready();
        for (size_t at = 0; ran && at < ts.size(); at += peerBlock) {
            ran = pipeline->push(ts.data() + at, std::min(peerBlock, ts.size() - at));
        }
        ran = ran && pipeline->finish();
        cpu += Orvik::Bench::processCpuSeconds() - start;
        if (!ran || pipeline->samples() == 0) {
            state.SkipWithError(("tsdemux did not run: " + pipeline->error()).c_str());
            return;
        }
        frames += pipeline->samples();
    }
    report(state, "gst", cpu, frames);
}

} // namespace

BENCHMARK_CAPTURE(demuxLibav, parsed, false)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(demuxLibav, pes, true)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(demuxGstreamer)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(demuxOurs)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
