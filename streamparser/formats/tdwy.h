// Tdwy streams (type 132): video frames, 324-byte audio blocks and 48-byte information blocks by their start words.
// Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CTdwyStream : public COtherMakerStream {
public:
    int32_t GetStreamType() override { return SP_STREAM_TDWY; }
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;

private:
    uint32_t m_lastStart = 0;
};

// Files of the format are its stream written to disk.
using CTdwyFile = CBlockFile<CTdwyStream>;

} // namespace StreamParser
} // namespace Orvik
