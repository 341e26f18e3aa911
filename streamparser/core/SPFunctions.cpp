/*
 * Converts header fields to usable values: byte order, calendar times, codec codes, and the ADTS
 * header put before a raw AAC frame. The functions stand alone except Mp4SecondsToDateTime, which
 * shifts the epoch and leaves the rest to SecondsToDateTime. Calendar conversions through mktime
 * and localtime_r follow the process's time zone, so their results vary with that setting.
 */
#include "streamparser/core/SPFunctions.h"

#include <ctime>

namespace Orvik {
namespace StreamParser {

uint64_t ReadBE64(const uint8_t* bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

uint32_t SwapBE32(uint32_t value)
{
    // Reverses the bytes whatever the host's order: 0x11223344 becomes 0x44332211.
    return (value >> 24) | (value >> 8 & 0xFF00) | (value << 8 & 0xFF0000) | (value << 24);
}

uint16_t SwapBE16(uint16_t value)
{
    return static_cast<uint16_t>(value >> 8 | value << 8);
}

SP_DATE_TIME DecodePackedTime(uint32_t value)
{
    SP_DATE_TIME time;
    // The six-bit year covers 2000 to 2063. For example, 1625204653 unpacks to 2024-03-15
    // 10:30:45.
    time.year = static_cast<int32_t>(value >> 26) + 2000;
    time.month = static_cast<int32_t>(value >> 22 & 15);
    time.day = static_cast<int32_t>(value >> 17 & 31);
    time.hour = static_cast<int32_t>(value >> 12 & 31);
    time.minute = static_cast<int32_t>(value >> 6 & 63);
    time.second = static_cast<int32_t>(value & 63);
    time.millisecond = 0;
    return time;
}

int32_t DateTimeToSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second)
{
    struct tm local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = 0;
    // mktime normalises fields outside their range instead of refusing them, so 32 January counts
    // as 1 February.
    return static_cast<int32_t>(static_cast<int64_t>(mktime(&local)));
}

SP_DATE_TIME SecondsToDateTime(int64_t seconds)
{
    SP_DATE_TIME result = {};
    time_t instant = static_cast<time_t>(seconds);
    struct tm local = {};
    // localtime_r fills the caller's struct; localtime would share one static result between
    // threads.
    if (localtime_r(&instant, &local) == nullptr) {
        return result;
    }
    result.year = local.tm_year + 1900;
    result.month = local.tm_mon + 1;
    result.day = local.tm_mday;
    result.hour = local.tm_hour;
    result.minute = local.tm_min;
    result.second = local.tm_sec;
    return result;
}

SP_DATE_TIME Mp4SecondsToDateTime(int64_t seconds)
{
    // Not 66 off a 1970-based year: 1904 is a leap year and 1970 not, so most dates would come a day late.
    const int64_t epochDifference = int64_t(66 * 365 + 17) * 86400;
    // The 66 years contain 17 leap days, which makes 24107 days or 2082844800 seconds; that input
    // therefore yields the start of 1970 in UTC. Smaller inputs become negative and fall before
    // 1970.
    return SecondsToDateTime(seconds - epochDifference);
}

int32_t DaysInMonth(int32_t year, int32_t month)
{
    switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    case 2:
        // Century years are leap only when divisible by 400: February has 29 days in 2000 but 28
        // in 1900.
        return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
    default:
        return 31;
    }
}

int32_t AacSampleRate(int32_t index)
{
    static const int32_t rates[12] = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
        8000 };
    return index >= 0 && index < 12 ? rates[index] : 0;
}

void ToUpperAscii(char* buffer, int length)
{
    if (buffer == nullptr) {
        return;
    }
    for (int i = 0; i < length; ++i) {
        // Only a to z change, so bytes of multi-byte UTF-8 characters pass through intact.
        if (buffer[i] >= 'a' && buffer[i] <= 'z') {
            buffer[i] = static_cast<char>(buffer[i] - 'a' + 'A');
        }
    }
}

int32_t WaveFormatToEncodeType(int32_t tag)
{
    struct Pair {
        int32_t tag;
        int32_t encodeType;
    };
    static constexpr Pair pairs[] = {
        { 1, 16 }, { 2, 13 }, { 17, 13 }, { 6, 14 }, { 7, 10 }, { 20, 25 }, { 64, 11 }, { 68, 8 }, { 85, 33 },
        { 101, 34 }, { 176, 26 }, { 384, 26 }, { 16897, 15 },
    };
    // Several tags share one code, such as 2 and 17 for 13, so the mapping cannot be reversed.
    for (const Pair& pair : pairs) {
        if (pair.tag == tag) {
            return pair.encodeType;
        }
    }
    return 0;
}

void WriteAdtsHeader(uint32_t profile, uint32_t frequencyIndex, uint32_t channelConfig, uint32_t payloadLength,
                     uint8_t* header)
{
    const uint32_t p = profile & 0x3;
    const uint32_t f = frequencyIndex & 0xF;
    const uint32_t c = channelConfig & 0x7;
    // The length field counts the header too, so the largest payload that fits is 8184 bytes; 8185
    // would wrap the field to 0.
    const uint32_t length = (payloadLength + 7) & 0x1FFF;
    header[0] = 0xFF;
    header[1] = 0xF1;
    // Channel and length fields straddle byte borders. Profile 1, frequency index 4, 2 channels
    // and 100 payload bytes (length 107) give FF F1 50 80 0D 7F FC.
    header[2] = static_cast<uint8_t>(p << 6 | f << 2 | c >> 2);
    header[3] = static_cast<uint8_t>((c & 0x3) << 6 | length >> 11);
    header[4] = static_cast<uint8_t>(length >> 3);
    header[5] = static_cast<uint8_t>((length & 0x7) << 5 | 0x1F);
    header[6] = 0xFC;
}

} // namespace StreamParser
} // namespace Orvik
