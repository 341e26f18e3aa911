/*
 * Keeps the 64 bits from the current word onward in two loaded words, so Peek needs no memory
 * access and Skip reloads only when it crosses a word boundary. All buffer access goes through
 * loadWord, which checks every byte. Init must come first, and since it stores the pointer without
 * copying, the buffer must outlive the reading.
 */
#include "streamparser/es/BitReader.h"

#include <arpa/inet.h>

namespace Orvik {
namespace StreamParser {

uint32_t CBitReader::loadWord(int64_t offset) const
{
    uint32_t word = 0;
    for (int64_t i = offset; i < offset + 4; ++i) {
        word = word << 8 | (i >= 0 && i < m_length ? m_first[i] : 0);
    }
    return word;
}

void CBitReader::Init(const uint8_t* data, int32_t length)
{
    m_first = data;
    m_length = data != nullptr && length > 0 ? length : 0;
    m_position = 0;
    m_wordOffset = 0;
    m_overrun = false;
    m_current = loadWord(0);
    m_next = loadWord(4);
}

uint32_t CBitReader::Peek(int32_t n) const
{
    if (n < 1 || n > 32) {
        if (n > 32) {
            m_overrun = true;
        }
        return 0;
    }
    // The position stays below 32 and n is at most 32, so the wanted bits lie within the 64. At
    // position 30, four bits take two from each word.
    uint64_t both = uint64_t(m_current) << 32 | m_next;
    return static_cast<uint32_t>((both << m_position) >> (64 - n));
}

void CBitReader::Skip(int64_t n)
{
    if (n <= 0) {
        return;
    }
    int64_t bits = m_position + n;
    int64_t words = bits / 32;
    m_position = static_cast<int32_t>(bits % 32);
    if (words == 1) {
        m_wordOffset += 4;
        m_current = m_next;
        m_next = loadWord(m_wordOffset + 4);
    } else if (words > 1) {
        m_wordOffset += 4 * words;
        // Far past the end the offset stops growing; nothing is read there.
        if (m_wordOffset > int64_t(m_length) + 8) {
            m_wordOffset = int64_t(m_length) + 8;
            m_overrun = true;
        }
        m_current = loadWord(m_wordOffset);
        m_next = loadWord(m_wordOffset + 4);
    }
}

uint32_t CBitReader::Read(int32_t n)
{
    uint32_t value = Peek(n);
    if (n >= 1 && n <= 32) {
        Skip(n);
    }
    return value;
}

void CBitReader::AlignByte()
{
    if (m_position % 8 != 0) {
        Skip(8 - m_position % 8);
    }
}

uint32_t CBitReader::ReadUE()
{
    int32_t zeros = 0;
    while (Peek(1) == 0) {
        // With 31 zeros the largest value is 0xFFFFFFFE, so 0xFFFFFFFF stays free to mean failure.
        if (zeros == 31 || Overrun()) {
            m_overrun = true;
            return 0xFFFFFFFF;
        }
        Skip(1);
        ++zeros;
    }
    Skip(1);
    if (zeros == 0) {
        return 0;
    }
    // The code 00101 has two zeros: 3 plus the trailing bits 01 gives 4.
    uint32_t value = (uint32_t(1) << zeros) - 1 + Read(zeros);
    if (Overrun()) {
        return 0xFFFFFFFF;
    }
    return value;
}

int32_t CBitReader::ReadSE()
{
    // Codes 1, 2, 3, 4 become 1, -1, 2, -2.
    int64_t code = ReadUE();
    return static_cast<int32_t>(code % 2 == 1 ? (code + 1) / 2 : -(code / 2));
}

int64_t CBitReader::BitsRead() const
{
    return m_wordOffset * 8 + m_position;
}

namespace {

uint32_t bitRange(uint32_t value, int32_t width, int32_t first, int32_t end)
{
    if (first < 0 || first >= end || end > width) {
        return 0;
    }
    // For 0xB4 and bits 2 to 4, the shift by 3 leaves 10110 and the mask keeps 110, which is 6.
    uint64_t shifted = uint64_t(value) >> (width - end);
    return static_cast<uint32_t>(shifted & ((uint64_t(1) << (end - first)) - 1));
}

} // namespace

uint32_t GetBitsValue(uint8_t field, int32_t first, int32_t end)
{
    return bitRange(field, 8, first, end);
}

uint32_t GetBitsValue(uint16_t field, int32_t first, int32_t end)
{
    return bitRange(ntohs(field), 16, first, end);
}

uint32_t GetBitsValue(uint32_t field, int32_t first, int32_t end)
{
    return bitRange(ntohl(field), 32, first, end);
}

} // namespace StreamParser
} // namespace Orvik
