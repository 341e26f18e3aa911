// What the RTP payload tests share: packing a frame into packets with the
// packer, putting packets back together with an assembler, splitting
// Annex-B bytes into NAL units and access units and ADTS bytes into frames,
// and reading ffmpeg's framemd5.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "streamsvr/media/streamparser/Frame2Rtp.h"
#include "streamsvr/media/streamparser/RtpCutters.h"
#include "streamsvr/media/streamparser/RtpPacketList.h"

namespace Orvik {
namespace StreamSvr {
namespace RtpTest {

inline const uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Every packet of one frame; empty when the packer refuses it.
inline std::vector<std::string> packFrame(
    CFrame2Rtp& packer, const std::string& frame, int encodeType, uint64_t timeMs = 0, int frameType = 'P')
{
    std::vector<std::string> packets;
    if (packer.PutFrame(bytesOf(frame), static_cast<int>(frame.size()), encodeType, timeMs, frameType) != 0) {
        return packets;
    }
    for (int i = packer.GetPacketCount(); i > 0; --i) {
        std::string packet(static_cast<size_t>(packer.GetPacketSize()), '\0');
        packet.resize(static_cast<size_t>(packer.GetPacket(reinterpret_cast<uint8_t*>(&packet[0]))));
        packets.push_back(packet);
        packer.NextPacket();
    }
    return packets;
}

// The packets' payloads in a node list, assembled by assemble(first node,
// count); its answer, with the frame in out.
template <typename Assemble>
int assemblePackets(const std::vector<std::string>& packets, bool keepExtension, Assemble assemble, std::string& out)
{
    CRtpPacketList list;
    RtpPacketNode* node = nullptr;
    for (const std::string& packet : packets) {
        node = node == nullptr ? list.first() : list.nextOf(node);
        if (!node->takePacket(bytesOf(packet), static_cast<int>(packet.size()), keepExtension)) {
            return -100;
        }
    }
    int count = static_cast<int>(packets.size());
    int result = assemble(list.first(), count);
    out.assign(static_cast<size_t>(rtpOutputSize(list.first(), count)), '\0');
    rtpWriteOutput(list.first(), count, reinterpret_cast<uint8_t*>(&out[0]));
    return result;
}

// A whole RTP packet (version 2, no extension) around a payload.
inline std::string rtpPacket(
    const std::string& payload, uint16_t sequence = 0, uint32_t timestamp = 0, bool marker = true, int payloadType = 96)
{
    std::string packet = { static_cast<char>(0x80), static_cast<char>((marker ? 0x80 : 0) | payloadType),
        static_cast<char>(sequence >> 8), static_cast<char>(sequence), static_cast<char>(timestamp >> 24),
        static_cast<char>(timestamp >> 16), static_cast<char>(timestamp >> 8), static_cast<char>(timestamp), 0, 0, 0,
        1 };
    return packet + payload;
}

// The NAL units of Annex-B bytes, without start codes.
inline std::vector<std::string> nalUnits(const std::string& annexB)
{
    std::vector<std::string> units;
    int at = 0;
    const uint8_t* unit = nullptr;
    int length = 0;
    while (rtpNextNalUnit(bytesOf(annexB), static_cast<int>(annexB.size()), at, unit, length)) {
        units.emplace_back(reinterpret_cast<const char*>(unit), static_cast<size_t>(length));
    }
    return units;
}

inline std::string withStartCodes(const std::vector<std::string>& units)
{
    std::string bytes;
    for (const std::string& unit : units) {
        bytes += std::string("\0\0\0\1", 4) + unit;
    }
    return bytes;
}

// Access units of an Annex-B stream: a new one begins with a parameter set,
// SEI or delimiter, or with the first slice of a picture, once the current
// one holds a picture.
inline std::vector<std::string> splitAnnexB(const std::string& stream, bool h265)
{
    std::vector<std::string> units;
    std::vector<std::string> current;
    bool hasPicture = false;
    for (const std::string& nal : nalUnits(stream)) {
        int type = h265 ? nal[0] >> 1 & 0x3F : nal[0] & 0x1F;
        bool picture = h265 ? type < 32 : type == 1 || type == 5;
        bool firstSlice = picture && nal.size() > 2 && (nal[h265 ? 2 : 1] & 0x80) != 0;
        bool opener = h265 ? (type >= 32 && type <= 35) || type == 39 : (type >= 6 && type <= 9);
        if (hasPicture && (opener || firstSlice)) {
            units.push_back(withStartCodes(current));
            current.clear();
            hasPicture = false;
        }
        current.push_back(nal);
        hasPicture = hasPicture || picture;
    }
    if (!current.empty()) {
        units.push_back(withStartCodes(current));
    }
    return units;
}

// The ADTS header (AAC LC, one raw block, fullness 0x7FF) of a unit.
inline std::string adtsHeader(int sampleRate, int channels, int unitLength)
{
    static const int rates[] = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000 };
    int index = 0;
    while (index < 11 && rates[index] != sampleRate) {
        ++index;
    }
    int length = unitLength + 7;
    return { '\xFF', '\xF1', static_cast<char>(0x40 | index << 2 | (channels >> 2 & 1)),
        static_cast<char>((channels & 3) << 6 | length >> 11), static_cast<char>(length >> 3),
        static_cast<char>((length & 7) << 5 | 0x1F), '\xFC' };
}

// Whole ADTS frames, headers included.
inline std::vector<std::string> splitAdts(const std::string& stream)
{
    std::vector<std::string> frames;
    const uint8_t* bytes = bytesOf(stream);
    for (size_t at = 0; at + 7 <= stream.size();) {
        size_t length = static_cast<size_t>((bytes[at + 3] & 3) << 11 | bytes[at + 4] << 3 | bytes[at + 5] >> 5);
        if (length < 7) {
            break;
        }
        frames.push_back(stream.substr(at, length));
        at += length;
    }
    return frames;
}

// The md5 column of ffmpeg's framemd5 output (the packet's, not that of its
// side data); of one stream when stream is not -1.
inline std::vector<std::string> md5Column(const std::string& framemd5, int stream = -1)
{
    std::vector<std::string> sums;
    for (const std::vector<std::string>& fields : Orvik::Test::frameMd5Rows(framemd5)) {
        if (fields.size() >= 6 && (stream == -1 || std::stoi(fields[0]) == stream)) {
            sums.push_back(fields[5]);
        }
    }
    return sums;
}

// The pieces one after the other.
inline std::string concatenated(const std::vector<std::string>& parts)
{
    std::string all;
    for (const std::string& part : parts) {
        all += part;
    }
    return all;
}

} // namespace RtpTest
} // namespace StreamSvr
} // namespace Orvik
