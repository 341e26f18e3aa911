// Interleaved captures (1080p H.264, 4K H.265) through the user-buffer
// separator and the RTP decoder into VXAV frames, in bytes of the capture
// per second, against ffmpeg reading the same capture with "-rtsp_transport
// tcp ... -c copy -f null -" from the rig's replay server at full speed (the
// whole ffmpeg run timed).
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/tests/TempDir.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Rtp.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDecRtp.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/SeparatorFeeder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik::StreamSvr;

namespace {

struct Capture {
    int encodeType;
    const char* rtpmap;
    std::string bytes; // "$" records
};

// The clip's access units packed by our packer, each packet interleaved on channel 0.
Capture makeCapture(int encodeType, const std::string& clipArgs, const char* extension, const char* rtpmap)
{
    Capture capture { encodeType, rtpmap, std::string() };
    std::string stream = Orvik::Test::readFile(Rig::clip(clipArgs, extension));
    CFrame2Rtp packer;
    packer.setRtpParam(0x5EED, 96, 0, 0, 90000);
    std::vector<std::string> frames = RtpTest::splitAnnexB(stream, encodeType == encodeTypeH265);
    for (size_t i = 0; i < frames.size(); ++i) {
        for (const std::string& packet : RtpTest::packFrame(packer, frames[i], encodeType, i * 40, 'P')) {
            capture.bytes += Rig::interleaved(0, packet);
        }
    }
    return capture;
}

const Capture& capture(int which)
{
    static const Capture captures[] = {
        makeCapture(encodeTypeH264,
                    "-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 4 -c:v libx264 -preset ultrafast -bf 0 "
                    "-pix_fmt yuv420p",
                    "h264", "H264/90000"),
        makeCapture(encodeTypeH265,
                    "-f lavfi -i testsrc2=size=3840x2160:rate=25 -t 2 -c:v libx265 -preset ultrafast -x265-params "
                    "log-level=error -pix_fmt yuv420p",
                    "hevc", "H265/90000"),
    };
    return captures[which];
}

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

void ffmpegFromReplayServer(benchmark::State& state)
{
    const Capture& c = capture(static_cast<int>(state.range(0)));
    if (c.bytes.empty()) {
        state.SkipWithError("no capture (is ffmpeg with libx264 and libx265 installed?)");
        return;
    }
    Orvik::Test::CTempDir dir("rtpdecbench");
    std::string capturePath = dir.path("capture");
    std::string sdpPath = dir.path("sdp");
    Orvik::Test::writeFile(capturePath, c.bytes);
    int64_t frames = 0;
    Orvik::Test::writeFile(sdpPath, std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=replay\r\nc=IN IP4 127.0.0.1\r\n"
                                                "t=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 ")
                                        + c.rtpmap + "\r\na=control:track1\r\n");
    for (auto _ : state) {
        int port = Rig::freePort();
        std::string ready = dir.path("ready");
        std::remove(ready.c_str());
        Rig::CChildProcess server({ "/usr/bin/python3", std::string(STREAMSVR_RIG_DIR) + "/rtsp_replay_server.py",
                                    "--port", std::to_string(port), "--capture", capturePath, "--sdp", sdpPath,
                                    "--ready", ready },
                                  dir.path("server.out"), dir.path("server.err"));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Orvik::Test::fileSize(ready) < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        auto start = std::chrono::steady_clock::now();
        std::string errors = Orvik::Test::commandOutput(
            "ffmpeg -v error -nostdin -rtsp_transport tcp -i rtsp://127.0.0.1:" + std::to_string(port)
            + "/replay -c copy -f null -stats -stats_period 100 - 2>&1");
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // The last progress line tells how many frames ffmpeg passed on.
        size_t at = errors.rfind("frame=");
        if (at == std::string::npos) {
            state.SkipWithError(("ffmpeg passed no frame: " + errors).c_str());
            return;
        }
        frames += std::stoll(errors.substr(at + 6));
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.bytes.size()));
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
