/*
 * Finds the end of each video frame by scanning for the next start word, as no length is read from
 * the header. IsFrameStart notes which word began the frame, and ParseHeader takes header size and
 * frame sub-type from it, so it must run right after that match. A frame is given out only once
 * the word behind it is buffered.
 */
#include "streamparser/formats/mdvrx.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum : uint32_t { key = 0x30306463, other = 0x30316463, sound = 0x30337762 };
enum { keyHeader = 168, otherHeader = 64, searchFrom = 100 };

} // namespace

bool CMdvrxStream::IsFrameStart(uint32_t window)
{
    if (window != key && window != other) {
        return false;
    }
    m_lastStart = window;
    return true;
}

bool CMdvrxStream::IsSyncWord(uint32_t window)
{
    return window == key || window == other || window == sound;
}

bool CMdvrxStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int size = input->GetSize();
    if (size - start < keyHeader) {
        return false;
    }
    uint32_t window = 0xFFFFFFFF;
    int end = -1;
    for (int p = start + searchFrom; p < size; ++p) {
        window = window << 8 | input->GetByte(p);
        // Four bytes must be in the window before it counts. A word at start + 500 matches at p =
        // start + 503, so end is start + 500 and a key frame has 332 bytes of body.
        if (p >= start + searchFrom + 3 && IsSyncWord(window)) {
            end = p - 3;
            break;
        }
    }
    if (end < 0) {
        // No frame runs past the bound.
        if (size - start > maxFrameBytes) {
            frame->stream_type = SP_STREAM_MDVRX;
            frame->frame_length = 4;
            frame->parse_status = SP_STATUS_NO_HEADER;
            return true;
        }
        return false;
    }
    const int header = m_lastStart == key ? keyHeader : otherHeader;
    // A next start word inside the key header leaves no body.
    if (!takeFrame(input, start, end - start, header, frame)) {
        return false;
    }
    if (frame->parse_status != SP_STATUS_OK) {
        return true;
    }
    frame->frame_sub_type = m_lastStart == key ? SP_VIDEO_I : SP_VIDEO_P;
    if (bytesAre(input, start + 4, "H264")) {
        useH264();
    }
    fillVideo(frame);
    applyCache(frame);
    frame->sequence = m_videoFrames++;
    return true;
}

// Nothing to test: ParseHeader ended the frame at a sync word.
void CMdvrxStream::CheckBody(CLogicData*, int, SP_FRAME_INFO*)
{
}

} // namespace StreamParser
} // namespace Orvik
