// Hand-made PES headers for the demultiplexer tests.
#pragma once

#include <cstdint>
#include <string>

namespace Orvik {
namespace StreamParser {
namespace PesMaker {

// A PES header of the stream id with a PTS and no length (0, unbounded).
inline std::string pesHeader(uint8_t streamId, long long pts)
{
    std::string h = { 0, 0, 1, static_cast<char>(streamId), 0, 0, '\x80', '\x80', 5 };
    h += static_cast<char>(0x21 | ((pts >> 29) & 0x0E));
    h += static_cast<char>(pts >> 22);
    h += static_cast<char>(0x01 | ((pts >> 14) & 0xFE));
    h += static_cast<char>(pts >> 7);
    h += static_cast<char>(0x01 | ((pts << 1) & 0xFE));
    return h;
}

} // namespace PesMaker
} // namespace StreamParser
} // namespace Orvik
