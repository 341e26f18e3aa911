// Writing the frames of a 1080p H.264 + AAC clip through the program-stream,
// FLV, AVI and Matroska writers, beside ffmpeg copying the same clip into
// "vob", "flv" and "avi" on the same disk (the command, and its muxer in
// process on packets held in memory, the like-for-like figure), and beside
// mkvmerge muxing the clip's raw H.264 for Matroska. The standard program
// stream, FLV, AVI (no WAVE tag) and Matroska writers take no AAC (nor does
// ffmpeg's "vob"), so every side writes the video only.
#include <algorithm>
#include <utility>

#include "streampackage/bench/WriteVsFfmpeg.h"

namespace Orvik {
namespace StreamPackage {
namespace {

std::string clipPath()
{
    // Without B-frames: the program-stream writers time frames at a fixed rate.
    static const std::string path = StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=1920x1080:rate=25 -i " + Rig::adtsAudio(11)
                                                             + " -t 10 -c:v libx264 -bf 0 -g 25 -x264-params repeat-headers=1"
                                                               " -pix_fmt yuv420p -c:a copy -shortest",
                                                         "mp4");
    return path;
}

// The clip's video as a raw H.264 stream, for mkvmerge.
std::string rawH264Path()
{
    static const std::string path = [] {
        std::string raw = std::string(STREAMSVR_RIG_CACHE) + "/bench-clip.h264";
        if (Test::fileSize(raw) <= 0) {
            std::system(("ffmpeg -v error -y -i '" + clipPath() + "' -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 '"
                         + raw + "' </dev/null")
                            .c_str());
        }
        return raw;
    }();
    return path;
}

// The peer command: ffmpeg's "-c copy" into the format unless one is given.
void writeVsFfmpeg(benchmark::State& state, int type, const char* format, bool audio, std::string command = "")
{
    static const Rig::SourceClip source = Rig::readClip(clipPath());
    // The Matroska writer refuses audio: it gets the video alone.
    static const Rig::SourceClip videoOnly = [] {
        Rig::SourceClip video = source;
        video.frames.erase(std::remove_if(video.frames.begin(), video.frames.end(),
                                          [](const Rig::SourceFrame& f) { return f.frameType != 1; }),
                           video.frames.end());
        return video;
    }();
    const Rig::SourceClip& clip = type == SG_PACKAGE_MKV ? videoOnly : source;
    static const Bench::HeldPackets held(clipPath());
    Bench::writeVsPeer(state, clip, clipPath(), held, type, format, audio, std::move(command));
}

void BM_PsWriteVsFfmpeg(benchmark::State& state)
{
    writeVsFfmpeg(state, SG_PACKAGE_STDPS, "vob", false);
}

void BM_FlvWriteVsFfmpeg(benchmark::State& state)
{
    writeVsFfmpeg(state, SG_PACKAGE_FLV, "flv", false);
}

void BM_AviWriteVsFfmpeg(benchmark::State& state)
{
    writeVsFfmpeg(state, SG_PACKAGE_AVI, "avi", false);
}

void BM_MkvWriteVsMkvmerge(benchmark::State& state)
{
    writeVsFfmpeg(state, SG_PACKAGE_MKV, "matroska", false,
                  "mkvmerge -q --default-duration 0:25fps '" + rawH264Path() + "'");
}

BENCHMARK(BM_PsWriteVsFfmpeg)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlvWriteVsFfmpeg)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AviWriteVsFfmpeg)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MkvWriteVsMkvmerge)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace StreamPackage
} // namespace Orvik
