/*
 * Writes a header in front of a payload already in place, and for VXAV a trailer behind it, so the
 * payload is not copied. The VXAV packer keeps a frame number and a running time between calls, so
 * one instance has to serve a whole stream in sending order. The legacy packer keeps no state.
 */
#include "player/talk/AudioPacker.h"

#include <cstring>

namespace Orvik {
namespace Player {

namespace {

void put32(unsigned char* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

unsigned char rateIndexOf(int sampleRate) { return sampleRate == 16000 ? 4 : 2; }

} // namespace

int VXAVAudioPacker::pack(unsigned char* buffer, int payloadLength, int encodeType, int sampleRate,
                          int sampleDepth, int flag)
{
    // 28 header bytes and 8 trailer bytes; the buffer must have room for both.
    const auto total = static_cast<uint32_t>(payloadLength + kOverhead);
    memcpy(buffer, "VXAV", 4);
    buffer[4] = flag != 0 ? 0xF1 : 0xF0;
    buffer[5] = flag != 0 ? 3 : 0;
    buffer[6] = 0;
    buffer[7] = 0;
    put32(buffer + 8, m_sequence++);
    put32(buffer + 12, total);
    put32(buffer + 16, 0);
    // The payload's length as it is: a G.711 payload counts half its time at 16 bits.
    const int bytesPerSecond = sampleRate * sampleDepth / 8;
    // 1024 bytes at 8000 Hz and 16 bits add 1024 * 1000 / 16000 = 64 ms. The product is 64-bit so
    // that it cannot overflow.
    const int duration = bytesPerSecond != 0 ? static_cast<int>(static_cast<int64_t>(payloadLength) * 1000 /
                                                                bytesPerSecond)
                                             : 0;
    // Added as unsigned, so the clock wraps where signed overflow would be undefined.
    m_runningTime = static_cast<int32_t>(static_cast<uint32_t>(m_runningTime) + static_cast<uint32_t>(duration));
    buffer[20] = static_cast<unsigned char>(m_runningTime);
    buffer[21] = static_cast<unsigned char>(m_runningTime >> 8);
    buffer[22] = 4;
    unsigned sum = 0;
    for (int i = 0; i < 23; ++i) {
        // The check byte covers bytes 0 to 22, which must be final by now; bytes 24 to 27 stay
        // outside it.
        sum += buffer[i];
    }
    buffer[23] = static_cast<unsigned char>(sum);
    buffer[24] = 0x83;
    buffer[25] = 1;
    buffer[26] = static_cast<unsigned char>(encodeType);
    buffer[27] = rateIndexOf(sampleRate);
    memcpy(buffer + kHeaderRoom + payloadLength, "vxav", 4);
    put32(buffer + kHeaderRoom + payloadLength + 4, total);
    return static_cast<int>(total);
}

int OldPacker::pack(unsigned char* buffer, int payloadLength, int encodeType, int sampleRate, int, int)
{
    buffer[0] = 0x00;
    buffer[1] = 0x00;
    buffer[2] = 0x01;
    buffer[3] = 0xF0;
    buffer[4] = encodeType == 7 ? 7 : encodeType == 14 ? 14 : encodeType == 22 ? 10 : 12;
    buffer[5] = rateIndexOf(sampleRate);
    buffer[6] = static_cast<unsigned char>(payloadLength);
    buffer[7] = static_cast<unsigned char>(payloadLength >> 8);
    return payloadLength + kHeaderRoom;
}

} // namespace Player
} // namespace Orvik
