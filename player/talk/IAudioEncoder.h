// Codes one captured block of 16-bit PCM into the encoder's own buffer,
// leaving room in front for the packer's header. Slot order fixed.
#pragma once

#include <cstdint>

namespace Orvik {
namespace Player {

class IAudioEncoder {
public:
    virtual ~IAudioEncoder() = default;
    // 0, or -1 when the buffer cannot be had.
    virtual int open(int sampleDepth, int sampleRate, int bitRate, int channels) = 0;
    // The coded bytes land at *output + headerRoom; -1 when not open or
    // when header room, coded bytes and a trailer would not fit the buffer.
    virtual int encode(const unsigned char* input, int inputLength, unsigned char** output, int headerRoom,
                       int* outputLength) = 0;
    virtual int close() = 0;
};

} // namespace Player
} // namespace Orvik
