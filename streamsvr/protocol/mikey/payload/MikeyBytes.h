// Big-endian fields of MIKEY payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Orvik {
namespace StreamSvr {
namespace Mikey {

// Holds at most four bytes; with a larger width the leading ones are shifted out. Bytes 00 00 01
// 02 give 258.
inline uint32_t readBe(const uint8_t* bytes, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

inline uint64_t readBe64(const uint8_t* bytes)
{
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return (static_cast<uint64_t>(readBe(bytes, 4)) << 32) | readBe(bytes + 4, 4);
}

// Fills from the last byte backwards, so a value too large for width loses its high bytes: 0x10203
// in two bytes becomes 02 03.
inline void writeBe(uint8_t* bytes, uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        bytes[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// Lowercase hex pairs, for the payloads' dump lines.
inline std::string hexOf(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace Mikey
} // namespace StreamSvr
} // namespace Orvik
