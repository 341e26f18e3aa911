// Codec and sample-rate codes of the VXAV frame format, as its extension
// records carry them (video codec record byte 2, audio format record bytes 2
// and 3).
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamSvr {

enum VxavVideoCodec : uint8_t {
    vxavVideoMpeg4 = 1,
    vxavVideoH264 = 2,
    vxavVideoMpeg4Second = 3,
    vxavVideoMjpeg = 5,
    vxavVideoH264Second = 8,
    vxavVideoMpeg2 = 9,
    vxavVideoH265 = 12,
};

// The comment names the encoding names that map to each code.
enum VxavAudioCodec : uint8_t {
    vxavAudioG711 = 7,      // "G711"
    vxavAudioG729 = 8,      // "G729"
    vxavAudioAdpcm = 9,     // "ADPCM"
    vxavAudioG711U = 10,    // "G.711U", "G.711Mu", "PCMU"
    vxavAudioG721 = 11,     // "G721"
    vxavAudioPcm8Vwis = 12, // "PCM8_VWIS"
    vxavAudioMsAdpcm = 13,  // "MS_ADPCM"
    vxavAudioG711A = 14,    // "G.711A", "PCMA"
    vxavAudioPcm16 = 16,    // "PCM16", "PCM", "L16"
    vxavAudioG723_1 = 25,   // "G723.1"
    vxavAudioAac = 26,      // "MPEG4-GENERIC"
    vxavAudioG726_40 = 27,  // "G726-40"
    vxavAudioG726_32 = 28,  // "G726-32"
    vxavAudioG726_24 = 29,  // "G726-24"
    vxavAudioG726_16 = 30,  // "G726-16"
    vxavAudioMpa = 31,      // "MPA"
    vxavAudioMp3 = 33,      // MPEG audio layer III
    vxavAudioG7221 = 34,    // "G7221"
};

// No other code names a rate; 64000 came last.
enum VxavSampleRate : uint8_t {
    vxavRate4000 = 1,
    vxavRate8000 = 2,
    vxavRate11025 = 3,
    vxavRate16000 = 4,
    vxavRate20000 = 5,
    vxavRate22050 = 6,
    vxavRate32000 = 7,
    vxavRate44100 = 8,
    vxavRate48000 = 9,
    vxavRate96000 = 10,
    vxavRate128000 = 11,
    vxavRate192000 = 12,
    vxavRate64000 = 13,
};

} // namespace StreamSvr
} // namespace Orvik
