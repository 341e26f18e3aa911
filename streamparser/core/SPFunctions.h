// Byte-order, time and code conversions shared by the format readers; no
// state, callable from any thread.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamParser {

struct SP_DATE_TIME {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t millisecond;
};

// Values of the bytes at bytes, most (BE) or least (LE) significant first.
inline uint16_t ReadBE16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}
inline uint32_t ReadBE24(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 16 | uint32_t(bytes[1]) << 8 | bytes[2];
}
inline uint32_t ReadBE32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | ReadBE24(bytes + 1);
}
uint64_t ReadBE64(const uint8_t* bytes);
inline uint16_t ReadLE16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}
inline uint32_t ReadLE32(const uint8_t* bytes)
{
    return ReadLE16(bytes) | uint32_t(ReadLE16(bytes + 2)) << 16;
}
uint32_t SwapBE32(uint32_t value);
uint16_t SwapBE16(uint16_t value);
// Year − 2000 in bits 26-31, month 22-25, day 17-21, hour 12-16, minute
// 6-11, second 0-5; no range checks.
SP_DATE_TIME DecodePackedTime(uint32_t value);
// Seconds since 1970 of a local date and time taken as standard time; the
// platform's error value (-1) passes through.
int32_t DateTimeToSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);
// Local date and time of the instant; all zero when it cannot be converted.
SP_DATE_TIME SecondsToDateTime(int64_t seconds);
// Local date and time of an instant counted in seconds since 1904-01-01
// 00:00 UTC, as MP4 headers count it.
SP_DATE_TIME Mp4SecondsToDateTime(int64_t seconds);
// Days of the month (1 to 12) in the Gregorian calendar; 31 for any other month.
int32_t DaysInMonth(int32_t year, int32_t month);
void ToUpperAscii(char* buffer, int length);
// Sampling frequency of an AAC frequency index 0 to 11 (96000 to 8000 Hz); 0 for any other.
int32_t AacSampleRate(int32_t index);
// SP_ENCODE_TYPE of a wave format tag; 0 for an unknown tag.
int32_t WaveFormatToEncodeType(int32_t tag);
// The 7-byte ADTS header (MPEG-4, no CRC, one raw block) of an AAC frame of
// payloadLength bytes. Each field is cut to its width: profile (object type
// - 1) to 2 bits, frequencyIndex to 4, channelConfig to 3 and the frame
// length (payload plus header) to 13; callers bound the length themselves.
void WriteAdtsHeader(uint32_t profile, uint32_t frequencyIndex, uint32_t channelConfig, uint32_t payloadLength,
                     uint8_t* header);

} // namespace StreamParser
} // namespace Orvik
