/*
 * Cuts video frames by the chunk size in their header, fills them through the shared codec
 * detection and key-frame cache, and lets CheckBody demand a sync word behind them.
 */
#include "streamparser/formats/lvff.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { headerBytes = 16 };

} // namespace

bool CLvffStream::IsFrameStart(uint32_t window)
{
    return window == 0x30306463;
}

bool CLvffStream::IsSyncWord(uint32_t window)
{
    return window == 0x30306463;
}

bool CLvffStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (input->GetSize() - start < headerBytes) {
        return false;
    }
    // The chunk size counts the 8 header bytes behind it.
    const int32_t chunk = static_cast<int32_t>(le32(input, start + 4));
    // A chunk of 100 gives a frame of 108 bytes with 92 of body; one below 8 leaves a negative
    // body, which takeFrame marks as damaged.
    if (!takeFrame(input, start, int64_t(chunk) + 8, headerBytes, frame)) {
        return false;
    }
    if (frame->parse_status != SP_STATUS_OK) {
        return true;
    }
    fillVideo(frame);
    frame->timestamp = static_cast<int32_t>(le32(input, start + 8));
    // Must precede applyCache: a key frame stores this rate there, and other frames get the stored
    // one.
    frame->frame_rate = le16(input, start + 14);
    applyCache(frame);
    frame->sequence = m_videoFrames++;
    return true;
}

void CLvffStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    checkNextSync(input, start, frame);
}

} // namespace StreamParser
} // namespace Orvik
