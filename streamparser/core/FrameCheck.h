// The frame checks: the header byte sum and the three payload checks a VXAV
// data-check record can ask for (0 word sum, 1 byte XOR, 2 CRC-32).
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamParser {

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial and final inversion).
uint32_t CalcCRC32(const uint8_t* bytes, int length);
// Little-endian 32-bit words added modulo 2^32, a last partial word
// zero-extended.
uint32_t CalcWordSum(const uint8_t* bytes, int length);
// XOR of all bytes; 0 for fewer than two bytes.
uint32_t CalcByteXor(const uint8_t* bytes, int length);
uint8_t CalcByteSum(const uint8_t* bytes, int length);

} // namespace StreamParser
} // namespace Orvik
