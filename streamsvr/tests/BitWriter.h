// Writes the syntax elements of codec headers for the tests that build
// their own: fixed-width fields and Exp-Golomb codes.
#pragma once

#include <cstdint>
#include <vector>

namespace Orvik {
namespace StreamSvr {
namespace CodecTest {

// Writes syntax elements most significant bit first.
class CBitWriter {
public:
    void bits(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (m_used % 8 == 0) {
                m_bytes.push_back(0);
            }
            m_bytes.back() |= static_cast<uint8_t>((value >> i & 1) << (7 - m_used % 8));
            ++m_used;
        }
    }
    void ue(uint32_t value)
    {
        int length = 0;
        while ((value + 1) >> (length + 1) != 0) {
            ++length;
        }
        bits(0, length);
        bits(value + 1, length + 1);
    }
    void se(int32_t value) { ue(value > 0 ? 2 * value - 1 : -2 * value); }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    int m_used = 0;
};

} // namespace CodecTest
} // namespace StreamSvr
} // namespace Orvik
