// Dali recorder streams (type 133): frames starting 55 AA AA 55 with
// big-endian headers, 24 bytes for H.264 or 16 for MPEG-4, as the last
// "DALI264" or "DALIMP4" tag in the stream says (H.264 without one). A tag
// not yet buffered whole is waited for. Driven by one thread at a time, its
// handle's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CDaliStream : public COtherMakerStream {
public:
    int32_t GetStreamType() override { return SP_STREAM_DALI; }
    // The tag's "DALI" is taken as a start too: it is read and stepped
    // over as a record that is not handed on.
    bool IsFrameStart(uint32_t window) override { return window == 0x55AAAA55 || window == 0x44414C49; }
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override { return window == 0x55AAAA55; }
    void OnFrame(SP_FRAME_INFO* frame) override;
    void SetFrameLength(int start, uint32_t window, int position, SP_FRAME_INFO* frame) override;

private:
    int headerBytes() const { return m_mode == 2 ? 24 : 16; }

    int m_mode = 2;
    bool m_tag = false;
};

// Files of the format are its stream written to disk.
using CDaliFile = CBlockFile<CDaliStream>;

} // namespace StreamParser
} // namespace Orvik
