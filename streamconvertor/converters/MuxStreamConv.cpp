/*
 * Fits a frame's packed bytes into the caller's fixed buffer by way of a scratch buffer, and lays
 * out 33-bit time stamps in five bytes.
 */
#include "streamconvertor/converters/MuxStreamConv.h"

#include <cstring>

namespace Orvik {
namespace StreamConvertor {

int CMuxStreamConv::convert(uint8_t* output, uint32_t* outputLength, const StreamParser::SP_FRAME_INFO* frame)
{
    if (output == nullptr || outputLength == nullptr) {
        return -1;
    }
    const uint32_t capacity = *outputLength;
    *outputLength = 0;
    m_scratch.clear();
    if (pack(m_scratch, frame) != 0 || m_scratch.size() > capacity) {
        return -1;
    }
    memcpy(output, m_scratch.data(), m_scratch.size());
    *outputLength = static_cast<uint32_t>(m_scratch.size());
    return 0;
}

void putMuxTimestamp(uint8_t* at, int prefix, uint64_t timestamp)
{
    // Shifts leave bit 0 of the first, third and fifth bytes for the markers: prefix 2 with 90000
    // gives 21 00 05 BF 21.
    at[0] = static_cast<uint8_t>(prefix << 4 | (timestamp >> 29 & 0x0E) | 1);
    at[1] = static_cast<uint8_t>(timestamp >> 22);
    at[2] = static_cast<uint8_t>(timestamp >> 14 | 1);
    at[3] = static_cast<uint8_t>(timestamp >> 7);
    at[4] = static_cast<uint8_t>(timestamp << 1 | 1);
}

} // namespace StreamConvertor
} // namespace Orvik
