// LangChi streams (type 131): frames starting 00 00 01 B3 with an 88-byte header area; the body is the frame's last L bytes.
// Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CLangChiStream : public COtherMakerStream {
public:
    int32_t GetStreamType() override { return SP_STREAM_LANGCHI; }
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;

};

// Files of the format are its stream written to disk.
using CLangChiFile = CBlockFile<CLangChiStream>;

} // namespace StreamParser
} // namespace Orvik
