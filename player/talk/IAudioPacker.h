// Writes a packet form around a payload that already lies in the buffer at
// the packer's header room. Slot order fixed.
#pragma once

#include <cstdint>

namespace Orvik {
namespace Player {

class IAudioPacker {
public:
    virtual ~IAudioPacker() = default;
    // The whole packet's length from the start of the buffer.
    virtual int pack(unsigned char* buffer, int payloadLength, int encodeType, int sampleRate, int sampleDepth,
                     int flag) = 0;
};

} // namespace Player
} // namespace Orvik
