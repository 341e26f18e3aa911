// Sanli recorder streams (type 143): 32-byte headers starting 00 0D 53 54.
// Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CSanliStream : public COtherMakerStream {
public:
    int32_t GetStreamType() override { return SP_STREAM_SANLI; }
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;

};

// Files of the format are its stream written to disk.
using CSanliFile = CBlockFile<CSanliStream>;

} // namespace StreamParser
} // namespace Orvik
