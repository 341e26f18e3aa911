// Most-significant-bit-first reader over a byte range for the video header
// parsers; bits past the end read as zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvik {
namespace StreamSvr {

class CBitReader {
public:
    // ue(v) of a code longer than 32 bits.
    static constexpr uint32_t badCode = 0xFFFFFFFFu;

    CBitReader(const uint8_t* data, size_t length);

    // n from 1 to 32.
    uint32_t readBits(int n);
    uint32_t readBit();
    void skipBits(size_t n);
    uint32_t readUe();
    // 0 for a code longer than 32 bits.
    int32_t readSe();
    size_t bitsLeft() const;

private:
    const uint8_t* m_start;
    size_t m_position;
    size_t m_length;
};

} // namespace StreamSvr
} // namespace Orvik
