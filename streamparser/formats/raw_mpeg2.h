// Bare MPEG-2 video: a frame runs from a sequence, GOP or picture start
// code over one picture up to the next such start code. ParseEnd hands the
// rest on as the last frame. Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/MPEG2ESParser.h"

namespace Orvik {
namespace StreamParser {

class CRawMPEG2Stream : public CStreamParseBase, public CFrameHelper {
public:
    int32_t GetStreamType() override { return SP_STREAM_RAW_MPEG2; }
    // Flushes though nothing follows the end: without it the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

    bool IsFrameStart(uint32_t window) override { return window == 0x100 || window == 0x1B3 || window == 0x1B8; }
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t window) override { return IsFrameStart(window); }

private:
    CMPEG2ESParser m_parser;
    int32_t m_frameCount = 0;
    // Within ParseEnd: the input's end ends the last frame.
    bool m_flushing = false;
};

// Files of the format are its stream written to disk.
using CRawMPEG2File = CBlockFile<CRawMPEG2Stream>;

} // namespace StreamParser
} // namespace Orvik
