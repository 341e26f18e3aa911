/*
 * Computes four check values over a byte range: a table-driven CRC-32, a sum of little-endian
 * words, a byte XOR and a byte sum. The functions share nothing but the constant CRC table, so
 * calls from several threads do not disturb each other. A null pointer or a length below 1 yields
 * 0 in all four.
 */
#include "streamparser/core/FrameCheck.h"

#include <array>
#include <cstring>

namespace Orvik {
namespace StreamParser {

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table {};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            // One bit is divided out per step: entry 0x80 shifts down to 1 in seven steps, and the
            // eighth makes it 0xEDB88320.
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crcTable = makeCrcTable();

} // namespace

uint32_t CalcCRC32(const uint8_t* bytes, int length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; bytes != nullptr && i < length; ++i) {
        crc = crcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

uint32_t CalcWordSum(const uint8_t* bytes, int length)
{
    if (bytes == nullptr || length <= 0) {
        return 0;
    }
    uint32_t sum = 0;
    int i = 0;
    for (; i + 4 <= length; i += 4) {
        sum += static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8
            | static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
    }
    // The 1 to 3 left-over bytes keep their little-endian places: 01 02 03 04 05 06 gives
    // 0x04030201 + 0x0605 = 0x04030806.
    for (int shift = 0; i < length; ++i, shift += 8) {
        sum += static_cast<uint32_t>(bytes[i]) << shift;
    }
    return sum;
}

uint32_t CalcByteXor(const uint8_t* bytes, int length)
{
    if (bytes == nullptr || length < 2) {
        return 0;
    }
    uint8_t value = 0;
    for (int i = 0; i < length; ++i) {
        value ^= bytes[i];
    }
    return value;
}

uint8_t CalcByteSum(const uint8_t* bytes, int length)
{
    uint8_t sum = 0;
    for (int i = 0; bytes != nullptr && i < length; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

} // namespace StreamParser
} // namespace Orvik
