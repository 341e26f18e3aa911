// Interleaved captures (1080p H.264, 4K H.265) through the user-buffer
// separator and the RTP decoder into VXAV frames, in bytes of the capture
// per CPU second of this process, against GStreamer's rtph264depay and
// rtph265depay in this process (appsrc ! depayloader ! appsink, every
// access unit pulled) given the capture's RTP packets, cut out of their
// records beforehand.
//
// GStreamer runs on two threads, so times are the process's CPU; the
// pipeline's set-up and tear-down are left out. Counter of ours: vs_gst is
// our bytes per CPU second over GStreamer's on the same capture, above 1
// when ours is faster. GStreamer's runs are registered first.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bench/Comparison.h"
#include "base/bench/LogOnStderr.h"
#include "streamsvr/bench/GstSupport.h"
#include "streamsvr/bench/ReplaySupport.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDecRtp.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/SeparatorFeeder.h"

using namespace Orvik::StreamSvr;
using Orvik::StreamSvr::ReplayBench::capture;
using Orvik::StreamSvr::ReplayBench::Capture;

namespace {

// Both contenders end here: GStreamer's run stores its bytes per CPU second, and ours is set
// against the stored figure, so a run of ours without GStreamer's before it has nothing to compare
// with. cpu covers all iterations together, as bytes does.
void report(benchmark::State& state, const char* contender, double cpu, int64_t frames)
{
    const Capture& c = capture(static_cast<int>(state.range(0)));
    // The whole capture counts for both, with the 4-byte record headers GStreamer is never handed,
    // so the ratio compares the CPU each needs for one pass over the same media.
    double bytes = static_cast<double>(state.iterations()) * static_cast<double>(c.bytes.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    // Figures are matched by this key, "capture0" or "capture1", which keeps the H.264 and H.265
    // runs apart.
    std::string caseName = "capture" + std::to_string(state.range(0));
    double perCpuSecond = cpu > 0 ? bytes / cpu : 0;
    if (std::string(contender) == "ours") {
        Orvik::Bench::reportRatios(state, caseName, perCpuSecond, { "gst" });
    } else {
        Orvik::Bench::keepFigure(caseName, contender, perCpuSecond);
    }
}

void oursSeparateAndDecode(benchmark::State& state)
{
    const Capture& c = capture(static_cast<int>(state.range(0)));
    if (c.bytes.empty()) {
        state.SkipWithError("no capture (is ffmpeg with libx264 and libx265 installed?)");
        return;
    }
    RtpDecodeParam param = {};
    // Payload type and clock rate repeat what makeCapture gave the packer (96 and 90000); change
    // them together.
    param.encodeType = c.encodeType;
    param.payloadType = 96;
    param.clockRate = 90000;
    param.frameRateOrAudioTracks = 25;
    param.audioPairs[0][1] = 2;
    const size_t readSize = 64 * 1024;
    int64_t frames = 0;
    // Read after capture() has returned, so making the clip on first use is not charged to the
    // decoder.
    double start = Orvik::Bench::processCpuSeconds();
    for (auto _ : state) {
        // Every iteration replays the capture from its first packet, so separator and decoder
        // start afresh rather than see the RTP sequence jump back. Their construction is part of
        // the measured CPU.
        CRtspSeparator separator;
        separator.setUserBufferMode(1);
        std::unique_ptr<CStreamParser> decoder(CStreamDec::New(packetTypeRtp, packetTypePrivateFrame));
        decoder->SetParam(param);
        for (size_t at = 0; at < c.bytes.size();) {
            int room = 0;
            uint8_t* buffer = separator.GetBuffer(room);
            if (buffer == nullptr || room <= 0) {
                state.SkipWithError("separator offered no room");
                return;
            }
            // The smallest of three limits: a 150000-byte capture goes in as 65536, 65536 and
            // 18928 bytes when the separator has the room, and in smaller pieces when it has not.
            size_t n = std::min({ readSize, c.bytes.size() - at, static_cast<size_t>(room) });
            memcpy(buffer, c.bytes.data() + at, n);
            at += n;
            if (separator.separate(static_cast<int>(n)) < 0) {
                state.SkipWithError("separator refused the capture");
                return;
            }
            int count = 0;
            SeparatedPacket* packets = separator.getPackets(count);
            // In user-buffer mode the packets point into the receive buffer, so they are decoded
            // here, before the next GetBuffer.
            for (int i = 0; i < count; ++i) {
                if (decoder->Input(packets[i].frame) != CStreamParser::inputOutputReady) {
                    continue;
                }
                // Output is asked until it returns an invalid frame, since one packet may leave
                // more than one ready.
                for (CMediaFrame out = decoder->Output(); out.valid(); out = decoder->Output()) {
                    benchmark::DoNotOptimize(out.getBuffer());
                    ++frames;
                }
            }
        }
    }
    report(state, "ours", Orvik::Bench::processCpuSeconds() - start, frames);
}

// Where each RTP packet of the capture's "$" records begins, and its length.
std::vector<std::pair<size_t, size_t>> rtpPackets(const std::string& records)
{
    std::vector<std::pair<size_t, size_t>> packets;
    // Stops at a byte that is not "$" or when fewer than 4 bytes are left for a header.
    for (size_t at = 0; at + 4 <= records.size() && records[at] == '$';) {
        // Big-endian length: bytes 05 B4 give 1460, and the next record begins 1464 further on.
        // Without the casts a signed char would turn B4 negative and spoil the sum.
        size_t length = static_cast<uint8_t>(records[at + 2]) << 8 | static_cast<uint8_t>(records[at + 3]);
        packets.emplace_back(at + 4, length);
        at += 4 + length;
    }
    return packets;
}

void gstreamerDepayload(benchmark::State& state)
{
    const Capture& c = capture(static_cast<int>(state.range(0)));
    if (c.bytes.empty()) {
        state.SkipWithError("no capture (is ffmpeg with libx264 and libx265 installed?)");
        return;
    }
    // Offsets into c.bytes, not copies. push() wraps the bytes in place, which holds because the
    // capture is a static that outlives every pipeline.
    const std::vector<std::pair<size_t, size_t>> packets = rtpPackets(c.bytes);
    const char* codec = c.encodeType == encodeTypeH265 ? "H265" : "H264";
    const char* depayloader = c.encodeType == encodeTypeH265 ? "rtph265depay" : "rtph264depay";
    const char* raw = c.encodeType == encodeTypeH265 ? "video/x-h265" : "video/x-h264";
    // No payloader stands upstream to announce the stream, so the appsrc caps must name codec,
    // clock rate and payload type. The au alignment after the depayloader makes each sample one
    // access unit, so samples() counts frames.
    const std::string description
        = std::string("appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=")
        + codec + ",payload=96 ! " + depayloader + " ! " + raw
        + ",stream-format=byte-stream,alignment=au ! appsink name=sink";
    int64_t frames = 0;
    double cpu = 0;
    std::unique_ptr<GstBench::CAppPipeline> pipeline;
    for (auto _ : state) {
        state.PauseTiming();
        // The old pipeline goes before the new one is built, both while the timer is paused; cpu
        // is summed by hand from a start taken after that.
        pipeline.reset();
        pipeline.reset(new GstBench::CAppPipeline(description));
        state.ResumeTiming();
        double start = Orvik::Bench::processCpuSeconds();
        bool ran = pipeline->ready();
        for (size_t i = 0; ran && i < packets.size(); ++i) {
            ran = pipeline->push(c.bytes.data() + packets[i].first, packets[i].second);
        }
        // finish() waits for the end of the stream, so the streaming thread's work is inside the
        // CPU reading and samples() is final. A pipeline that is not ready gets neither push nor
        // finish, as its source may be null.
        ran = ran && pipeline->finish();
        cpu += Orvik::Bench::processCpuSeconds() - start;
        if (!ran || pipeline->samples() == 0) {
            state.SkipWithError(("the GStreamer pipeline did not run: " + pipeline->error()).c_str());
            return;
        }
        frames += pipeline->samples();
    }
    report(state, "gst", cpu, frames);
}

} // namespace

// 0: 1080p H.264, 1: 4K H.265.
BENCHMARK(gstreamerDepayload)
    ->ArgName("capture")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
// The arguments must match those of GStreamer's run, or a capture has no figure to be compared
// with.
BENCHMARK(oursSeparateAndDecode)
    ->ArgName("capture")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
