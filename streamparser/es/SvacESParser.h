// SVAC: NAL units as in H.264 with the type in bits 5 to 2 of the header
// byte; size and rate from the SPS, picture kind from the slices.
#pragma once

#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

class CSvacESParser : public CESParser {
public:
    int ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame) override;
    int GetFrameSubType(const uint8_t* data, int32_t length) override;
    int GetEncodeType() override { return SP_VIDEO_SVAC; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsPictureStart(const uint8_t* data, int32_t length) override;
    // data from the SPS start code on; -1 when it holds none.
    virtual int ParseSps(const uint8_t* data, int32_t length, ES_SEQ_INFO* info);
    // data from the slice's start code on.
    virtual int ParseSliceHeader(const uint8_t* data, int32_t length, ES_SLICE_INFO* info);

private:
    int32_t m_frameCoding = 0;
};

// The SVAC NAL unit type of a header byte.
inline int SvacNalType(uint8_t header)
{
    return (header >> 2) & 0x0F;
}

} // namespace StreamParser
} // namespace Orvik
