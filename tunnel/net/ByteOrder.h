// Big-endian byte helpers of the traversal library (the host is little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvik {
namespace NATTraver {

inline void putByte(void* buffer, size_t position, uint8_t value)
{
    // Going byte by byte puts no alignment demand on the buffer, so a value may start at an odd
    // offset; the caller answers for the room, as nothing here checks it.
    static_cast<uint8_t*>(buffer)[position] = value;
}

inline void writeBE16(void* buffer, uint16_t value)
{
    putByte(buffer, 0, static_cast<uint8_t>(value >> 8));
    putByte(buffer, 1, static_cast<uint8_t>(value));
}

inline void writeBE32(void* buffer, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i) {
        // The highest byte goes first: for 0x01020304 the shifts 24, 16, 8 and 0 store 01 02 03
        // 04.
        putByte(buffer, i, static_cast<uint8_t>(value >> (24 - 8 * i)));
    }
}

inline void writeBE64(void* buffer, uint64_t value)
{
    for (size_t i = 0; i < 8; ++i) {
        putByte(buffer, i, static_cast<uint8_t>(value >> (56 - 8 * i)));
    }
}

inline uint16_t readBE16(const void* buffer)
{
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t readBE32(const void* buffer)
{
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8
        | p[3];
}

inline uint64_t readBE64(const void* buffer)
{
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

constexpr bool hostIsBigEndian()
{
    return false;
}

inline uint16_t hostToNet16(uint16_t v)
{
    return __builtin_bswap16(v);
}

inline uint32_t hostToNet32(uint32_t v)
{
    return __builtin_bswap32(v);
}

inline uint64_t hostToNet64(uint64_t v)
{
    return __builtin_bswap64(v);
}

inline uint64_t netToHost64(uint64_t v)
{
    // Swapping twice restores the value, so this is the same operation as hostToNet64.
    return __builtin_bswap64(v);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte helpers assume a little-endian host");

} // namespace NATTraver
} // namespace Orvik
