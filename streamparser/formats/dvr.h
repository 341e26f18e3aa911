// DVR recorder streams (type 139): 16-byte headers starting 10 00 09 02 or 90 00 09 02.
// Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CDvrStream : public COtherMakerStream {
public:
    int32_t GetStreamType() override { return SP_STREAM_DVR; }
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;
    void SetFrameLength(int start, uint32_t window, int position, SP_FRAME_INFO* frame) override;
};

// Files of the format are its stream written to disk.
using CDvrFile = CBlockFile<CDvrStream>;

} // namespace StreamParser
} // namespace Orvik
