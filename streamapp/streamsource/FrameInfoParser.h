// What a session description needs from the first private VXAV frames of a
// stream: video size, codec and frame rate from the header's extension
// records, audio channels, codec and sample rate, and the codec
// configuration units at the start of the payload (H.264 SPS and PPS, H.265
// VPS, SPS and PPS, the MPEG-4 visual object sequence header, SVAC sets).
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamApp {

struct VideoFrameInfo {
    int32_t width;
    int32_t height;
    int32_t codecFlag; // byte 1 of the codec record 0x81
    int32_t encode_type;
    int32_t frame_rate;
    uint8_t hasRecord94;
    uint8_t h264SubKind; // codec 2 with sub kind 1
};

struct AudioFrameInfo {
    enum { maxChannels = 5 };
    struct Channel {
        int32_t audioChannelNO;
        uint8_t enable;
        int32_t encode_type;
        int32_t frequency; // Hz
        int32_t channels; // byte 1 of the audio format record 0x83
    };

    int32_t channelCount;
    Channel channel[maxChannels];
};

// Units inside the scanned data, without start codes; null when not found.
struct ParamSets {
    const uint8_t* sps;
    int32_t spsLength;
    const uint8_t* pps;
    int32_t ppsLength;
    const uint8_t* vps;
    int32_t vpsLength;
};

// Stateless functions: any thread. owner only names the caller in the log.
class FrameInfoParser {
public:
    // 0 when frame holds the whole header of a private frame in length bytes.
    static int checkHeader(const uint8_t* frame, int length);
    // length: the bytes of frame that may be read (at least the header).
    static int parseVideoInfo(const uint8_t* frame, VideoFrameInfo& info, const void* owner, int length);
    static int parseAudioInfo(const void* owner, const uint8_t* frame, int length, AudioFrameInfo& info);
    // subset: in, 1 to take a subset SPS (type 15) too; out, 0 once a plain SPS was found.
    static int getH264ParamSets(ParamSets& units, const uint8_t* data, const void* owner, int length, int& subset);
    // Scans the payload of the private frame.
    static int getH265ParamSets(const uint8_t* frame, ParamSets& units, const void* owner, int length);
    // The sequence header from 00 00 01 B0 up to the first GOV header or VOP
    // (00 00 01 B3 or B6), or to the end.
    static int getMpeg4Vos(const uint8_t*& vos, const uint8_t* data, int length, const void* owner, int& vosLength);
    // units.sps and units.pps take the two parameter sets.
    static int getSvacParamSets(const uint8_t* data, int length, ParamSets& units);
};

} // namespace StreamApp
} // namespace Orvik
