/*
 * Finds frames by a four-byte mark and sizes them from the 32-byte header it opens, with the base
 * class helpers taking the data and filling in the video fields.
 */
#include "streamparser/formats/sanli.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { headerBytes = 32 };

} // namespace

bool CSanliStream::IsFrameStart(uint32_t window)
{
    return window == 0x000D5354;
}

bool CSanliStream::IsSyncWord(uint32_t window)
{
    return window == 0x000D5354;
}

bool CSanliStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (input->GetSize() - start < headerBytes) {
        return false;
    }
    frame->stream_type = SP_STREAM_SANLI;
    // Without a 1 here only the four mark bytes are reported, flagged as having no header.
    if (input->GetByte(start + 15) != 1) {
        frame->frame_length = 4;
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    // The stored length leaves out the header: 1000 gives 1032, summed in 64 bits so it cannot
    // wrap.
    if (!takeFrame(input, start, int64_t(le32(input, start + 4)) + headerBytes, headerBytes, frame)) {
        return false;
    }
    fillVideo(frame);
    applyCache(frame);
    frame->sequence = m_videoFrames++;
    return true;
}

void CSanliStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    checkNextSync(input, start, frame);
}

} // namespace StreamParser
} // namespace Orvik
