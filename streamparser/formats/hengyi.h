// HengYi recorder streams (type 129): an optional 19-byte file header
// starting 00 00 01 C6 (frame rate, audio sample rate), then frames with
// 22-byte headers starting 00 00 01 C7. Driven by one thread at a time, its
// handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CHengYiStream : public COtherMakerStream {
public:
    enum { fileHeaderBytes = 19 };

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_HENGYI; }
    bool IsFrameStart(uint32_t window) override { return window == 0x000001C7; }
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override { return window == 0x000001C7; }

private:
    // False when the search needs more bytes or found nothing.
    bool searchFileHeader(CLogicData* input);

    bool m_settled = false;
    uint8_t m_fileHeader[fileHeaderBytes] = {};
};

// Files of the format are its stream written to disk.
using CHengYiFile = CBlockFile<CHengYiStream>;

} // namespace StreamParser
} // namespace Orvik
