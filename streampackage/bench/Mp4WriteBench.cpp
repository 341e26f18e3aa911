// Writing the frames of a 1080p H.264 + AAC clip into an MP4 file through the
// SG_* API, beside ffmpeg copying the same clip into MP4 on the same disk
// (the command, and its muxer in process on packets held in memory, which is
// the like-for-like figure: both sides then start from frames in memory).
#include "streampackage/bench/WriteVsFfmpeg.h"

namespace Orvik {
namespace StreamPackage {
namespace {

std::string clipPath()
{
    static const std::string path = Rig::h264AacClip("1920x1080", 10);
    return path;
}

void BM_Mp4WriteVsFfmpeg(benchmark::State& state)
{
    static const Rig::SourceClip clip = Rig::readClip(clipPath());
    static const Bench::HeldPackets held(clipPath());
    Bench::writeVsPeer(state, clip, clipPath(), held, SG_PACKAGE_MP4, "mp4", true);
}

BENCHMARK(BM_Mp4WriteVsFfmpeg)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace StreamPackage
} // namespace Orvik
