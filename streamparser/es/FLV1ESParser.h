// Sorenson H.263 as FLV video tags carry it: size and picture type from
// the picture header.
#pragma once

#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

class CFLV1ESParser : public CESParser {
public:
    // Answers -1 in every case; the record is filled all the same.
    int ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame) override;
    int GetFrameSubType(const uint8_t*, int32_t) override { return m_pictureType; }
    int GetEncodeType() override { return SP_VIDEO_SORENSON; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsPictureStart(const uint8_t*, int32_t) override { return true; }

private:
    int32_t m_pictureType = -1;
};

} // namespace StreamParser
} // namespace Orvik
