// Test helpers of the converters: VXAV streams of ffmpeg-made clips (the
// parser tests' frame maker), fed to a conversion in random pieces, and the
// files it writes read back by ffprobe and ffmpeg.
#pragma once

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "base/Infra3/Error.h"
#include "streamconvertor/StreamToFile.h"
#include "streamparser/tests/VxavStreamMaker.h"

namespace Orvik {
namespace StreamConvertor {
namespace Rig {

using StreamParser::VxavTest::AccessUnit;
using StreamParser::VxavTest::ClipKind;
using StreamParser::VxavTest::MadeFrame;
using StreamParser::VxavTest::MakerOptions;
using Test::commandOutput;
using Test::frameMd5Rows;

struct SourceClip {
    std::string path;
    std::vector<AccessUnit> units;
    // "size,md5" of each access unit, by ffmpeg.
    std::vector<std::string> md5s;
};

// H.264 test pattern as an elementary stream, split and typed by ffprobe;
// cached per size, length and B frames.
inline const SourceClip& h264Clip(const std::string& size = "1280x720", int seconds = 4, int bFrames = 0)
{
    static std::map<std::string, SourceClip> clips;
    const std::string name = size + "/" + std::to_string(seconds) + "/" + std::to_string(bFrames);
    auto found = clips.find(name);
    if (found == clips.end()) {
        using StreamSvr::Rig::clip;
        const std::string mp4 = clip("-f lavfi -i testsrc2=s=" + size + ":r=25 -t " + std::to_string(seconds)
                + " -c:v libx264 -g 25 -bf " + std::to_string(bFrames) + " -pix_fmt yuv420p",
            "mp4");
        SourceClip made;
        made.path = clip("-i '" + mp4 + "' -c copy -bsf:v h264_mp4toannexb -f h264", "h264");
        made.units = StreamParser::VxavTest::clipUnits(ClipKind::H264, made.path);
        made.md5s = StreamParser::VxavTest::framemd5(made.path);
        found = clips.emplace(name, made).first;
    }
    return found->second;
}

inline const SourceClip& aacClip(int seconds = 4)
{
    static std::map<int, SourceClip> clips;
    auto found = clips.find(seconds);
    if (found == clips.end()) {
        SourceClip made;
        made.path = StreamParser::VxavTest::elementaryClip(ClipKind::Aac, seconds);
        made.units = StreamParser::VxavTest::clipUnits(ClipKind::Aac, made.path);
        made.md5s = StreamParser::VxavTest::framemd5(made.path);
        found = clips.emplace(seconds, made).first;
    }
    return found->second;
}

inline MakerOptions optionsFor(const std::string& size = "1280x720")
{
    MakerOptions options;
    options.width = static_cast<uint16_t>(std::stoi(size));
    options.height = static_cast<uint16_t>(std::stoi(size.substr(size.find('x') + 1)));
    return options;
}

inline std::string vxav(const std::vector<AccessUnit>& units, const MakerOptions& options)
{
    return StreamParser::VxavTest::joinFrames(StreamParser::VxavTest::makeFrames(units, options));
}

inline Component::TComPtr<IStreamToFile> createStreamToFile(const char* target = "MP4")
{
    initStreamConvertor();
    return Component::createComponentObject<IStreamToFile>(
        Component::localClassId, Component::emptyServerInfo, "UNKNOWN", target);
}

// Feeds the stream in pieces of 1 byte to 64 KiB; the last error of every
// refused piece, in order.
inline std::vector<int> feed(IStreamToFile& convertor, const std::string& stream, uint32_t seed, size_t largest = 65536)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> pieceSize(1, largest);
    std::vector<int> refused;
    for (size_t at = 0; at < stream.size();) {
        const size_t length = std::min(pieceSize(random), stream.size() - at);
        if (!convertor.inputData(
                reinterpret_cast<const unsigned char*>(stream.data() + at), static_cast<unsigned int>(length))) {
            refused.push_back(Infra::getLastError());
        }
        at += length;
    }
    return refused;
}

// "size,md5" of the file's video packets in start-code form, as the source
// elementary stream holds them.
inline std::vector<std::string> videoMd5s(const std::string& path)
{
    std::vector<std::string> result;
    for (const std::vector<std::string>& fields : frameMd5Rows(commandOutput(
             "ffmpeg -v error -i '" + path + "' -map 0:v -c copy -bsf:v h264_mp4toannexb -f framemd5 - 2>/dev/null"))) {
        if (fields.size() >= 6) {
            result.push_back(fields[4] + "," + fields[5]);
        }
    }
    return result;
}

// ffprobe's packets of one stream ("v:0", "a:0"): "K" for key, "_" for others.
inline std::string packetFlags(const std::string& path, const std::string& stream)
{
    std::istringstream lines(commandOutput("ffprobe -v error -select_streams " + stream
        + " -show_entries packet=flags -of csv=p=0 '" + path + "' 2>/dev/null"));
    std::string flags;
    std::string line;
    while (std::getline(lines, line)) {
        flags += !line.empty() && line[0] == 'K' ? 'K' : '_';
    }
    return flags;
}

// One ffprobe stream entry of the file, e.g. "width", "avg_frame_rate".
inline std::string streamEntry(const std::string& path, const std::string& stream, const std::string& entry)
{
    std::string out = commandOutput("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entry
        + " -of csv=p=0 '" + path + "' 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) {
        out.pop_back();
    }
    return out;
}

// What ffmpeg complains of while decoding the whole file; empty when clean.
inline std::string decodeErrors(const std::string& path)
{
    return commandOutput("ffmpeg -v error -i '" + path + "' -f null - 2>&1");
}

// A camera that flashes and beeps at the same instants, 0.48 s into each
// second: H.264 with a key frame each second (none at the flashes) and
// A-law at 8 kHz, both as elementary streams.
struct FlashBeepClip {
    std::string video;
    std::string alaw;
};

inline FlashBeepClip flashBeepClip(const std::string& size = "320x240")
{
    using StreamSvr::Rig::clip;
    return FlashBeepClip {
        clip("-f lavfi -i \"color=c=black:s=" + size
                + ":r=25:d=4,drawbox=c=white:t=fill:enable='eq(mod(n,25),12)'\""
                  " -c:v libx264 -g 25 -bf 0 -sc_threshold 0 -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264",
            "h264"),
        clip("-f lavfi -i \"aevalsrc=exprs='0.5*sin(2*PI*1000*t)*lt(mod(t+0.52,1),0.1)':s=8000:d=4\""
             " -c:a pcm_alaw -f alaw",
            "al"),
    };
}

// Seconds on the file's timeline (ffmpeg's, edit lists and start times
// applied) of the first white picture; -1 when none.
inline double firstFlash(const std::string& path)
{
    std::istringstream lines(commandOutput("ffprobe -v error -f lavfi -i \"movie='" + path
        + "',signalstats\" -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of csv=p=0 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        if (comma != std::string::npos && std::stod(line.substr(comma + 1)) > 128) {
            return std::stod(line.substr(0, comma));
        }
    }
    return -1;
}

// Seconds on the file's timeline of the first sound after silence; -1 when
// none.
inline double firstBeep(const std::string& path)
{
    const std::string out = commandOutput(
        "ffmpeg -v info -nostats -i '" + path + "' -map 0:a -af silencedetect=n=-30dB:d=0.02 -f null - 2>&1");
    const std::string mark = "silence_end: ";
    const size_t at = out.find(mark);
    return at == std::string::npos ? -1 : std::stod(out.substr(at + mark.size()));
}

inline std::vector<std::string> without(std::vector<std::string> items, size_t index)
{
    items.erase(items.begin() + static_cast<long>(index));
    return items;
}

} // namespace Rig
} // namespace StreamConvertor
} // namespace Orvik
