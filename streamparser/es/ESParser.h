// The elementary-stream parsers look into one video frame's coded bytes for
// what the frame record needs: picture kind, size, frame rate and field
// structure. One class per coding standard; a demultiplexer owns one and
// calls it on the thread that drives it. Also here: the video codec guess
// over start codes and the start-code tests the demultiplexers share.
#pragma once

#include <cstdint>

#include "streamparser/core/FrameInfo.h"
#include "streamparser/core/LogicData.h"

namespace Orvik {
namespace StreamParser {

// Filled by ParseSps, which clears it first.
struct ES_SEQ_INFO {
    int32_t width;
    int32_t height;
    int32_t frame_rate;
    // Pictures may be coded as fields.
    int32_t interlaced;
};

// Filled by ParseSliceHeader; the caller clears it.
struct ES_SLICE_INFO {
    // 0 I, 1 P, 2 B, -1 other.
    int32_t sub_type;
    int32_t first_mb;
    int32_t slice_type;
    int32_t frame_num;
    // 1 top field, 2 bottom field, 3 frame.
    int32_t picture_structure;
};

class CESParser {
public:
    virtual ~CESParser() = default;
    virtual int ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame) = 0;
    virtual int GetFrameSubType(const uint8_t* data, int32_t length) = 0;
    virtual int GetEncodeType() = 0;
    virtual bool HasPicture(const uint8_t* data, int32_t length) = 0;
    virtual bool IsPictureStart(const uint8_t* data, int32_t length) = 0;
};

// 0 MPEG-4 Visual, 1 H.264, 2 H.265, 3 MPEG-2 video; -1 when no start code
// names one. The earliest start code that names a codec decides.
int DetectVideoESType(const uint8_t* data, int32_t length);
int DetectVideoESType(CLogicData* input);

bool HasH264Sps(const uint8_t* data, int32_t length);
bool HasH264Slice(const uint8_t* data, int32_t length);
// Byte 0 is not examined: the start code is 00 00 01 at bytes 1 to 3.
bool StartsWithH264Sps(const uint8_t* data, int32_t length);
bool StartsWithH264Slice(const uint8_t* data, int32_t length);
bool StartsWithMpeg4Vos(const uint8_t* data, int32_t length);
bool StartsWithMpeg4Vop(const uint8_t* data, int32_t length);

// Frame rate from the 8 bytes after an MPEG-4 video-object-layer start
// code, by the patterns encoders are known to write; none leaves the rate
// as it is. One pattern sets *userDataRate: the user data's rate is then
// not to be used.
void GetMpeg4FrameRate(const uint8_t* bytes, SP_FRAME_INFO* frame, int32_t* userDataRate);

namespace Detail {

// The NAL unit behind the first 00 00 01 of data, as the header parses read
// it: at most 256 bytes from data on, the start code and (unless keepHeader)
// the header byte dropped, emulation prevention removed. Its length, -1
// when there is no start code.
int32_t CopyNalPayload(const uint8_t* data, int32_t length, bool keepHeader, uint8_t* out);

enum { nalCopyLength = 256 };

} // namespace Detail

} // namespace StreamParser
} // namespace Orvik
