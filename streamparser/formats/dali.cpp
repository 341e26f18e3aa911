/*
 * Reads recorder frames whose header has one of two layouts, the choice following tags found in
 * the stream itself. ParseHeader handles tags and frames alike: a tag sets m_mode, which then
 * fixes header size, length field and codec until another tag changes it. It also sets m_tag anew
 * on each call, and CheckBody and OnFrame rely on that to leave tag records alone, so they must
 * run for the record parsed last.
 */
#include "streamparser/formats/dali.h"

#include <new>

#include "streamparser/core/SPFunctions.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"

namespace Orvik {
namespace StreamParser {

namespace {

// The longer of the two headers is waited for in both modes, which keeps the reads up to start +
// 23 within the input.
enum { tagBytes = 7, minimumHeader = 24 };

uint32_t be32(CLogicData* input, int pos)
{
    return static_cast<uint32_t>(input->GetByte(pos)) << 24 | input->GetByte(pos + 1) << 16
        | input->GetByte(pos + 2) << 8 | input->GetByte(pos + 3);
}

} // namespace

bool CDaliStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int buffered = input->GetSize() - start;
    m_tag = be32(input, start) == 0x44414C49;
    if (m_tag) {
        if (buffered < tagBytes) {
            return false;
        }
        if (bytesAre(input, start, "DALI264")) {
            m_mode = 2;
        } else if (bytesAre(input, start, "DALIMP4")) {
            m_mode = 1;
        }
        // A start of "DALI" with another ending is also stepped over as 7 bytes and leaves the
        // mode as it was.
        frame->frame_length = tagBytes;
        return true;
    }
    if (buffered < minimumHeader) {
        return false;
    }
    frame->stream_type = SP_STREAM_DALI;
    const uint8_t kind = input->GetByte(start + 13);
    // Byte 13 must be 1 in H.264 mode and 0 or 1 in MPEG-4 mode. Otherwise only the four start
    // bytes are claimed, without a header.
    if (m_mode == 2 ? kind != 1 : kind > 1) {
        frame->frame_length = 4;
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    // A 32-bit body length at 20, or a 16-bit one at 14: there 01 2C is 300, and with its header
    // the frame takes 316 bytes.
    const int64_t length = m_mode == 2 ? be32(input, start + 20) : input->GetByte(start + 14) << 8 | input->GetByte(start + 15);
    if (!takeFrame(input, start, length + headerBytes(), headerBytes(), frame)) {
        return false;
    }
    if (frame->parse_status != SP_STATUS_OK) {
        return true;
    }
    frame->frame_type = SP_FRAME_VIDEO;
    if (m_parser == nullptr) {
        if (m_mode == 2) {
            m_parser.reset(new (std::nothrow) CH264ESParser);
        } else {
            m_parser.reset(new (std::nothrow) CMPEG4ESParser);
        }
    }
    frame->sequence = m_videoFrames++;
    if (m_mode == 2) {
        const uint32_t seconds = be32(input, start + 16);
        frame->encode_type = SP_VIDEO_H264;
        frame->timestamp = static_cast<int32_t>(seconds);
        const SP_DATE_TIME when = SecondsToDateTime(seconds);
        frame->year = when.year;
        frame->month = when.month;
        frame->day = when.day;
        frame->hour = when.hour;
        frame->minute = when.minute;
        frame->second = when.second;
        frame->millisecond = 0;
    } else {
        frame->encode_type = SP_VIDEO_MPEG4;
        if (m_parser != nullptr) {
            frame->frame_sub_type = m_parser->GetFrameSubType(frame->body, frame->body_length);
        }
    }
    if (m_parser != nullptr) {
        // Saved around the call, so that the mode and not the parser decides the codec reported.
        const int32_t encode = frame->encode_type;
        m_parser->ParseFrameInfo(frame->body, frame->body_length, frame);
        frame->encode_type = encode;
    }
    frame->deinterlace = 2;
    applyCache(frame);
    return true;
}

void CDaliStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (!m_tag) {
        checkNextSync(input, start, frame);
    }
}

void CDaliStream::OnFrame(SP_FRAME_INFO* frame)
{
    if (!m_tag) {
        COtherMakerStream::OnFrame(frame);
    }
}

void CDaliStream::SetFrameLength(int start, uint32_t window, int position, SP_FRAME_INFO* frame)
{
    CStreamParseBase::SetFrameLength(start, window, position, frame);
    // The body follows the corrected frame length: in MPEG-4 mode 316 leaves 300, and a length
    // shorter than the header leaves 0 instead of a negative count.
    frame->body_length = frame->frame_length > headerBytes() ? frame->frame_length - headerBytes() : 0;
}

} // namespace StreamParser
} // namespace Orvik
