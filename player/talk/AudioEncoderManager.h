// Makes the encoder of a talk's encode type.
#pragma once

#include "player/talk/IAudioEncoder.h"

namespace Orvik {
namespace Player {

class CAudioEncoderManager {
public:
    virtual ~CAudioEncoderManager() = default;
    // An opened encoder (7 and 16 raw PCM, 14 A-law, 22 mu-law), or null.
    // The caller closes and deletes it.
    static IAudioEncoder* getAudioEncoder(int encodeType, int sampleRate, int sampleDepth);
};

} // namespace Player
} // namespace Orvik
