// What the transport-stream and program-stream tests share: elementary
// frames cut from ffmpeg-made clips by ffprobe's packet list, our packers
// and demultiplexer run over whole files, and ffprobe's view of a file.
#pragma once

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/MpegMux.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamParser.h"
#include "streamsvr/media/streamparser/Ts2Frame.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamSvr {
namespace MpegTest {

// One packet of ffprobe's list, with the values asked for.
struct ProbedPacket {
    long long pos = -1;
    long long size = 0;
    bool key = false;
    std::string pictType; // frames only
};

// ffprobe's packets (entries "packet") or frames (entries "frame") of one
// stream, in file order.
inline std::vector<ProbedPacket> probe(const std::string& path, const std::string& stream, const std::string& what)
{
    std::string entries = what == "frame" ? "frame=pkt_pos,pkt_size,key_frame,pict_type" : "packet=pos,size,flags";
    std::istringstream lines(Test::commandOutput("ffprobe -v error -select_streams " + stream + " -show_entries " +
                                                 entries + " -of compact=p=0:nk=0 '" + path + "'"));
    std::vector<ProbedPacket> result;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        ProbedPacket packet;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            size_t eq = field.find('=');
            std::string key = field.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
            if (key == "pos" || key == "pkt_pos") {
                packet.pos = atoll(value.c_str());
            } else if (key == "size" || key == "pkt_size") {
                packet.size = atoll(value.c_str());
            } else if (key == "flags") {
                packet.key = value.find('K') != std::string::npos;
            } else if (key == "key_frame") {
                packet.key = value == "1";
            } else if (key == "pict_type") {
                packet.pictType = value;
            }
        }
        result.push_back(packet);
    }
    return result;
}

// One line of ffprobe's stream list: "codec_name,width,height,field_order".
inline std::string probeStream(const std::string& path, const std::string& stream)
{
    std::string out = Test::commandOutput("ffprobe -v error -select_streams " + stream +
                                          " -show_entries stream=codec_name,field_order,width,height -of csv=p=0 '" +
                                          path + "'");
    return out.substr(0, out.find('\n'));
}

// Two seconds of 320 x 240 H.264 at 25 frames a second, a key frame every
// 12 and no B frames.
inline std::string h264Clip()
{
    return Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p",
                     "h264");
}

// Two seconds of mono AAC at 48 kHz.
inline std::string aacClip()
{
    return Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac", "aac");
}

struct SourceFrame {
    std::string bytes;
    uint64_t timeMs;
    int type; // media-frame type letter: 'I', 'P' or 'A'
};

// The frames of a raw elementary-stream file (H.264, H.265 or ADTS) as
// ffprobe splits them, timed by their index at the given frame duration.
inline std::vector<SourceFrame> sourceFrames(const std::string& path, double frameMs, bool audio)
{
    std::string bytes = Test::readFile(path);
    std::vector<SourceFrame> frames;
    for (const ProbedPacket& packet : probe(path, audio ? "a:0" : "v:0", "packet")) {
        SourceFrame frame;
        frame.bytes = bytes.substr(static_cast<size_t>(packet.pos), static_cast<size_t>(packet.size));
        frame.timeMs = static_cast<uint64_t>(frames.size() * frameMs);
        frame.type = audio ? 'A' : packet.key ? 'I' : 'P';
        frames.push_back(frame);
    }
    return frames;
}

// Video and audio frames in time order (video first on equal times).
inline std::vector<SourceFrame> interleave(const std::vector<SourceFrame>& video, const std::vector<SourceFrame>& audio)
{
    std::vector<SourceFrame> all;
    size_t a = 0;
    for (const SourceFrame& frame : video) {
        while (a < audio.size() && audio[a].timeMs < frame.timeMs) {
            all.push_back(audio[a++]);
        }
        all.push_back(frame);
    }
    all.insert(all.end(), audio.begin() + static_cast<long>(a), audio.end());
    return all;
}

// The frames as VXAV frames on channel 1, numbered in order: H.264 at
// 320 x 240 and 25 frames a second, mono AAC at 48 kHz.
inline std::vector<SourceFrame> privateFrames(const std::vector<SourceFrame>& frames)
{
    CVxavFrameBuilder builder;
    builder.setChannel(1);
    std::vector<SourceFrame> wrapped;
    for (const SourceFrame& frame : frames) {
        builder.setFrameType(static_cast<uint8_t>(frame.type));
        builder.setSequence(static_cast<uint32_t>(wrapped.size()));
        builder.setTimestamp(static_cast<uint16_t>(frame.timeMs));
        if (frame.type == 'A') {
            builder.setEncodeType(vxavAudioAac);
            builder.setAudioFormat(1, static_cast<uint8_t>(sampleRateToCode(48000)));
        } else {
            builder.setEncodeType(vxavVideoH264);
            builder.setResolution(320, 240);
            builder.setFrameRate(25);
        }
        uint32_t offset = 0;
        std::string bytes(builder.expand_len(static_cast<uint32_t>(frame.bytes.size()), offset), '\0');
        bytes.replace(offset, frame.bytes.size(), frame.bytes);
        builder.build(reinterpret_cast<uint8_t*>(&bytes[0]));
        wrapped.push_back({ bytes, frame.timeMs, frame.type });
    }
    return wrapped;
}

// Every output of an encoder from Frame Auto to dst over the frames, one
// packet per Output; none when a frame is refused. TS over RTP is numbered
// as payload type 33 on the 90 kHz clock, SSRC 0x5EED.
inline std::vector<std::string> encodePackets(int dst, const std::vector<SourceFrame>& frames, int videoEncodeType,
                                              int audioEncodeType)
{
    CStreamParserPtr encoder = createPtr(packetTypeFrameAuto, dst);
    if (encoder.get() == nullptr) {
        return {};
    }
    if (dst == packetTypePs) {
        PsPackParam param = { videoEncodeType, audioEncodeType, 8000, 4000000 };
        encoder->SetParam(param);
    } else {
        TsPackParam param = { videoEncodeType, audioEncodeType, 7, 0, 0, 0 };
        encoder->SetParam(param);
    }
    if (dst == packetTypeTsOverRtp) {
        RtpPackParam param = { encodeTypeMp2t, 33, 1000, 12345, 0x5EED, 90000, 0, nullptr };
        encoder->SetParam(param);
    }
    std::vector<std::string> packets;
    for (const SourceFrame& source : frames) {
        CMediaFrame frame(source.bytes.size(), CMediaFrame::memoryPacket);
        memcpy(frame.getBuffer(), source.bytes.data(), source.bytes.size());
        frame.setType(source.type);
        frame.setTimestamp(static_cast<int64_t>(source.timeMs));
        if (encoder->Input(frame) != CStreamParser::inputOutputReady) {
            return {};
        }
        for (CMediaFrame packet = encoder->Output(); packet.valid(); packet = encoder->Output()) {
            packets.emplace_back(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
        }
    }
    return packets;
}

// The outputs of encodePackets in one; empty when a frame is refused.
inline std::string encode(int dst, const std::vector<SourceFrame>& frames, int videoEncodeType, int audioEncodeType)
{
    std::string out;
    for (const std::string& packet : encodePackets(dst, frames, videoEncodeType, audioEncodeType)) {
        out += packet;
    }
    return out;
}

struct DemuxedFrame {
    std::string bytes;
    int type;
    uint64_t timeMs;
};

struct Demuxed {
    std::vector<DemuxedFrame> frames;
    int width = 0;
    int height = 0;
    int progressive = -1;
    bool failed = false;
};

// The PID of a stream as ffprobe sees it ("0x100"), or -1.
inline int probePid(const std::string& path, const std::string& stream)
{
    std::string id = Test::commandOutput("ffprobe -v error -select_streams " + stream +
                                         " -show_entries stream=id -of csv=p=0 '" + path + "'");
    return id.empty() ? -1 : static_cast<int>(strtol(id.c_str(), nullptr, 16));
}

// The frames of a transport stream, the last frame finished with the last
// packet of lastPid.
inline Demuxed demux(const std::string& ts, int lastPid)
{
    size_t lastPacket = 0;
    for (size_t at = 0; at + tsPacketSize <= ts.size(); at += tsPacketSize) {
        if (((static_cast<uint8_t>(ts[at + 1]) & 0x1F) << 8 | static_cast<uint8_t>(ts[at + 2])) == lastPid) {
            lastPacket = at;
        }
    }
    CTs2Frame demuxer;
    Demuxed result;
    for (size_t at = 0; at + tsPacketSize <= ts.size(); at += tsPacketSize) {
        const uint8_t* packet = reinterpret_cast<const uint8_t*>(ts.data() + at);
        int ret = demuxer.PutPacket(packet, tsPacketSize, at == lastPacket);
        if (ret == CTs2Frame::putError) {
            result.failed = true;
            return result;
        }
        if (ret == CTs2Frame::putAbsorbed) {
            continue;
        }
        result.frames.push_back({ std::string(reinterpret_cast<const char*>(demuxer.getFrame()),
                                              static_cast<size_t>(demuxer.getFrameLength())),
                                  demuxer.getFrameType(), demuxer.getFrameTime() });
        if (ret == CTs2Frame::putFrameBeforePacket) {
            at -= tsPacketSize; // fed again
        }
    }
    result.width = demuxer.getWidth();
    result.height = demuxer.getHeight();
    result.progressive = demuxer.getProgressive();
    return result;
}

} // namespace MpegTest
} // namespace StreamSvr
} // namespace Orvik
