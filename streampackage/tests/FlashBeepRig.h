// The flash-and-beep camera: pictures that flash and sound that beeps at the
// same instants, made by ffmpeg, sent as a camera sends them; and the
// measure of a file written from it, ffmpeg's decode timing every flash and
// every beep. The converters' tests and the packager's share it.
#pragma once

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/tests/VxavStreamMaker.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamPackage {
namespace Rig {

using StreamParser::VxavTest::AccessUnit;
using StreamParser::VxavTest::ClipKind;
using Test::commandOutput;

// The sound of the flash-and-beep camera: G.711 A-law at 8 kHz, 16-bit
// PCM at 16 kHz, or AAC from ffmpeg's encoder at 16 or 48 kHz.
enum class BeepSound { Alaw8000, Pcm16000, Aac16000, Aac48000 };

inline const char* nameOf(BeepSound sound)
{
    switch (sound) {
    case BeepSound::Alaw8000:
        return "alaw8000";
    case BeepSound::Pcm16000:
        return "pcm16000";
    case BeepSound::Aac16000:
        return "aac16000";
    case BeepSound::Aac48000:
        return "aac48000";
    }
    return "";
}

inline int rateOf(BeepSound sound)
{
    return sound == BeepSound::Alaw8000 ? 8000 : sound == BeepSound::Aac48000 ? 48000 : 16000;
}

inline bool isAac(BeepSound sound) { return sound == BeepSound::Aac16000 || sound == BeepSound::Aac48000; }

// A camera that flashes and beeps at the same instants, `phaseFrames`
// pictures (of 40 ms) into each second: H.264 with a key frame each second
// and its sound, both as elementary streams. At phase 0 the bursts are at
// the key frames, elsewhere between them.
struct FlashBeepClip {
    std::string video;
    std::string sound;
    BeepSound kind;
};

inline FlashBeepClip flashBeepClip(
    const std::string& size = "320x240", BeepSound kind = BeepSound::Alaw8000, int phaseFrames = 12)
{
    using StreamSvr::Rig::clip;
    const std::string rate = std::to_string(rateOf(kind));
    const std::string codec = kind == BeepSound::Alaw8000 ? " -c:a pcm_alaw -f alaw"
        : kind == BeepSound::Pcm16000                     ? " -c:a pcm_s16le -f s16le"
                                                          : " -c:a aac -f adts";
    const std::string lead = std::to_string(1 - phaseFrames / 25.0);
    return FlashBeepClip {
        clip("-f lavfi -i \"color=c=black:s=" + size + ":r=25:d=4,drawbox=c=white:t=fill:enable='eq(mod(n,25),"
                + std::to_string(phaseFrames)
                + ")'\" -c:v libx264 -g 25 -bf 0 -sc_threshold 0 -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264",
            "h264"),
        clip("-f lavfi -i \"aevalsrc=exprs='0.5*sin(2*PI*1000*t)*lt(mod(t+" + lead + ",1),0.1)':s=" + rate
                + ":d=4\"" + codec,
            isAac(kind) ? "aac" : "raw"),
        kind,
    };
}

// The camera's sound frames, each with the time of its first sample: G.711
// and PCM cut into frames of `frameMs`; AAC as its encoder framed it, the
// first frame (the encoder's priming) at 0, 1024 samples apart.
struct SoundFrame {
    std::string bytes;
    double timeMs;
    double lengthMs;
};

inline std::vector<SoundFrame> soundFrames(const FlashBeepClip& camera, double frameMs)
{
    const std::string sound = Orvik::Test::readFile(camera.sound);
    const double rate = rateOf(camera.kind);
    std::vector<SoundFrame> frames;
    if (isAac(camera.kind)) {
        for (size_t at = 0, index = 0; at + 7 <= sound.size(); ++index) {
            const uint8_t* header = reinterpret_cast<const uint8_t*>(sound.data()) + at;
            const size_t length = (size_t(header[3] & 0x3) << 11) | (size_t(header[4]) << 3) | (header[5] >> 5);
            if (length < 7) {
                break;
            }
            frames.push_back({ sound.substr(at, length), index * 1024 * 1000.0 / rate, 1024 * 1000.0 / rate });
            at += length;
        }
        return frames;
    }
    const size_t sampleBytes = camera.kind == BeepSound::Alaw8000 ? 1 : 2;
    const size_t frameBytes = static_cast<size_t>(frameMs * rate / 1000) * sampleBytes;
    for (size_t at = 0; at < sound.size(); at += frameBytes) {
        const std::string bytes = sound.substr(at, frameBytes);
        frames.push_back({ bytes, at / sampleBytes * 1000.0 / rate, bytes.size() / sampleBytes * 1000.0 / rate });
    }
    return frames;
}

// The camera's frames sent from `startMs` on, in the order it sends them:
// each sound frame (of `frameMs` where the codec leaves it free) as it
// starts, or once it is complete (after the pictures taken meanwhile).
// Timestamps are the clip's plus `shiftMs`.
inline std::vector<AccessUnit> flashBeepUnits(
    const FlashBeepClip& camera, double startMs, double frameMs, bool sentWhenComplete, double shiftMs = 0)
{
    std::vector<AccessUnit> pictures;
    for (const AccessUnit& unit : StreamParser::VxavTest::clipUnits(ClipKind::H264, camera.video)) {
        if (unit.timeMs >= startMs) {
            pictures.push_back(unit);
        }
    }
    std::vector<AccessUnit> sound;
    for (const SoundFrame& frame : soundFrames(camera, frameMs)) {
        // Placed among the pictures by the time it is sent, stamped below
        // with its own.
        const double sentMs = frame.timeMs + (sentWhenComplete ? frame.lengthMs : 0);
        if (sentMs >= startMs) {
            sound.push_back({ frame.bytes, 'A', sentMs, true });
        }
    }
    std::vector<AccessUnit> units = StreamParser::VxavTest::interleave(pictures, sound);
    const double lengthMs = soundFrames(camera, frameMs).front().lengthMs;
    for (AccessUnit& unit : units) {
        unit.timeMs += shiftMs - (unit.type == 'A' && sentWhenComplete ? lengthMs : 0);
    }
    return units;
}

// Seconds on the file's timeline (ffmpeg's decode, edit lists and start
// times applied, one run for both) of each flash's first white picture and
// of each beep's first sound after silence (-30 dB), also of a burst at
// the very start.
struct Bursts {
    std::vector<double> flashes;
    std::vector<double> beeps;
};

inline Bursts bursts(const std::string& path, const std::string& input = "")
{
    // Both streams a second later, the sound with silence from the start of
    // the timeline on, so that a burst at 0 follows silence too.
    const std::string out = commandOutput("ffmpeg -v info -nostats " + input + " -i '" + path
        + "' -filter_complex \"[0:v]setpts=PTS+1/TB,signalstats,metadata=print:key=lavfi.signalstats.YAVG[v];"
          "[0:a]aresample=async=1:first_pts=0,adelay=1000:all=1,silencedetect=n=-30dB:d=0.02[a]\""
          " -map '[v]' -map '[a]' -f null - 2>&1");
    Bursts found;
    std::istringstream lines(out);
    std::string line;
    double time = -1;
    bool white = false;
    // A sound counts once silence follows it: the last end is the stream's.
    bool sounding = false;
    double soundFrom = 0;
    const std::string timeMark = "pts_time:";
    const std::string lumaMark = "lavfi.signalstats.YAVG=";
    const std::string endMark = "silence_end: ";
    const std::string startMark = "silence_start: ";
    while (std::getline(lines, line)) {
        size_t at = line.find(timeMark);
        if (at != std::string::npos) {
            time = std::stod(line.substr(at + timeMark.size())) - 1;
        } else if ((at = line.find(lumaMark)) != std::string::npos) {
            const bool now = std::stod(line.substr(at + lumaMark.size())) > 128;
            if (now && !white) {
                found.flashes.push_back(time);
            }
            white = now;
        } else if ((at = line.find(endMark)) != std::string::npos) {
            soundFrom = std::stod(line.substr(at + endMark.size())) - 1;
            sounding = true;
        } else if (line.find(startMark) != std::string::npos && sounding) {
            found.beeps.push_back(soundFrom);
            sounding = false;
        }
    }
    return found;
}

// Every flash of the file and its beep play together (within 20 ms), for
// at least `count` of them; the first flash at `firstFlash` seconds unless
// that is negative. Sound a file holds before its first picture (a program
// stream may) has no flash to go with.
inline void expectSoundWithPictures(const std::string& path, size_t count, double firstFlash = -1,
    const std::string& input = "")
{
    const Bursts found = bursts(path, input);
    std::ostringstream seen;
    for (const std::vector<double>* times : { &found.flashes, &found.beeps }) {
        seen << (times == &found.flashes ? "flashes" : "; beeps");
        for (double time : *times) {
            seen << " " << time;
        }
    }
    ASSERT_GE(found.flashes.size(), count) << seen.str();
    if (firstFlash >= 0) {
        EXPECT_NEAR(firstFlash, found.flashes[0], 0.001);
    }
    double earliest = 1000;
    double latest = -1000;
    for (size_t i = 0; i < found.flashes.size(); ++i) {
        double nearest = -1000;
        for (double beep : found.beeps) {
            nearest = std::abs(beep - found.flashes[i]) < std::abs(nearest - found.flashes[i]) ? beep : nearest;
        }
        EXPECT_NEAR(found.flashes[i], nearest, 0.020)
            << "burst " << i << ": sound " << (nearest - found.flashes[i]) * 1000 << " ms after its picture; "
            << seen.str();
        earliest = std::min(earliest, nearest - found.flashes[i]);
        latest = std::max(latest, nearest - found.flashes[i]);
    }
    // The sound keeps pace with the pictures: sound a reader plays at
    // another rate than it was made at drifts away (FLV sound made at 22000
    // Hz and read at 22050 ran 2.3 ms a second ahead).
    EXPECT_LE(latest - earliest, 0.0025) << "the sound drifts against the pictures; " << seen.str();
}

} // namespace Rig
} // namespace StreamPackage
} // namespace Orvik
