// Streams of VXAV frames for the parser tests, built by the stream server's
// frame builder: access units of ffmpeg-made clips (cut by ffprobe's packet
// list, typed by its frame list), hand-made payloads, extension records of
// any tag added to a frame, sequence gaps, and payload regions encrypted by
// the stream server's frame encryption.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Memory/Packet.h"
#include "base/tests/TestSupport.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/util/FrameEncrypt.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamParser {
namespace VxavTest {

inline void putLe16(std::string& bytes, size_t at, uint16_t value)
{
    bytes[at] = static_cast<char>(value);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

inline void putLe32(std::string& bytes, size_t at, uint32_t value)
{
    putLe16(bytes, at, static_cast<uint16_t>(value));
    putLe16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

inline uint32_t le32(const std::string& bytes, size_t at)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Header checksum, total length and trailer length after an edit.
inline void sealHeader(std::string& frame)
{
    putLe32(frame, 12, static_cast<uint32_t>(frame.size()));
    frame[23] = static_cast<char>(StreamSvr::frameByteSum(reinterpret_cast<const uint8_t*>(frame.data()), 23));
    putLe32(frame, frame.size() - 4, static_cast<uint32_t>(frame.size()));
}

// The frame with these records at the end of its extension area.
inline std::string withRecords(std::string frame, const std::string& records)
{
    size_t extension = static_cast<uint8_t>(frame[22]);
    frame.insert(24 + extension, records);
    frame[22] = static_cast<char>(extension + records.size());
    sealHeader(frame);
    return frame;
}

inline size_t payloadOffset(const std::string& frame)
{
    return 24 + static_cast<uint8_t>(frame[22]);
}

inline std::string payloadOf(const std::string& frame)
{
    return frame.substr(payloadOffset(frame), frame.size() - payloadOffset(frame) - 8);
}

// One frame around the payload with the builder's present settings.
inline std::string buildFrame(StreamSvr::CVxavFrameBuilder& builder, const std::string& payload)
{
    uint32_t offset = 0;
    std::string frame(builder.expand_len(static_cast<uint32_t>(payload.size()), offset), '\0');
    memcpy(&frame[offset], payload.data(), payload.size());
    builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
    return frame;
}

// The frame sealed by the stream server's region encryption; the frame
// itself when the settings do not take its type.
inline std::string encryptRegion(std::string frame, int type, const StreamSvr::FrameEncryptConfig& config)
{
    Memory::CPacket outside(reinterpret_cast<uint8_t*>(&frame[0]), frame.size(), Memory::CPacket::ReleaseProc());
    StreamSvr::CMediaFrame input(Stream::CMediaFrame(outside, 0, frame.size()));
    input.setType(type);
    StreamSvr::CMediaFrame output;
    if (StreamSvr::encryptFrameV2(input, output, config) != 0) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(output.getBuffer()), output.size());
}

// One access unit: 'I', 'P', 'B' or 'A'.
struct AccessUnit {
    std::string bytes;
    char type;
    double timeMs;
    bool key;
};

// The clips of the tests: ffmpeg's test pattern and sine, as elementary
// streams that ffprobe splits into access units.
enum class ClipKind { H264, H265, Aac, Alaw };

struct ClipInfo {
    ClipKind kind;
    const char* name;
    bool audio;
    uint8_t codec; // the VXAV codec byte
};

inline const ClipInfo& clipInfo(ClipKind kind)
{
    static const ClipInfo infos[] = {
        { ClipKind::H264, "h264", false, StreamSvr::vxavVideoH264 },
        { ClipKind::H265, "h265", false, StreamSvr::vxavVideoH265 },
        { ClipKind::Aac, "aac", true, StreamSvr::vxavAudioAac },
        { ClipKind::Alaw, "alaw", true, StreamSvr::vxavAudioG711A },
    };
    return infos[static_cast<int>(kind)];
}

// The elementary stream of a clip of this many seconds (cached).
inline std::string elementaryClip(ClipKind kind, int seconds)
{
    using StreamSvr::Rig::clip;
    const std::string t = " -t " + std::to_string(seconds);
    const std::string video = "-f lavfi -i testsrc2=s=1280x720:r=25" + t;
    switch (kind) {
    case ClipKind::H264:
        return clip("-i '" + clip(video + " -c:v libx264 -g 50 -bf 2 -pix_fmt yuv420p", "mp4") +
                        "' -c copy -bsf:v h264_mp4toannexb -f h264",
                    "h264");
    case ClipKind::H265:
        return clip("-i '" +
                        clip(video + " -c:v libx265 -x265-params log-level=error -g 50 -bf 2 -pix_fmt yuv420p",
                             "mp4") +
                        "' -c copy -bsf:v hevc_mp4toannexb -f hevc",
                    "hevc");
    case ClipKind::Aac:
        return clip("-f lavfi -i sine=frequency=440:sample_rate=48000" + t + " -c:a aac -f adts", "aac");
    case ClipKind::Alaw:
        return clip("-f lavfi -i sine=frequency=440:sample_rate=8000" + t + " -c:a pcm_alaw", "wav");
    }
    return std::string();
}

// The clip's access units in file order. Video is typed by ffprobe's frame
// list (pict_type and key_frame by packet position) and timed 40 ms apart;
// audio is timed by its samples.
inline std::vector<AccessUnit> clipUnits(ClipKind kind, const std::string& path)
{
    using StreamSvr::MpegTest::ProbedPacket;
    using StreamSvr::MpegTest::probe;
    const bool audio = clipInfo(kind).audio;
    std::string bytes = Orvik::Test::readFile(path);
    std::vector<ProbedPacket> frames = audio ? std::vector<ProbedPacket>() : probe(path, "v:0", "frame");
    std::vector<AccessUnit> units;
    double timeMs = 0;
    for (const ProbedPacket& packet : probe(path, audio ? "a:0" : "v:0", "packet")) {
        AccessUnit unit;
        unit.bytes = bytes.substr(static_cast<size_t>(packet.pos), static_cast<size_t>(packet.size));
        unit.timeMs = timeMs;
        unit.key = packet.key;
        unit.type = 'A';
        if (!audio) {
            unit.type = '?';
            for (const ProbedPacket& frame : frames) {
                if (frame.pos == packet.pos) {
                    unit.type = frame.pictType.empty() ? '?' : frame.pictType[0];
                    unit.key = frame.key;
                }
            }
        }
        timeMs += kind == ClipKind::Aac ? 1024 * 1000.0 / 48000 : kind == ClipKind::Alaw ? packet.size / 8.0 : 40;
        units.push_back(std::move(unit));
    }
    return units;
}

// ffmpeg's packets of the elementary stream: "size,md5" per packet.
inline std::vector<std::string> framemd5(const std::string& path)
{
    std::vector<std::string> result;
    for (const std::vector<std::string>& fields : Orvik::Test::frameMd5Rows(
             Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' -c copy -f framemd5 - 2>/dev/null"))) {
        if (fields.size() >= 6) {
            result.push_back(fields[4] + "," + fields[5]);
        }
    }
    return result;
}

// Units in time order, video first on equal times.
inline std::vector<AccessUnit> interleave(const std::vector<AccessUnit>& video, const std::vector<AccessUnit>& audio)
{
    std::vector<AccessUnit> all;
    size_t a = 0;
    for (const AccessUnit& unit : video) {
        while (a < audio.size() && audio[a].timeMs < unit.timeMs) {
            all.push_back(audio[a++]);
        }
        all.push_back(unit);
    }
    all.insert(all.end(), audio.begin() + static_cast<long>(a), audio.end());
    return all;
}

struct MadeFrame {
    std::string bytes;
    // The frame before encryption.
    std::string plain;
    AccessUnit unit;
    uint32_t sequence;
    bool encrypted;
};

// What the maker puts around the units.
struct MakerOptions {
    uint8_t videoCodec = StreamSvr::vxavVideoH264;
    uint16_t width = 1280;
    uint16_t height = 720;
    uint8_t frameRate = 25;
    uint8_t audioCodec = StreamSvr::vxavAudioAac;
    uint8_t audioRateCode = StreamSvr::vxavRate48000;
    uint8_t audioChannels = 1;
    // Records added to every video frame's extension area.
    std::string videoRecords;
    // Video units (by their index among the video units) left out; their
    // sequence numbers are skipped.
    std::set<size_t> dropVideo;
    // Region encryption of the frames its mode takes.
    bool encrypt = false;
    StreamSvr::FrameEncryptConfig encryptConfig = {};
    time_t time = 1518863481;
};

// Frames of the units; video and audio count their sequences apart, as
// devices do.
inline std::vector<MadeFrame> makeFrames(const std::vector<AccessUnit>& units, const MakerOptions& options)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setChannel(1);
    builder.setTime(options.time);
    std::vector<MadeFrame> made;
    uint32_t videoSequence = 0;
    uint32_t audioSequence = 0;
    size_t videoIndex = 0;
    for (const AccessUnit& unit : units) {
        const bool audio = unit.type == 'A';
        if (!audio && options.dropVideo.count(videoIndex++) != 0) {
            ++videoSequence;
            continue;
        }
        const int type = audio ? 'A' : unit.type == 'I' ? 'I' : unit.type == 'B' ? 'B' : 'P';
        builder.setFrameType(static_cast<uint8_t>(type));
        MadeFrame frame;
        frame.sequence = audio ? audioSequence++ : videoSequence++;
        builder.setSequence(frame.sequence);
        builder.setTimestamp(static_cast<uint16_t>(unit.timeMs));
        if (audio) {
            builder.setEncodeType(options.audioCodec);
            builder.setAudioFormat(options.audioChannels, options.audioRateCode);
            builder.setAudioChannel(options.audioChannels, 0);
        } else {
            builder.setEncodeType(options.videoCodec);
            builder.setResolution(options.width, options.height);
            builder.setFrameRate(options.frameRate);
        }
        frame.plain = buildFrame(builder, unit.bytes);
        if (!audio && !options.videoRecords.empty()) {
            frame.plain = withRecords(frame.plain, options.videoRecords);
        }
        frame.bytes = frame.plain;
        if (options.encrypt) {
            frame.bytes = encryptRegion(frame.plain, type, options.encryptConfig);
        }
        frame.encrypted = frame.bytes != frame.plain;
        frame.unit = unit;
        made.push_back(std::move(frame));
    }
    return made;
}

inline std::string joinFrames(const std::vector<MadeFrame>& frames)
{
    std::string stream;
    for (const MadeFrame& frame : frames) {
        stream += frame.bytes;
    }
    return stream;
}

} // namespace VxavTest
} // namespace StreamParser
} // namespace Orvik
