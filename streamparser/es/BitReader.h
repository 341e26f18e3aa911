// Most-significant-bit-first reading of a byte buffer for the video header
// parsers, and bit ranges of big-endian fields for the PES and transport
// stream code. The reader never touches a byte past the length it was given:
// bits there read as 0 and mark the reader overrun, so a header cut short
// or a run of zeros never reads outside its buffer.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamParser {

class CBitReader {
public:
    void Init(const uint8_t* data, int32_t length);
    // n from 1 to 32; any other n answers 0 (and marks the reader overrun
    // when above 32).
    uint32_t Peek(int32_t n) const;
    void Skip(int64_t n);
    uint32_t Read(int32_t n);
    uint32_t ReadBit() { return Read(1); }
    void AlignByte();
    // Exp-Golomb ue(v); a code of more than 31 leading zeros, or one past
    // the end, answers 0xFFFFFFFF and marks the reader overrun.
    uint32_t ReadUE();
    int32_t ReadSE();
    int64_t BitsRead() const;
    int32_t ByteLength() const { return m_length; }
    // A read went past the end or a code could not be read.
    bool Overrun() const { return m_overrun || BitsRead() > int64_t(m_length) * 8; }

private:
    uint32_t loadWord(int64_t offset) const;

    uint32_t m_current = 0;
    uint32_t m_next = 0;
    int32_t m_position = 0;
    // Byte offset of the current word from the first byte.
    int64_t m_wordOffset = 0;
    const uint8_t* m_first = nullptr;
    int32_t m_length = 0;
    mutable bool m_overrun = false;
};

// Bits first to end - 1 of the field, bit 0 its most significant, shifted
// down; 0 when the range does not lie inside the field. The 16- and 32-bit
// forms take the field as it lies in memory, in network byte order.
uint32_t GetBitsValue(uint8_t field, int32_t first, int32_t end);
uint32_t GetBitsValue(uint16_t field, int32_t first, int32_t end);
uint32_t GetBitsValue(uint32_t field, int32_t first, int32_t end);

} // namespace StreamParser
} // namespace Orvik
