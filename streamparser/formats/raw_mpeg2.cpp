/*
 * Finds one MPEG-2 frame at a time by sliding a 4-byte window from the frame start to the first
 * sequence, GOP or picture code after a picture. ParseHeader returns false while that end is not
 * in view, unless ParseEnd has set m_flushing, which lets the input's end close the frame.
 */
#include "streamparser/formats/raw_mpeg2.h"

#include "streamparser/core/ResultCode.h"
#include "streamparser/formats/raw_h264.h"

namespace Orvik {
namespace StreamParser {

namespace {

// Bytes from the frame start a frame waits for.
enum { minimumBytes = 100 };

} // namespace

bool CRawMPEG2Stream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int size = input->GetSize();
    if (size - start < minimumBytes && !m_flushing) {
        return false;
    }
    uint32_t window = 0xFFFFFFFF;
    bool picture = false;
    int end = -1;
    for (int p = start; p < size; ++p) {
        window = window << 8 | input->GetByte(p);
        // Until four bytes are in, the window still holds filler from its start value.
        if (p < start + 3) {
            continue;
        }
        // Tested before picture is set, so the frame's own picture code cannot end it. With that
        // code at 12 and the next at 5000, the match comes at p = 5003 and end is 5000.
        if (picture && IsSyncWord(window)) {
            end = p - 3;
            break;
        }
        if (window == 0x100) {
            picture = true;
        }
    }
    if (end < 0) {
        if (!m_flushing) {
            return false;
        }
        end = size;
    }
    frame->frame_type = SP_FRAME_VIDEO;
    frame->frame_sub_type = SP_VIDEO_I;
    frame->encode_type = SP_VIDEO_MPEG2;
    frame->stream_type = SP_STREAM_RAW_MPEG2;
    frame->deinterlace = 2;
    frame->sequence = ++m_frameCount;
    frame->frame_length = end - start;
    frame->body_length = frame->frame_length;
    frame->frame = input->GetData(start, frame->frame_length);
    frame->body = frame->frame;
    if (frame->frame == nullptr) {
        return false;
    }
    // A frame the parser rejects is still handed on, marked by its status.
    if (m_parser.ParseFrameInfo(frame->frame, frame->frame_length, frame) != 0) {
        frame->parse_status = SP_STATUS_ES_REJECTED;
    }
    FillKeyFrameInfo(frame);
    return true;
}

int32_t CRawMPEG2Stream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    Detail::TakeRemainForFlush(input);
    m_flushing = true;
    ParseData(input, callback);
    // Cleared again so that a later ParseData waits for the next start code.
    m_flushing = false;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
