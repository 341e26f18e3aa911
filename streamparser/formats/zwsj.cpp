/*
 * Finds frames that carry no usable length by searching for the header that follows. ParseHeader
 * does that search and fills the record, so a frame is complete only once its successor's first
 * four bytes are buffered.
 */
#include "streamparser/formats/zwsj.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { headerBytes = 8 };

} // namespace

// Compares the three letters only; the fourth byte may hold any value.
bool CZwsjStream::IsFrameStart(uint32_t window)
{
    return (window >> 8) == 0x4A5653;
}

bool CZwsjStream::IsSyncWord(uint32_t window)
{
    return IsFrameStart(window);
}

bool CZwsjStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int size = input->GetSize();
    uint32_t window = 0xFFFFFFFF;
    for (int p = start + headerBytes; p < size; ++p) {
        window = window << 8 | input->GetByte(p);
        // Holds the tests back until the window contains four bytes from behind the header.
        if (p < start + headerBytes + 3) {
            continue;
        }
        if (window == 0x534B4950) {
            frame->stream_type = SP_STREAM_ZWSJ;
            frame->frame_length = 4;
            frame->parse_status = SP_STATUS_NO_HEADER;
            return true;
        }
        if (IsSyncWord(window)) {
            // The length runs from this header to the next: with start 0 and the next header at
            // 1000, p is 1003 and the length 1000.
            if (!takeFrame(input, start, p - 3 - start, headerBytes, frame)) {
                return false;
            }
            fillVideo(frame);
            applyCache(frame);
            frame->sequence = m_videoFrames++;
            return true;
        }
    }
    // No frame runs past the bound.
    if (size - start > maxFrameBytes) {
        frame->stream_type = SP_STREAM_ZWSJ;
        frame->frame_length = 4;
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    return false;
}

// Nothing is left to check, as ParseHeader has already seen the next header.
void CZwsjStream::CheckBody(CLogicData*, int, SP_FRAME_INFO*)
{
}

} // namespace StreamParser
} // namespace Orvik
