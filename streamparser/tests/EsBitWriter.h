// Writes NAL units bit by bit for fixtures the encoders at hand cannot make
// (field pictures, tiles, out-of-range counts): fixed fields, Exp-Golomb
// codes, the RBSP trailing bits and emulation prevention, behind a start
// code.
#pragma once

#include <cstdint>
#include <string>

namespace Orvik {
namespace StreamParser {
namespace Fixture {

class CBitWriter {
public:
    CBitWriter& bits(uint64_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            bit(static_cast<int>((value >> i) & 1));
        }
        return *this;
    }
    CBitWriter& bit(int value)
    {
        m_current = static_cast<uint8_t>(m_current << 1 | (value & 1));
        if (++m_count == 8) {
            m_bytes.push_back(static_cast<char>(m_current));
            m_count = 0;
            m_current = 0;
        }
        return *this;
    }
    CBitWriter& ue(uint64_t value)
    {
        uint64_t code = value + 1;
        int length = 0;
        while ((code >> length) > 1) {
            ++length;
        }
        bits(0, length);
        return bits(code, length + 1);
    }
    CBitWriter& se(int64_t value)
    {
        return ue(value > 0 ? uint64_t(2 * value - 1) : uint64_t(-2 * value));
    }
    // rbsp_trailing_bits, then the payload with emulation prevention.
    std::string rbsp()
    {
        bit(1);
        while (m_count != 0) {
            bit(0);
        }
        std::string out;
        int zeros = 0;
        for (char c : m_bytes) {
            uint8_t b = static_cast<uint8_t>(c);
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            out.push_back(c);
        }
        return out;
    }

private:
    std::string m_bytes;
    uint8_t m_current = 0;
    int m_count = 0;
};

// 00 00 00 01, the header bytes, the payload.
inline std::string nal(const std::string& header, CBitWriter& payload)
{
    return std::string("\0\0\0\1", 4) + header + payload.rbsp();
}

} // namespace Fixture
} // namespace StreamParser
} // namespace Orvik
