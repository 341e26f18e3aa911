// Zwsj streams (type 142): 8-byte "JVS" headers; a frame runs to the next one unless "SKIP" comes first.
// Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CZwsjStream : public COtherMakerStream {
public:
    int32_t GetStreamType() override { return SP_STREAM_ZWSJ; }
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;

};

// Files of the format are its stream written to disk.
using CZwsjFile = CBlockFile<CZwsjStream>;

} // namespace StreamParser
} // namespace Orvik
