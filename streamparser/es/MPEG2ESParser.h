// MPEG-2 video: size and frame rate from the sequence header and its
// extension (kept for the frames that carry none), picture kind and
// structure from the picture coding extension.
#pragma once

#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

class CMPEG2ESParser : public CESParser {
public:
    // 0 at the first slice; -1 out of data, -2 bad aspect ratio, -3 bad
    // frame rate code, -4 an extension out of place.
    int ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame) override;
    int GetFrameSubType(const uint8_t* data, int32_t length) override;
    int GetEncodeType() override { return SP_VIDEO_MPEG2; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsPictureStart(const uint8_t*, int32_t) override { return true; }

private:
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_frameRate = 0;
};

} // namespace StreamParser
} // namespace Orvik
