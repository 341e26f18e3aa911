// The two packet forms a device may ask for: VXAV audio frames and the
// 8-byte legacy header. Used by one thread at a time; no lock.
#pragma once

#include <cstdint>

#include "player/talk/IAudioPacker.h"

namespace Orvik {
namespace Player {

class VXAVAudioPacker : public IAudioPacker {
public:
    static constexpr int kHeaderRoom = 28;
    static constexpr int kOverhead = 36;

    // A flag other than 0 makes an auxiliary-data (talk control) frame.
    int pack(unsigned char* buffer, int payloadLength, int encodeType, int sampleRate, int sampleDepth,
             int flag) override;

private:
    uint32_t m_sequence = 0;
    // Milliseconds; the frames carry its low 16 bits.
    int32_t m_runningTime = 0;
};

class OldPacker : public IAudioPacker {
public:
    static constexpr int kHeaderRoom = 8;

    int pack(unsigned char* buffer, int payloadLength, int encodeType, int sampleRate, int sampleDepth,
             int flag) override;
};

} // namespace Player
} // namespace Orvik
