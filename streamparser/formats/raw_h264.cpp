/*
 * Cuts a byte stream of H.264 NAL units into frames. ParseData and ParseEnd both run scan, which
 * finds the start codes and passes a unit to completeNal once the next code, or on a flush the
 * input's end, closes it. There the unit's type and slice header decide whether the frame before
 * it is finished; deliver then has ParseHeader fill a record and hands it to OnFrame. A pass
 * without flush saves the bytes from the open frame's start code on, so the next pass scans that
 * frame again.
 */
#include "streamparser/formats/raw_h264.h"

#include <cstring>

#include "streamparser/core/ResultCode.h"

namespace Orvik {
namespace StreamParser {

namespace {

// What a header parse sees of a unit at most.
enum { headerBytes = 256 };

// A field picture whose second field never came.
const int32_t loneFieldStatus = 11;

} // namespace

namespace Detail {

void TakeRemainForFlush(CLogicData* input)
{
    // Static, so that the address stays valid after the return.
    static uint8_t nothing = 0;
    input->SetInputData(&nothing, 0);
}

// Looks for the 01 byte one segment at a time, then checks the two bytes before it by position, so
// a code split between two segments is found too. For 00 00 00 01 at position 0 the answer is 3.
int FindStartCodeOne(CLogicData* input, int from, int minZero)
{
    int p = from;
    for (;;) {
        int length = 0;
        const uint8_t* segment = input->GetSegment(p, &length);
        if (segment == nullptr) {
            return -1;
        }
        const void* hit = memchr(segment, 1, static_cast<size_t>(length));
        if (hit == nullptr) {
            p += length;
            continue;
        }
        int one = p + static_cast<int>(static_cast<const uint8_t*>(hit) - segment);
        if (one - 2 >= minZero && input->GetByte(one - 1) == 0 && input->GetByte(one - 2) == 0) {
            return one;
        }
        p = one + 1;
    }
}

} // namespace Detail

uint8_t CRawH264Stream::NextAfterOne(CLogicData* input, int position)
{
    const int size = input != nullptr ? input->GetSize() : 0;
    uint8_t last = 0;
    for (int p = position < 0 ? 0 : position; p < size; ++p) {
        last = input->GetByte(p);
        // A 01 that is the last byte has nothing behind it: the loop ends and the 1 itself is
        // returned.
        if (last == 1 && p + 1 < size) {
            return input->GetByte(p + 1);
        }
    }
    return last;
}

void CRawH264Stream::resetPicture()
{
    m_pictureCount = 0;
    m_fieldBits = 0;
    m_subType = -1;
}

bool CRawH264Stream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    frame->frame = input->GetData(start, frame->frame_length);
    if (frame->frame == nullptr) {
        return false;
    }
    frame->frame_type = SP_FRAME_VIDEO;
    frame->stream_type = GetStreamType();
    frame->encode_type = encodeType();
    frame->deinterlace = 2;
    frame->body = frame->frame;
    frame->body_length = frame->frame_length;
    frame->sequence = ++m_frameCount;
    // Still the type of the slice that opened this frame, because completeNal delivers before it
    // stores the next one's; -1 when the frame holds no slice.
    frame->frame_sub_type = m_subType;
    frame->width = m_sequence.width;
    frame->height = m_sequence.height;
    frame->frame_rate = m_sequence.frame_rate;
    return true;
}

void CRawH264Stream::deliver(CLogicData* input, int start, int end, int32_t status)
{
    SP_FRAME_INFO frame;
    memset(&frame, 0, sizeof(frame));
    frame.frame_length = end - start;
    frame.parse_status = status;
    if (frame.frame_length > 0 && ParseHeader(input, start, &frame)) {
        input->SetFramePos(start, start);
        OnFrame(&frame);
    }
}

void CRawH264Stream::completeNal(CLogicData* input, int nal, int end, int* frameStart)
{
    // The third byte is 01 in a 3-byte code and 00 in a 4-byte one.
    int header = nal + (input->GetByte(nal + 2) == 1 ? 3 : 4);
    if (header >= end) {
        return;
    }
    int type = nalType(input->GetByte(header));
    int length = end - nal;
    const uint8_t* unit = input->GetData(nal, length < headerBytes ? length : headerBytes);
    if (unit == nullptr) {
        return;
    }
    int unitLength = length < headerBytes ? length : headerBytes;
    if (isSlice(type)) {
        ES_SLICE_INFO slice;
        memset(&slice, 0, sizeof(slice));
        parseSlice(unit, unitLength, &slice);
        // A slice that does not begin at macroblock 0 continues the current picture and cuts
        // nothing.
        if (slice.first_mb != 0) {
            return;
        }
        if (m_pictureCount == 0) {
            // The value 3 means the picture is complete, so this slice opens the next frame.
            m_pictureCount = 1;
        } else if (m_fieldBits == 3) {
            deliver(input, *frameStart, nal, SP_STATUS_OK);
            *frameStart = nal;
            m_pictureCount = 1;
        } else if (m_fieldBits == slice.picture_structure || m_fieldBits == 2) {
            // Example: a picture with structure 1 followed by another with 1 has no partner, so it
            // goes out alone with status 11.
            deliver(input, *frameStart, nal, loneFieldStatus);
            *frameStart = nal;
            m_pictureCount = 1;
        } else {
            ++m_pictureCount;
            // A 1 followed by a 2 gives 3: both fields stay in one frame, and the next first slice
            // cuts it.
            m_fieldBits |= slice.picture_structure;
            return;
        }
        m_fieldBits = slice.picture_structure;
        m_subType = slice.sub_type;
        return;
    }
    // A unit that is no slice ends a frame that has a picture and begins the next one. Delivery
    // comes before the SPS is parsed, so the finished frame still carries the old width and
    // height.
    if (m_pictureCount > 0) {
        deliver(input, *frameStart, nal, SP_STATUS_OK);
        *frameStart = nal;
    }
    resetPicture();
    if (type == 7) {
        ES_SEQ_INFO sequence;
        if (parseSps(unit, unitLength, &sequence) == 0) {
            m_sequence = sequence;
        }
    }
}

int32_t CRawH264Stream::scan(CLogicData* input, IFrameCallBack* callback, bool flush)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    OnBegin();
    // The open frame's bytes are scanned again from its start code, so counts left from the last
    // pass would cut it too early.
    m_pictureCount = 0;
    m_fieldBits = 0;
    const int n = input->GetSize();
    int frameStart = -1;
    int nal = -1;
    // The scan finds start codes at their 01 byte; the zeros of the next one
    // lie after it.
    int lastOne = -1;
    for (int one = Detail::FindStartCodeOne(input, 0, 0); one >= 0;
         one = Detail::FindStartCodeOne(input, one + 1, one + 1)) {
        // For 00 00 01 at position 0, one is 2 and one - 3 is -1, not above lastOne, so nothing is
        // read before the input.
        bool four = one - 3 > lastOne && input->GetByte(one - 3) == 0;
        lastOne = one;
        int code = four ? one - 3 : one - 2;
        if (frameStart >= 0) {
            completeNal(input, nal, code, &frameStart);
        } else {
            frameStart = code;
        }
        nal = code;
    }
    if (flush && frameStart >= 0) {
        // The last unit may itself begin a new frame: completeNal then hands on the frame before
        // it and moves frameStart, and deliver sends what is left.
        completeNal(input, nal, n, &frameStart);
        deliver(input, frameStart, n, SP_STATUS_OK);
        resetPicture();
        OnEnd();
        return SP_OK;
    }
    OnEnd();
    if (flush) {
        return SP_OK;
    }
    // Without a start code the last three bytes may still begin one.
    return input->SaveRemain(frameStart >= 0 ? frameStart : (n > 3 ? n - 3 : 0));
}

int32_t CRawH264Stream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    return scan(input, callback, false);
}

int32_t CRawH264Stream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    Detail::TakeRemainForFlush(input);
    return scan(input, callback, true);
}

} // namespace StreamParser
} // namespace Orvik
