// HuangHe streams (type 130): 44-byte headers starting 00 00 01 0B or 0E; sequence numbers from the frame helper.
// Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/FrameHelper.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CHuangHeStream : public COtherMakerStream {
public:
    int32_t GetStreamType() override { return SP_STREAM_HUANGHE; }
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;

private:
    int32_t m_frames = 0;
    CFrameHelper m_helper;
};

// Files of the format are its stream written to disk.
using CHuangHeFile = CBlockFile<CHuangHeStream>;

} // namespace StreamParser
} // namespace Orvik
