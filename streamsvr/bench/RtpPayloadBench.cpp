// A 4K H.265 file cut into RTP packets and put back together, in bytes of
// the file per second: our packer and assembler against GStreamer's
// payloader and depayloader on the same file (gst-launch-1.0, the whole run
// timed).
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Rtp.h"
#include "streamsvr/media/streamparser/RtpAssemblers.h"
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

void oursCutAndReassemble(benchmark::State& state)
{
    std::string stream = Orvik::Test::readFile(clipPath());
    if (stream.empty()) {
        state.SkipWithError("no 4K H.265 clip (is ffmpeg with libx265 installed?)");
        return;
    }
    std::vector<std::string> frames = RtpTest::splitAnnexB(stream, true);
    CFrame2Rtp packer;
    packer.setRtpParam(1, 96, 0, 0, 90000);
    CRtpPacketList list;
    RtpCodecInfo info = {};
    std::vector<uint8_t> packets;
    std::vector<int> ends;
    std::vector<uint8_t> frameOut;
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

void gstreamerCutAndReassemble(benchmark::State& state)
{
    long long size = Orvik::Test::fileSize(clipPath());
    std::string command = "gst-launch-1.0 -q filesrc location=" + clipPath()
        + " ! h265parse ! rtph265pay ! rtph265depay ! fakesink 2>&1";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::string errors = Orvik::Test::commandOutput(command);
        auto end = std::chrono::steady_clock::now();
        if (!errors.empty() || size <= 0) {
            state.SkipWithError(("gst-launch-1.0 failed: " + errors).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

} // namespace

BENCHMARK(oursCutAndReassemble)->Unit(benchmark::kMillisecond);
BENCHMARK(gstreamerCutAndReassemble)->UseManualTime()->Unit(benchmark::kMillisecond);
