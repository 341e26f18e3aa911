/*
 * Recognises frames by their start words and reads the header's little-endian fields into a
 * picture record. ParseHeader lets takeFrame claim the bytes first and fills in the details only
 * when the status is SP_STATUS_OK.
 */
#include "streamparser/formats/huanghe.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { headerBytes = 44 };

} // namespace

bool CHuangHeStream::IsFrameStart(uint32_t window)
{
    return window == 0x0000010B || window == 0x0000010E;
}

bool CHuangHeStream::IsSyncWord(uint32_t window)
{
    return IsFrameStart(window);
}

bool CHuangHeStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (input->GetSize() - start < headerBytes) {
        return false;
    }
    // N counts from byte 12; fewer than 32 leaves no body.
    const int32_t n = static_cast<int32_t>(le32(input, start + 4));
    // An n of 1000 takes 1012 bytes, 968 of them body; 64 bits keep the sum from overflowing.
    if (!takeFrame(input, start, int64_t(n) + 12, headerBytes, frame)) {
        return false;
    }
    // Such a frame is still reported, but without details and without using up a sequence number.
    if (frame->parse_status != SP_STATUS_OK) {
        return true;
    }
    fillVideo(frame);
    frame->width = le16(input, start + 22);
    frame->height = le16(input, start + 24);
    frame->frame_rate = le16(input, start + 28);
    frame->timestamp = static_cast<int32_t>(le32(input, start + 36));
    frame->sequence = ++m_frames;
    m_helper.FillKeyFrameInfo(frame);
    return true;
}

void CHuangHeStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    checkNextSync(input, start, frame);
}

} // namespace StreamParser
} // namespace Orvik
