/*
 * Cuts packets with a 24-byte header out of the input and marks them as video or audio.
 * ParseHeader checks the header, has takeFrame claim header and body together, then completes the
 * record by the kind byte at offset 21.
 */
#include "streamparser/formats/pu8000.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { headerBytes = 24, damagedSkip = 8 };

} // namespace

bool CPu8000Stream::IsFrameStart(uint32_t window)
{
    return window == 0x01000000;
}

bool CPu8000Stream::IsSyncWord(uint32_t window)
{
    return window == 0x01000000;
}

bool CPu8000Stream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (input->GetSize() - start < headerBytes) {
        return false;
    }
    frame->stream_type = SP_STREAM_PU8000;
    const int32_t length = static_cast<int32_t>(le32(input, start + 16));
    // The cast makes lengths of 0x80000000 and up negative, so the test for below zero catches
    // them.
    if (le32(input, start + 4) != 1 || length < 0 || length > maxFrameBytes) {
        frame->frame_length = damagedSkip;
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    // A length field of 1000 asks for 1024 bytes, header included.
    if (!takeFrame(input, start, int64_t(length) + headerBytes, headerBytes, frame)) {
        return false;
    }
    const uint8_t kind = input->GetByte(start + 21);
    if (kind == 5 || kind == 23 || kind == 8) {
        fillVideo(frame);
        applyCache(frame);
        frame->sequence = m_videoFrames++;
    } else if (kind == 0) {
        frame->frame_type = SP_FRAME_AUDIO;
    }
    return true;
}

void CPu8000Stream::CheckBody(CLogicData*, int, SP_FRAME_INFO*)
{
}

} // namespace StreamParser
} // namespace Orvik
