// PU8000 streams (type 138): 24-byte headers starting 01 00 00 00; a damaged header skips exactly its first 8 bytes.
// Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CPu8000Stream : public COtherMakerStream {
public:
    int32_t GetStreamType() override { return SP_STREAM_PU8000; }
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;
    bool Resync(CLogicData*, int, SP_FRAME_INFO*) override { return true; }
};

// Files of the format are its stream written to disk.
using CPu8000File = CBlockFile<CPu8000Stream>;

} // namespace StreamParser
} // namespace Orvik
