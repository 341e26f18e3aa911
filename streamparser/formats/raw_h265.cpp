/*
 * Cuts a byte stream of H.265 NAL units into frames. Unlike the H.264 scan, it judges a unit as
 * soon as its first three bytes are in and does not wait for its end. ParseData and ParseEnd share
 * scan; deliver has ParseHeader fill the record and passes it to OnFrame. Without a flush the
 * bytes from the open frame's start are saved and scanned again in the next pass, so whether a
 * picture was seen is a local of scan.
 */
#include "streamparser/formats/raw_h265.h"

#include <cstring>

#include "streamparser/core/ResultCode.h"
#include "streamparser/formats/raw_h264.h"

namespace Orvik {
namespace StreamParser {

bool CRawH265Stream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    frame->frame = input->GetData(start, frame->frame_length);
    if (frame->frame == nullptr) {
        return false;
    }
    frame->frame_type = SP_FRAME_VIDEO;
    frame->stream_type = SP_STREAM_RAW_H265;
    frame->encode_type = SP_VIDEO_H265;
    frame->deinterlace = 2;
    frame->body = frame->frame;
    frame->body_length = frame->frame_length;
    frame->sequence = ++m_frameCount;
    m_parser.ParseFrameInfo(frame->frame, frame->frame_length, frame);
    m_helper.FillKeyFrameInfo(frame);
    return true;
}

void CRawH265Stream::deliver(CLogicData* input, int start, int end)
{
    SP_FRAME_INFO frame;
    memset(&frame, 0, sizeof(frame));
    frame.frame_length = end - start;
    if (frame.frame_length > 0 && ParseHeader(input, start, &frame)) {
        input->SetFramePos(start, start);
        OnFrame(&frame);
    }
}

int32_t CRawH265Stream::scan(CLogicData* input, IFrameCallBack* callback, bool flush)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    OnBegin();
    const int n = input->GetSize();
    int frameStart = -1;
    bool picture = false;
    int minZero = 0;
    for (int one = Detail::FindStartCodeOne(input, 0, 0); one >= 0;
         one = Detail::FindStartCodeOne(input, one + 1, minZero)) {
        // A 4-byte code is seen at its 01 byte, a 3-byte one at the header
        // byte after it; both begin three bytes before that.
        const bool four = one - 3 >= minZero && input->GetByte(one - 3) == 0;
        const int code = four ? one - 3 : one - 2;
        const int header = one + 1;
        // After a 3-byte code the header byte may not serve as a zero of the next code: in 00 00
        // 01 00 00 01 from position 0, minZero is 4, and the 01 at 5 is refused because its first
        // zero lies at 3.
        minZero = four ? one + 1 : one + 2;
        if (frameStart < 0) {
            frameStart = code;
        }
        // The unit's kind is not known yet: it is cut in the next pass.
        if (header + 2 >= n) {
            break;
        }
        // The type is the six bits below the top one: a header byte of 0x40 gives 32, a parameter
        // set.
        int type = (input->GetByte(header) >> 1) & 0x3F;
        if (IsH265SliceType(type)) {
            // The top bit of the byte after the 2-byte unit header marks a picture's first slice
            // segment; the other segments stay in the frame.
            if (picture && (input->GetByte(header + 2) & 0x80) != 0) {
                deliver(input, frameStart, code);
                frameStart = code;
            }
            picture = true;
        } else if (type >= 32 && type <= 34 && picture) {
            deliver(input, frameStart, code);
            frameStart = code;
            // Cleared so that a run of parameter sets cuts only once: 32 cuts, and the 33 and 34
            // after it join the new frame.
            picture = false;
        }
    }
    if (flush) {
        if (frameStart >= 0) {
            deliver(input, frameStart, n);
        }
        OnEnd();
        return SP_OK;
    }
    OnEnd();
    return input->SaveRemain(frameStart >= 0 ? frameStart : (n > 3 ? n - 3 : 0));
}

int32_t CRawH265Stream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    return scan(input, callback, false);
}

int32_t CRawH265Stream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    Detail::TakeRemainForFlush(input);
    return scan(input, callback, true);
}

} // namespace StreamParser
} // namespace Orvik
