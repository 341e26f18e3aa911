// The packager's byte helpers: fixed-width writers in both byte orders, the
// MPEG-4 descriptor length, the frame checks, the packed local time, the MP4
// clock, the WAVE format tag table and the AAC sampling frequencies.
#pragma once

#include <cstdint>

#include "streamparser/core/FrameCheck.h"

namespace Orvik {
namespace StreamPackage {

// Each writer returns the bytes written, 0 (and writes nothing) for a null
// destination.
int WriteBE8(uint8_t* dst, uint32_t value);
int WriteBE16(uint8_t* dst, uint32_t value);
int WriteBE24(uint8_t* dst, uint32_t value);
int WriteBE32(uint8_t* dst, uint32_t value);
int WriteBE64(uint8_t* dst, uint32_t low, uint32_t high);
int WriteLE8(uint8_t* dst, uint32_t value);
int WriteLE16(uint8_t* dst, uint32_t value);
int WriteLE32(uint8_t* dst, uint32_t value);
int WriteLE64(uint8_t* dst, uint32_t low, uint32_t high);
int WriteLE128(uint8_t* dst, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3);
// ISO/IEC 14496-1 expandable size: 1 to 4 bytes, most significant group first.
int WriteDescriptorLength(uint8_t* dst, uint32_t length);

inline int WriteBE64(uint8_t* dst, uint64_t value)
{
    return WriteBE64(dst, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
}

// The frame checks are the stream parser's: one implementation for both sides.
using StreamParser::CalcByteSum;
using StreamParser::CalcByteXor;
using StreamParser::CalcCRC32;
using StreamParser::CalcWordSum;

// (year - 2000) << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 |
// second of the local time; seconds 0 means now.
uint32_t PackedLocalTime(int64_t secondsSince1970);
int64_t CurrentSeconds();
// Seconds since 1904, the clock of MP4 boxes.
uint64_t Mp4Time();

// The MPEG-4 Part 2 configuration at the front of a frame: from the first
// start code whose code is one of the `count` in `first` up to the first
// group of VOPs or VOP (00 00 01 B3 or B6) as [begin, end); false without.
bool FindMpeg4Config(const uint8_t* data, uint32_t length, const uint8_t* first, uint32_t count, uint32_t* begin,
                     uint32_t* end);

// The WAVE format tag of an encode type; 0 when it has none.
uint16_t WaveFormatTag(uint32_t encodeType);

// The sampling frequency of an MPEG-4 audio frequency index (ADTS headers,
// AudioSpecificConfig); 0 for an index without one.
uint32_t AacSampleRate(uint32_t index);
// The frequency index of a sampling frequency; -1 for one without an index.
int32_t AacRateIndex(uint32_t rate);

} // namespace StreamPackage
} // namespace Orvik
