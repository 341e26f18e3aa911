/*
 * Cuts video frames by the body length in their header: ParseHeader works out frame size and body
 * offset, takeFrame sets the pointers, and CheckBody then wants a sync word behind the frame.
 */
#include "streamparser/formats/langchi.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { headerArea = 88, headerBytes = 28, launchExtra = 60 };

} // namespace

bool CLangChiStream::IsFrameStart(uint32_t window)
{
    return window == 0x000001B3;
}

bool CLangChiStream::IsSyncWord(uint32_t window)
{
    return window == 0x000001B3;
}

bool CLangChiStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (input->GetSize() - start < headerArea) {
        return false;
    }
    const int64_t body = le32(input, start + 20);
    // Summed in 64 bits, so no announced body can wrap it. A body of 1000 gives a frame of 1028
    // with the body at 28, or of 1088 with the body at 88 when the text is present.
    const int64_t length = body + headerBytes + (bytesAre(input, start + 28, "LAUNCHDIGITAL") ? launchExtra : 0);
    const int bodyOffset = body <= maxFrameBytes ? static_cast<int>(length - body) : 0;
    if (!takeFrame(input, start, length, bodyOffset, frame)) {
        return false;
    }
    if (frame->parse_status != SP_STATUS_OK) {
        return true;
    }
    if (bytesAre(input, start + 48, "H264")) {
        useH264();
    }
    fillVideo(frame);
    frame->timestamp = static_cast<int32_t>(le32(input, start + 4));
    // Written after fillVideo, so the header's size wins over the parser's, and before applyCache,
    // which stores it for a key frame and replaces it in others.
    frame->width = static_cast<int16_t>(le16(input, start + 56));
    frame->height = static_cast<int16_t>(le16(input, start + 58));
    applyCache(frame);
    frame->sequence = static_cast<int16_t>(le16(input, start + 16));
    return true;
}

void CLangChiStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    checkNextSync(input, start, frame);
}

} // namespace StreamParser
} // namespace Orvik
