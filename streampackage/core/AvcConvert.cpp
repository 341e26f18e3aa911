/*
 * Rewrites H.264 start-code streams as length-prefixed NAL units and copies out single parameter
 * sets. Both paths find the end of a unit with nextStartCode, so a unit runs from its header byte
 * to the next start code or the end of the input. forEachUnit walks the units for the conversion,
 * while extractUnit stops at the first one of the wanted type.
 */
#include "streampackage/core/AvcConvert.h"

#include <cstring>

namespace Orvik {
namespace StreamPackage {

namespace {

// Length of the start code at i (4 or 3), 0 when none starts there.
uint32_t startCodeAt(const uint8_t* src, uint32_t length, uint32_t i)
{
    if (i + 4 <= length && src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 0 && src[i + 3] == 1) {
        return 4;
    }
    if (i + 3 <= length && src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 1) {
        return 3;
    }
    return 0;
}

// Where the next start code at or after from begins; length when none. Found
// by its 01 byte, which memchr finds fast.
uint32_t nextStartCode(const uint8_t* src, uint32_t length, uint32_t from)
{
    // The 01 is the third byte of the shortest start code, so beginning at from + 2 keeps the look
    // back at p - 2 from reaching before from.
    uint32_t at = from + 2;
    while (at < length) {
        const void* one = memchr(src + at, 1, length - at);
        if (one == nullptr) {
            break;
        }
        uint32_t p = static_cast<uint32_t>(static_cast<const uint8_t*>(one) - src);
        if (src[p - 1] == 0 && src[p - 2] == 0) {
            // A third zero counts as part of the start code, not of the unit before it: with 00 00
            // 00 01 at 10 to 13, p is 13 and the result is 10.
            return p >= from + 3 && src[p - 3] == 0 ? p - 3 : p - 2;
        }
        at = p + 1;
    }
    return length;
}

uint32_t extractUnit(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t capacity, int type)
{
    if (src == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i + 3 < length; ++i) {
        // The low five bits of the header byte are the NAL unit type: 0x67 & 0x1F is 7, an SPS.
        if (src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 1 && (src[i + 3] & 0x1F) == type) {
            uint32_t start = i + 3;
            uint32_t end = nextStartCode(src, length, start + 1);
            uint32_t size = end - start;
            // A unit that is too long ends the search; a later one of the same type is not tried.
            if (size > capacity) {
                return 0;
            }
            memcpy(dst, src + start, size);
            return size;
        }
    }
    return 0;
}

// Calls unit(start, length) for every NAL unit in start-code form, in order,
// until it returns false.
template <typename F>
void forEachUnit(const uint8_t* src, uint32_t length, F unit)
{
    uint32_t i = 0;
    while (i + 4 <= length) {
        uint32_t code = startCodeAt(src, length, i);
        if (code == 0) {
            ++i;
            continue;
        }
        uint32_t start = i + code;
        uint32_t end = nextStartCode(src, length, start + 1);
        if (!unit(start, end - start)) {
            return;
        }
        i = end;
    }
}

} // namespace

uint32_t ConvertToLengthPrefixed(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t capacity, bool* whole)
{
    if (whole != nullptr) {
        *whole = true;
    }
    if (dst == nullptr || capacity == 0) {
        return 0xFFFFFFFFu;
    }
    if (src == nullptr) {
        return 0;
    }
    uint32_t written = 0;
    forEachUnit(src, length, [&](uint32_t start, uint32_t unit) {
        // The sum is taken in 64 bits so that it cannot wrap and seem to fit. Output can outgrow
        // input: 00 00 01 65 88 becomes 00 00 00 02 65 88.
        if (uint64_t(written) + 4 + unit > capacity) {
            if (whole != nullptr) {
                *whole = false;
            }
            return false;
        }
        dst[written] = static_cast<uint8_t>(unit >> 24);
        dst[written + 1] = static_cast<uint8_t>(unit >> 16);
        dst[written + 2] = static_cast<uint8_t>(unit >> 8);
        dst[written + 3] = static_cast<uint8_t>(unit);
        memcpy(dst + written + 4, src + start, unit);
        written += 4 + unit;
        return true;
    });
    return written;
}

uint32_t ExtractSps(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t capacity)
{
    if (dst == nullptr || capacity == 0) {
        return 0xFFFFFFFFu;
    }
    return extractUnit(src, length, dst, capacity, 7);
}

uint32_t ExtractPps(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t capacity)
{
    // Unlike in ExtractSps, 0xFFFFFFFF needs both a null dst and zero capacity; either one alone
    // gives 0.
    if (dst == nullptr && capacity == 0) {
        return 0xFFFFFFFFu;
    }
    if (dst == nullptr) {
        return 0;
    }
    return extractUnit(src, length, dst, capacity, 8);
}

} // namespace StreamPackage
} // namespace Orvik
