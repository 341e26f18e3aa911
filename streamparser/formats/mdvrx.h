// Mdvrx streams (type 137): frames "00dc" (key, 168-byte header) and "01dc" (64-byte header) run to the next start word.
// Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CMdvrxStream : public COtherMakerStream {
public:
    int32_t GetStreamType() override { return SP_STREAM_MDVRX; }
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;

private:
    uint32_t m_lastStart = 0;
};

// Files of the format are its stream written to disk.
using CMdvrxFile = CBlockFile<CMdvrxStream>;

} // namespace StreamParser
} // namespace Orvik
