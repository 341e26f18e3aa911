// The payload codec of a track, set from the session description and used
// to pick the depacketizer and packetizer. 1 to 10 are video or data and run
// on the video clock, 11 to 16 are audio and run on the sample rate.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamSvr {

enum EncodeType : int32_t {
    encodeTypeH264 = 1,
    encodeTypeMpeg4 = 2, // MPEG-4 Visual
    encodeTypeJpeg = 3,
    encodeTypeMp2t = 4, // MPEG-2 transport stream
    encodeTypeAssistFrame = 5,
    encodeTypeAppData = 6, // any other application data
    encodeTypeH265 = 7,
    encodeTypeH264Svc = 8,
    encodeTypeVxavVideo = 9, // video carried as VXAV frames
    encodeTypeAudio = 11,    // generic audio (G.711 and the like)
    encodeTypeMpa = 12,      // MPEG audio
    encodeTypeAac = 14,
    encodeTypeVxavAudio = 15, // audio carried as VXAV frames
    encodeTypeL16 = 16,
};

} // namespace StreamSvr
} // namespace Orvik
