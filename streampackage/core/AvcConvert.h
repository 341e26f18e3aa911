// H.264 byte-stream helpers of the container writers.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamPackage {

class CAvcConvert {
public:
    CAvcConvert() = default;
    virtual ~CAvcConvert() = default;
};

// Start-code form to NAL units with 4-byte big-endian lengths; stops before
// the first unit that would not fit (whole, when given, then turns false).
// Bytes written, or 0xFFFFFFFF without a destination.
uint32_t ConvertToLengthPrefixed(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t capacity,
                                 bool* whole = nullptr);
// The first SPS (PPS) from its NAL header byte to the next start code: its
// length, 0 when none or too long, 0xFFFFFFFF without a destination.
uint32_t ExtractSps(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t capacity);
uint32_t ExtractPps(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t capacity);

} // namespace StreamPackage
} // namespace Orvik
