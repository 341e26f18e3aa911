// MPEG-4 Visual: size and frame rate from the video object layer header,
// picture kind from the VOP header.
#pragma once

#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

class CMPEG4ESParser : public CESParser {
public:
    // 0 for a parsed rectangular video object layer, -1 otherwise.
    int ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame) override;
    int GetFrameSubType(const uint8_t* data, int32_t length) override;
    int GetEncodeType() override { return SP_VIDEO_MPEG4; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsPictureStart(const uint8_t* data, int32_t length) override;
};

} // namespace StreamParser
} // namespace Orvik
