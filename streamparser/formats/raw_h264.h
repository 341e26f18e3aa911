// Bare H.264 byte streams: NAL units behind 00 00 01 or
// 00 00 00 01, cut into access units by their types and slice headers; two
// field pictures make one frame. The frame in progress is kept as bytes and
// cut again from its first start code in the next pass; ParseEnd hands it
// on as the last frame. Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/H264ESParser.h"

namespace Orvik {
namespace StreamParser {

class CRawH264Stream : public CStreamParseBase {
public:
    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_RAW_H264; }
    // Flushes though nothing follows the end: without it the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

    bool IsFrameStart(uint32_t window) override { return window == 1; }
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t window) override { return window == 1; }

    // The byte that follows the first 01 byte at or after position; the last
    // byte read when none does (0 when none is read).
    static uint8_t NextAfterOne(CLogicData* input, int position);

protected:
    virtual int nalType(uint8_t header) const { return header & 0x1F; }
    virtual bool isSlice(int type) const { return type == 1 || type == 5; }
    virtual int encodeType() const { return SP_VIDEO_H264_ES; }
    virtual int parseSps(const uint8_t* data, int32_t length, ES_SEQ_INFO* info)
    {
        return m_h264.ParseSps(data, length, info);
    }
    virtual int parseSlice(const uint8_t* data, int32_t length, ES_SLICE_INFO* info)
    {
        return m_h264.ParseSliceHeader(data, length, info);
    }

private:
    int32_t scan(CLogicData* input, IFrameCallBack* callback, bool flush);
    // The unit from nal to end is complete; may hand on the frame before it.
    void completeNal(CLogicData* input, int nal, int end, int* frameStart);
    void deliver(CLogicData* input, int start, int end, int32_t status);
    void resetPicture();

    CH264ESParser m_h264;
    int32_t m_frameCount = 0;
    int32_t m_pictureCount = 0;
    int32_t m_fieldBits = 0;
    int32_t m_subType = -1;
    ES_SEQ_INFO m_sequence = {};
};

namespace Detail {

// Moves the bytes kept from the last pass into the sequence, so that an
// end-of-stream flush can cut them; nothing is kept after it.
void TakeRemainForFlush(CLogicData* input);

// The position of the next 01 byte at or after from that two 00 bytes
// precede, both at minZero or later; -1 when there is none.
int FindStartCodeOne(CLogicData* input, int from, int minZero);

} // namespace Detail

// Files of the format are its stream written to disk.
using CRawH264File = CBlockFile<CRawH264Stream>;

} // namespace StreamParser
} // namespace Orvik
