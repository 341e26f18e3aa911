// Bare H.265 byte streams: a frame runs from a picture's first NAL unit to
// the next picture's first slice segment or parameter set, so SEI and
// delimiter units before a picture's first slice stay with the frame before
// it. ParseEnd hands the rest on as the last frame. Driven by one thread at
// a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/H265ESParser.h"

namespace Orvik {
namespace StreamParser {

class CRawH265Stream : public CStreamParseBase {
public:
    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_RAW_H265; }
    // Flushes though nothing follows the end: without it the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

    bool IsFrameStart(uint32_t window) override { return window == 1 || (window >> 8) == 1; }
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t window) override { return (window & 0xFFFFFF) == 1; }

private:
    int32_t scan(CLogicData* input, IFrameCallBack* callback, bool flush);
    void deliver(CLogicData* input, int start, int end);

    CH265ESParser m_parser;
    CFrameHelper m_helper;
    int32_t m_frameCount = 0;
};

// Files of the format are its stream written to disk.
using CRawH265File = CBlockFile<CRawH265Stream>;

} // namespace StreamParser
} // namespace Orvik
