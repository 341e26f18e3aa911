/*
 * Reads fixed-width fields and Exp-Golomb codes by advancing one bit position, which is compared
 * with the length in bits.
 */
#include "streamsvr/media/streamparser/BitReader.h"

namespace Orvik {
namespace StreamSvr {

CBitReader::CBitReader(const uint8_t* data, size_t length)
    : m_start(data), m_position(0), m_length(length * 8)
{
}

uint32_t CBitReader::readBit()
{
    uint32_t bit = 0;
    if (m_position < m_length) {
        bit = m_start[m_position / 8] >> (7 - m_position % 8) & 1;
    }
    // Moves on even past the end, so bitsLeft has to compare before it subtracts.
    ++m_position;
    return bit;
}

uint32_t CBitReader::readBits(int n)
{
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        value = value << 1 | readBit();
    }
    return value;
}

void CBitReader::skipBits(size_t n)
{
    m_position = n < m_length + 64 - m_position ? m_position + n : m_length + 64;
}

uint32_t CBitReader::readUe()
{
    int zeros = 0;
    while (readBit() == 0) {
        if (++zeros == 32) {
            return badCode;
        }
    }
    // The loop has already eaten the leading 1. For the bits 00101, zeros is 2 and the rest reads
    // 01, giving 3 + 1 = 4.
    return static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + readBits(zeros));
}

int32_t CBitReader::readSe()
{
    uint32_t code = readUe();
    if (code == badCode) {
        return 0;
    }
    // Codes 1, 2, 3, 4 become 1, -1, 2, -2.
    int64_t magnitude = (static_cast<int64_t>(code) + 1) / 2;
    return static_cast<int32_t>(code % 2 == 1 ? magnitude : -magnitude);
}

size_t CBitReader::bitsLeft() const
{
    return m_position < m_length ? m_length - m_position : 0;
}

} // namespace StreamSvr
} // namespace Orvik
