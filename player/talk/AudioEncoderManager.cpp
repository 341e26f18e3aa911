/*
 * Maps an encode type number to an encoder and hands it out only after its buffer is allocated.
 */
#include "player/talk/AudioEncoderManager.h"

#include <memory>
#include <new>

#include "player/talk/AudioEncoder.h"

namespace Orvik {
namespace Player {

namespace {

IAudioEncoder* encoderOf(int encodeType)
{
    switch (encodeType) {
    case 7:
    case 16:
        return new (std::nothrow) CRawPcmEncoder;
    case 14:
        return new (std::nothrow) CG711AAudioEncoder;
    case 22:
        return new (std::nothrow) CG711UAudioEncoder;
    default:
        return nullptr;
    }
}

} // namespace

IAudioEncoder* CAudioEncoderManager::getAudioEncoder(int encodeType, int sampleRate, int sampleDepth)
{
    std::unique_ptr<IAudioEncoder> encoder(encoderOf(encodeType));
    // An unknown type and a failed allocation both arrive here as null; an encoder whose open
    // fails is deleted by the unique_ptr.
    if (!encoder || encoder->open(sampleDepth, sampleRate, sampleRate * sampleDepth, 1) < 0) {
        return nullptr;
    }
    return encoder.release();
}

} // namespace Player
} // namespace Orvik
