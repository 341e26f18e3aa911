// Interleaved captures (1080p H.264, 4K H.265) through the user-buffer
// separator and the RTP decoder into VXAV frames, in bytes of the capture
// per second, against ffmpeg reading the same capture from the rig's replay
// server at full speed.
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "streamsvr/bench/ReplaySupport.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDecRtp.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/SeparatorFeeder.h"

using namespace Orvik::StreamSvr;
using Orvik::StreamSvr::ReplayBench::capture;
using Orvik::StreamSvr::ReplayBench::Capture;
using Orvik::StreamSvr::ReplayBench::ffmpegFromReplayServer;

namespace {

void oursSeparateAndDecode(benchmark::State& state)
{
    const Capture& c = capture(static_cast<int>(state.range(0)));
    if (c.bytes.empty()) {
        state.SkipWithError("no capture (is ffmpeg with libx264 and libx265 installed?)");
        return;
    }
    RtpDecodeParam param = {};
    param.encodeType = c.encodeType;
    param.payloadType = 96;
    param.clockRate = 90000;
    param.frameRateOrAudioTracks = 25;
    param.audioPairs[0][1] = 2;
    const size_t readSize = 64 * 1024;
    int64_t frames = 0;
    for (auto _ : state) {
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
            size_t n = std::min({ readSize, c.bytes.size() - at, static_cast<size_t>(room) });
            memcpy(buffer, c.bytes.data() + at, n);
            at += n;
            if (separator.separate(static_cast<int>(n)) < 0) {
                state.SkipWithError("separator refused the capture");
                return;
            }
            int count = 0;
            SeparatedPacket* packets = separator.getPackets(count);
            for (int i = 0; i < count; ++i) {
                if (decoder->Input(packets[i].frame) != CStreamParser::inputOutputReady) {
                    continue;
                }
                for (CMediaFrame out = decoder->Output(); out.valid(); out = decoder->Output()) {
                    benchmark::DoNotOptimize(out.getBuffer());
                    ++frames;
                }
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.bytes.size()));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

} // namespace

// 0: 1080p H.264, 1: 4K H.265.
BENCHMARK(oursSeparateAndDecode)->ArgName("capture")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ffmpegFromReplayServer)
    ->ArgName("capture")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
