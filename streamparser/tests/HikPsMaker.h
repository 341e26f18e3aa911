// Hand-made pieces of the Hik program-stream dialect, for the tests of the
// containers and file readers that store its frames one by one: a pack
// header that carries the frame number in its stuffing, a stream map with
// the video descriptor, and PES packets whose header ends with the frame
// flags byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Orvik {
namespace StreamParser {
namespace HikPsMaker {

inline std::string be16(uint32_t value)
{
    return { static_cast<char>(value >> 8), static_cast<char>(value) };
}

inline std::string be32(uint32_t value)
{
    return be16(value >> 16) + be16(value & 0xFFFF);
}

// An MPEG-2 pack header with six stuffing bytes, the last four the frame
// number.
inline std::string pack(uint32_t frameNumber)
{
    return std::string("\0\0\1\xBA\x44\0\4\0\4\1\1\x89\xC3\xFE\xFF\xFF", 16) + be32(frameNumber);
}

// A stream map whose program info is the video descriptor (the picture
// size, 3600 ticks a frame) and whose one entry is video stream 0xE0 of the
// stream type.
inline std::string map(uint8_t streamType, uint16_t width, uint16_t height)
{
    const uint32_t interval = 3600;
    const std::string video = std::string(4, '\0') + be16(width) + be16(height)
        + std::string { 0, 0, 0, static_cast<char>(interval >> 15), static_cast<char>((interval >> 7) & 0xFF),
              static_cast<char>((interval & 0x7F) << 1) };
    const std::string info = std::string { 0x42, static_cast<char>(video.size()) } + video;
    const std::string entries = std::string { static_cast<char>(streamType), '\xE0', 0, 0 };
    const std::string body = std::string("\x80\x01", 2) + be16(static_cast<uint32_t>(info.size())) + info
        + be16(static_cast<uint32_t>(entries.size())) + entries + std::string(4, '\0');
    return std::string("\0\0\1\xBC", 4) + be16(static_cast<uint32_t>(body.size())) + body;
}

// A PES packet with a time stamp and the frame flags byte (bit 0: more
// packets of this frame follow); video packets carry the priority bit.
inline std::string pes(uint8_t streamId, uint32_t pts, const std::string& payload, uint8_t flags = 0)
{
    const std::string header = std::string { static_cast<char>(streamId == 0xE0 ? 0x88 : 0x80), '\x80', 6,
        static_cast<char>(0x21 | ((pts >> 29) & 0x0E)), static_cast<char>(pts >> 22),
        static_cast<char>(0x01 | ((pts >> 14) & 0xFE)), static_cast<char>(pts >> 7),
        static_cast<char>(0x01 | ((pts << 1) & 0xFE)), static_cast<char>(flags) };
    return std::string("\0\0\1", 3) + static_cast<char>(streamId) + be16(static_cast<uint32_t>(header.size() + payload.size()))
        + header + payload;
}

} // namespace HikPsMaker
} // namespace StreamParser
} // namespace Orvik
