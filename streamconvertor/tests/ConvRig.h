// Test helpers of the converters: VXAV streams of ffmpeg-made clips (the
// parser tests' frame maker), fed to a conversion in random pieces, and the
// files it writes read back by ffprobe and ffmpeg.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "base/Infra3/Error.h"
#include "streamconvertor/StreamToFile.h"
#include "streampackage/tests/FlashBeepRig.h"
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
// A packet an edit list discards (an AAC encoder's priming) counts too; the
// empty line ffprobe adds after it does not.
inline std::string packetFlags(const std::string& path, const std::string& stream)
{
    std::istringstream lines(commandOutput("ffprobe -v error -select_streams " + stream
        + " -show_entries packet=flags -of csv=p=0 '" + path + "' 2>/dev/null"));
    std::string flags;
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            flags += line[0] == 'K' ? 'K' : '_';
        }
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

// The flash-and-beep camera and its measure.
using StreamPackage::Rig::BeepSound;
using StreamPackage::Rig::Bursts;
using StreamPackage::Rig::FlashBeepClip;
using StreamPackage::Rig::SoundFrame;
using StreamPackage::Rig::bursts;
using StreamPackage::Rig::expectSoundWithPictures;
using StreamPackage::Rig::flashBeepClip;
using StreamPackage::Rig::flashBeepUnits;
using StreamPackage::Rig::isAac;
using StreamPackage::Rig::nameOf;
using StreamPackage::Rig::rateOf;
using StreamPackage::Rig::soundFrames;

inline MakerOptions flashBeepOptions(const std::string& size = "320x240", BeepSound kind = BeepSound::Alaw8000)
{
    MakerOptions options = optionsFor(size);
    options.audioCodec = kind == BeepSound::Alaw8000 ? StreamSvr::vxavAudioG711A
        : kind == BeepSound::Pcm16000                ? StreamSvr::vxavAudioPcm16
                                                     : StreamSvr::vxavAudioAac;
    options.audioRateCode = kind == BeepSound::Alaw8000 ? StreamSvr::vxavRate8000
        : kind == BeepSound::Aac48000                   ? StreamSvr::vxavRate48000
                                                        : StreamSvr::vxavRate16000;
    return options;
}

inline std::vector<std::string> without(std::vector<std::string> items, size_t index)
{
    items.erase(items.begin() + static_cast<long>(index));
    return items;
}

} // namespace Rig
} // namespace StreamConvertor
} // namespace Orvik
