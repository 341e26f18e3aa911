// H.264: the frame parse goes through the nalscan parser library; the SPS
// and slice-header parses are our own and keep the two SPS fields that
// slice headers need.
#pragma once

#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

class CH264ESParser : public CESParser {
public:
    ~CH264ESParser() override;

    int ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame) override;
    int GetFrameSubType(const uint8_t* data, int32_t length) override;
    int GetEncodeType() override { return SP_VIDEO_H264_ES; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsPictureStart(const uint8_t* data, int32_t length) override;
    virtual int ParseNothing(const uint8_t* data, int32_t length, ES_SEQ_INFO* info);
    // data from the SPS start code on. The size is cropped to the
    // conformance window. -1 when the data holds no SPS or ends before the
    // picture size.
    virtual int ParseSps(const uint8_t* data, int32_t length, ES_SEQ_INFO* info);
    // data from the slice's start code on; needs the SPS seen last.
    virtual int ParseSliceHeader(const uint8_t* data, int32_t length, ES_SLICE_INFO* info);
    // Of the last slice in the data: 1 top field, 2 bottom, 3 frame; 0 none.
    virtual int GetPictureStructure(const uint8_t* data, int32_t length);

private:
    int32_t m_handle = 0;
    int32_t m_log2MaxFrameNumMinus4 = 0;
    int32_t m_frameMbsOnly = 0;
};

// slice_type to frame_sub_type: 0 or 5 P, 1 or 6 B, 2 or 7 I, else -1.
int H264SliceSubType(uint32_t sliceType);

} // namespace StreamParser
} // namespace Orvik
