// Where a file's first sound goes against its first picture: by the two
// frames' millisecond times on the camera's clock. A camera may send a sound
// frame once it is complete, a frame's length after its first sample; placed
// where it arrives, that sound would play a frame late.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamConvertor {

// The first sound is placed by its timestamp against the first key frame's
// when the two are at most this many milliseconds apart; farther apart, the
// clocks are not taken to agree and the sound starts with the picture.
const int32_t maxSoundLead = 1000;

// The sound frame's time less the picture's, in milliseconds: VXAV's clock
// wraps at 16 bits, and a lead within the bound is the same taken in 16 bits.
inline int32_t soundLead(int32_t soundStamp, int32_t pictureStamp)
{
    return static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint32_t>(soundStamp) - static_cast<uint32_t>(pictureStamp)));
}

inline bool leadTaken(int32_t lead) { return lead >= -maxSoundLead && lead <= maxSoundLead; }

} // namespace StreamConvertor
} // namespace Orvik
