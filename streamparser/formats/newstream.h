// A sub-format of the maker's old frame format (type 4): MPEG-4 or H.264
// frames behind the start codes 00 00 01 FA to FD, sound behind 00 00 01
// F0 and data behind 00 00 01 F1. The variant (4, 192 or 193) says which
// codes carry I frames and how long the headers are. Driven by one thread
// at a time, its owner's.
#pragma once

#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

class CNewStream : public CStreamParseBase, public CFrameHelper {
public:
    explicit CNewStream(int variant = 4);

    int32_t GetStreamType() override { return 4; }
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;
    void OnFrame(SP_FRAME_INFO* frame) override;

private:
    bool parseIFrame(CLogicData* input, int start, SP_FRAME_INFO* frame);
    bool parsePFrame(CLogicData* input, int start, SP_FRAME_INFO* frame);
    bool parseData(CLogicData* input, int start, SP_FRAME_INFO* frame);
    void copyKeyDate(SP_FRAME_INFO* frame) const;

    int m_variant;
};

} // namespace StreamParser
} // namespace Orvik
