// The "VXPT" sub-format of the maker's old frame format (type 3): MPEG-4
// video frames behind an 8-byte "VXPT" header with a little-endian payload
// length, sound behind 8-byte 00 00 01 F0 headers. Driven by one thread at
// a time, its owner's.
#pragma once

#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/MPEG4ESParser.h"

namespace Orvik {
namespace StreamParser {

class CVXPTStream : public CStreamParseBase, public CFrameHelper {
public:
    int32_t GetStreamType() override { return 3; }
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;

private:
    bool parseVideo(CLogicData* input, int start, SP_FRAME_INFO* frame);
    void describe(const uint8_t* payload, int length, SP_FRAME_INFO* frame);

    CMPEG4ESParser m_parser;
};

} // namespace StreamParser
} // namespace Orvik
