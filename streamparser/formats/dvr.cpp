/*
 * Frames recorder data by a fixed 16-byte header with a little-endian body length, leaving search,
 * caching and field filling to the base class.
 */
#include "streamparser/formats/dvr.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { headerBytes = 16 };

} // namespace

bool CDvrStream::IsFrameStart(uint32_t window)
{
    return window == 0x10000902 || window == 0x90000902;
}

bool CDvrStream::IsSyncWord(uint32_t window)
{
    // The two extra words bound a frame without starting one.
    return IsFrameStart(window) || window == 0x11000902 || window == 0x11100902;
}

bool CDvrStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (input->GetSize() - start < headerBytes) {
        return false;
    }
    // Added in 64 bits, as a length near 4 GiB would wrap.
    if (!takeFrame(input, start, int64_t(le32(input, start + 4)) + headerBytes, headerBytes, frame)) {
        return false;
    }
    fillVideo(frame);
    applyCache(frame);
    frame->sequence = m_videoFrames++;
    return true;
}

void CDvrStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    checkNextSync(input, start, frame);
}

void CDvrStream::SetFrameLength(int start, uint32_t window, int position, SP_FRAME_INFO* frame)
{
    CStreamParseBase::SetFrameLength(start, window, position, frame);
    // Never negative: a frame cut to 10 bytes has an empty body.
    frame->body_length = frame->frame_length > headerBytes ? frame->frame_length - headerBytes : 0;
}

} // namespace StreamParser
} // namespace Orvik
