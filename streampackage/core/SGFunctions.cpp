/*
 * Writes integers byte by byte in either order, independent of the host's own byte order, and
 * answers small lookups for the container writers: clocks, MPEG-4 configuration bounds, format
 * tags and AAC rates. The fixed-width writers rest on writeBytes, and the two AAC functions read
 * one table in opposite directions.
 */
#include "streampackage/core/SGFunctions.h"

#include <ctime>

namespace Orvik {
namespace StreamPackage {

namespace {

int writeBytes(uint8_t* dst, uint64_t value, int count, bool bigEndian)
{
    if (dst == nullptr) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        // High bytes beyond count are dropped: 0x01020304 with count 3 gives 02 03 04 big-endian
        // and 04 03 02 little-endian.
        int shift = bigEndian ? 8 * (count - 1 - i) : 8 * i;
        dst[i] = static_cast<uint8_t>(value >> shift);
    }
    return count;
}

uint64_t joinWords(uint32_t low, uint32_t high)
{
    // The cast comes first because shifting a 32-bit value by 32 is undefined.
    return static_cast<uint64_t>(high) << 32 | low;
}

} // namespace

int WriteBE8(uint8_t* dst, uint32_t value) { return writeBytes(dst, value, 1, true); }
int WriteBE16(uint8_t* dst, uint32_t value) { return writeBytes(dst, value, 2, true); }
int WriteBE24(uint8_t* dst, uint32_t value) { return writeBytes(dst, value, 3, true); }
int WriteBE32(uint8_t* dst, uint32_t value) { return writeBytes(dst, value, 4, true); }
int WriteBE64(uint8_t* dst, uint32_t low, uint32_t high) { return writeBytes(dst, joinWords(low, high), 8, true); }
int WriteLE8(uint8_t* dst, uint32_t value) { return writeBytes(dst, value, 1, false); }
int WriteLE16(uint8_t* dst, uint32_t value) { return writeBytes(dst, value, 2, false); }
int WriteLE32(uint8_t* dst, uint32_t value) { return writeBytes(dst, value, 4, false); }
int WriteLE64(uint8_t* dst, uint32_t low, uint32_t high) { return writeBytes(dst, joinWords(low, high), 8, false); }

int WriteLE128(uint8_t* dst, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3)
{
    if (dst == nullptr) {
        return 0;
    }
    WriteLE32(dst, v0);
    WriteLE32(dst + 4, v1);
    WriteLE32(dst + 8, v2);
    WriteLE32(dst + 12, v3);
    return 16;
}

int WriteDescriptorLength(uint8_t* dst, uint32_t length)
{
    if (dst == nullptr) {
        return 0;
    }
    // Each byte carries seven bits and a flag that more follow: 300 splits into 2 and 44, written
    // 82 2C. Four bytes hold 28 bits; higher ones are dropped.
    int count = length < 0x80 ? 1 : length <= 0x3FFF ? 2 : length < 0x200000 ? 3 : 4;
    for (int i = 0; i < count; ++i) {
        uint8_t group = static_cast<uint8_t>((length >> (7 * (count - 1 - i))) & 0x7F);
        dst[i] = i + 1 < count ? static_cast<uint8_t>(group | 0x80) : group;
    }
    return count;
}

uint32_t PackedLocalTime(int64_t secondsSince1970)
{
    time_t seconds = secondsSince1970 != 0 ? static_cast<time_t>(secondsSince1970) : time(nullptr);
    struct tm local {};
    localtime_r(&seconds, &local);
    // Six bits remain above the month, so the years 2000 to 2063 fit; 2024 is stored as 24.
    uint32_t year = static_cast<uint32_t>(local.tm_year + 1900 - 2000);
    return year << 26 | static_cast<uint32_t>(local.tm_mon + 1) << 22 | static_cast<uint32_t>(local.tm_mday) << 17
        | static_cast<uint32_t>(local.tm_hour) << 12 | static_cast<uint32_t>(local.tm_min) << 6
        | static_cast<uint32_t>(local.tm_sec);
}

int64_t CurrentSeconds()
{
    return static_cast<int64_t>(time(nullptr));
}

uint64_t Mp4Time()
{
    // The constant is the 24107 days from 1904 to 1970 in seconds.
    return static_cast<uint64_t>(CurrentSeconds()) + 2082844800u;
}

bool FindMpeg4Config(const uint8_t* data, uint32_t length, const uint8_t* first, uint32_t count, uint32_t* begin,
                     uint32_t* end)
{
    // The value length marks that no opening code was found yet, as i cannot reach it. Until one
    // is found, a B3 or B6 does not end the search. With the opening code at 0 and B6 at 20 the
    // result is [0, 20).
    uint32_t from = length;
    for (uint32_t i = 0; i + 4 <= length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        uint8_t code = data[i + 3];
        if (from == length) {
            for (uint32_t k = 0; k < count; ++k) {
                if (code == first[k]) {
                    from = i;
                }
            }
        } else if (code == 0xB3 || code == 0xB6) {
            *begin = from;
            *end = i;
            return true;
        }
    }
    return false;
}

uint16_t WaveFormatTag(uint32_t encodeType)
{
    static const uint16_t tags[31] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0x44, 0, 7, 0x40, 0, 2, 6, 0x4201, 1, 0, 0, 0, 0, 0, 7, 0x14, 0, 0, 0, 0, 0, 0, 0,
    };
    // The bound has to follow the table, whose last index is 30.
    return encodeType <= 30 ? tags[encodeType] : 0;
}

namespace {

// The position is the MPEG-4 frequency index, so the order is fixed: 48000 is 3 and 44100 is 4.
const uint32_t aacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

} // namespace

uint32_t AacSampleRate(uint32_t index)
{
    return index < sizeof(aacRates) / sizeof(aacRates[0]) ? aacRates[index] : 0;
}

int32_t AacRateIndex(uint32_t rate)
{
    for (uint32_t index = 0; index < sizeof(aacRates) / sizeof(aacRates[0]); ++index) {
        // Only an exact rate matches; 44000 gives -1.
        if (aacRates[index] == rate) {
            return static_cast<int32_t>(index);
        }
    }
    return -1;
}

} // namespace StreamPackage
} // namespace Orvik
