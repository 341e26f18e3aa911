#include "streamparser/formats/newstream.h"

#include "streamparser/core/SPFunctions.h"
#include "streamparser/formats/oldformat.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum : uint32_t {
    audioCode = 0x000001F0,
    dataCode = 0x000001F1,
    mpeg4A = 0x000001FA,
    mpeg4B = 0x000001FB,
    h264C = 0x000001FC,
    h264D = 0x000001FD,
};

enum { lengthMask = 0xFFFFFF };

uint32_t le32(CLogicData* input, int pos)
{
    return uint32_t(input->GetByte(pos)) | uint32_t(input->GetByte(pos + 1)) << 8
        | uint32_t(input->GetByte(pos + 2)) << 16 | uint32_t(input->GetByte(pos + 3)) << 24;
}

// Sets the pointers for a picture of header plus length bytes. False means it is not all available
// yet; true still needs a look at parse_status, as a length above the input's capacity is marked
// damaged instead of being waited for.
bool pictureLength(CLogicData* input, int start, int header, int length, SP_FRAME_INFO* frame)
{
    if (length > input->GetCapacity()) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    // The 4 extra bytes are the word CheckBody reads behind the frame.
    if (input->GetSize() - start < length + header + 4) {
        return false;
    }
    frame->frame_length = length + header;
    frame->frame = input->GetData(start, frame->frame_length);
    if (frame->frame == nullptr) {
        return false;
    }
    frame->body = frame->frame + header;
    frame->body_length = length;
    return true;
}

} // namespace

CNewStream::CNewStream(int variant)
    : m_variant(variant)
{
}

bool CNewStream::IsFrameStart(uint32_t window)
{
    if (window != audioCode && window != dataCode && (window < mpeg4A || window > h264D)) {
        return false;
    }
    // IsSyncWord leaves m_startWord alone, so the scan for a packet's end does not disturb it.
    m_startWord = window;
    return true;
}

bool CNewStream::IsSyncWord(uint32_t window)
{
    return window == audioCode || window == dataCode || (window >= mpeg4A && window <= h264D) || window == 0xFFFFFFFF;
}

bool CNewStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    frame->stream_type = 4;
    if (m_startWord == audioCode) {
        if (!ReadOldFormatAudio(input, start, 8, frame)) {
            return false;
        }
        copyKeyDate(frame);
        return true;
    }
    if (m_startWord == dataCode) {
        return parseData(input, start, frame);
    }
    // Variant 192 swaps which code of each pair carries I frames.
    const bool firstOfPair = m_startWord == mpeg4A || m_startWord == h264C;
    const bool key = m_variant == 192 ? firstOfPair : !firstOfPair;
    return key ? parseIFrame(input, start, frame) : parsePFrame(input, start, frame);
}

bool CNewStream::parseIFrame(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int header = m_variant == 193 ? 20 : 16;
    if (input->GetSize() - start < header + 4) {
        return false;
    }
    if (!pictureLength(input, start, header, static_cast<int>(le32(input, start + 12) & lengthMask), frame)) {
        return false;
    }
    if (frame->parse_status != SP_STATUS_OK) {
        return true;
    }
    // The low five bits are the rate, the top three the deinterlace value: 0x59 gives rate 25 and
    // value 2.
    const int rateByte = input->GetByte(start + 5);
    frame->frame_type = SP_FRAME_VIDEO;
    frame->frame_sub_type = SP_VIDEO_I;
    // Sizes are stored in units of 8 pixels: 88 and 72 read as 704 x 576.
    frame->width = input->GetByte(start + 6) * 8;
    frame->height = input->GetByte(start + 7) * 8;
    frame->frame_rate = rateByte & 0x1F;
    frame->deinterlace = rateByte >> 5;
    const bool standardSize
        = (frame->width == 704 || frame->width == 352) && (frame->height == 576 || frame->height == 480);
    if (frame->deinterlace == 0 && !standardSize) {
        frame->deinterlace = 2;
    }
    const SP_DATE_TIME time = DecodePackedTime(le32(input, start + 8));
    frame->year = time.year;
    frame->month = time.month;
    frame->day = time.day;
    frame->hour = time.hour;
    frame->minute = time.minute;
    frame->second = time.second;
    frame->codec_variant = input->GetByte(start + 4) & 0x0F;
    frame->encode_type = m_startWord == h264C || m_startWord == h264D ? SP_VIDEO_H264_ES : SP_VIDEO_MPEG4;
    // Comes after the size rule above and overrides it for this codec variant.
    if (frame->encode_type == SP_VIDEO_H264_ES && frame->codec_variant == 2) {
        frame->deinterlace = 1;
    }
    // Recorders with the short header wrote shifted years; the correction
    // is kept for the files they left.
    if (header == 16) {
        // The two steps chain: 2063 becomes 2021 and then 2005, while 2061 stops at 2019.
        if (frame->year >= 2050) {
            frame->year -= 42;
        }
        if (frame->year >= 2020) {
            frame->year -= 16;
        }
    }
    FillKeyFrameInfo(frame);
    return true;
}

bool CNewStream::parsePFrame(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int header = m_variant == 193 ? 12 : 8;
    if (input->GetSize() - start < header) {
        return false;
    }
    if (!pictureLength(input, start, header, static_cast<int>(le32(input, start + 4) & lengthMask), frame)) {
        return false;
    }
    if (frame->parse_status != SP_STATUS_OK) {
        return true;
    }
    frame->frame_type = SP_FRAME_VIDEO;
    frame->frame_sub_type = SP_VIDEO_P;
    copyKeyDate(frame);
    FillKeyFrameInfo(frame);
    return true;
}

// No length is read from a data packet; it runs to the next sync word, and byte 4 picks the header
// size. A type not listed keeps header 0, so its body begins at the start code itself.
bool CNewStream::parseData(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int size = input->GetSize();
    if (size - start <= 16) {
        return false;
    }
    int header = 0;
    switch (input->GetByte(start + 4)) {
    case 1:
    case 2:
    case 7:
        header = 12;
        break;
    case 4:
    case 6:
        header = 17;
        break;
    case 5:
        header = 16;
        break;
    default:
        break;
    }
    uint32_t window = 0xFFFFFFFF;
    for (int p = start + 4; p < size; ++p) {
        window = window << 8 | input->GetByte(p);
        // The window starts as 0xFFFFFFFF, itself a sync word, so it must not be tested until four
        // bytes of the packet have replaced it.
        if (p < start + 7 || !IsSyncWord(window)) {
            continue;
        }
        // p is on the last byte of the sync word: one at start + 40 gives length 40, which leaves
        // a type 5 packet 24 bytes of body.
        const int length = p - 3 - start;
        frame->frame_type = SP_FRAME_DATA;
        // A sync word inside the header leaves no body: the frame is damaged
        // and Resync skips it.
        if (length < header) {
            frame->frame_type = SP_FRAME_NONE;
            frame->parse_status = SP_STATUS_NO_HEADER;
            return true;
        }
        frame->frame_length = length;
        frame->frame = input->GetData(start, length);
        if (frame->frame == nullptr) {
            return false;
        }
        frame->body = frame->frame + header;
        frame->body_length = length - header;
        return true;
    }
    return false;
}

void CNewStream::copyKeyDate(SP_FRAME_INFO* frame) const
{
    frame->year = m_keyFrame.year;
    frame->month = m_keyFrame.month;
    frame->day = m_keyFrame.day;
    frame->hour = m_keyFrame.hour;
    frame->minute = m_keyFrame.minute;
    frame->second = m_keyFrame.second;
}

void CNewStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    uint32_t word = 0;
    // OldFormatWord also fails when the word is not buffered, which is why the readers wait for
    // it.
    if (!OldFormatWord(input, start + frame->frame_length, &word) || !IsSyncWord(word)) {
        // Resync re-cuts the frame at the next sync word; the body is not
        // known then.
        frame->parse_status = SP_STATUS_NO_HEADER;
        frame->body_length = 0;
    }
}

void CNewStream::OnFrame(SP_FRAME_INFO* frame)
{
    // Without a callback nothing is counted either.
    if (m_callback == nullptr) {
        return;
    }
    if (frame->frame_type == SP_FRAME_VIDEO && frame->width != 0) {
        if (frame->height == 0) {
            return;
        }
        // Each kind has its own count, raised before it is stored.
        frame->sequence = ++m_videoCount;
    } else if (frame->frame_type == SP_FRAME_AUDIO) {
        frame->sequence = ++m_audioCount;
    } else if (frame->frame_type == SP_FRAME_DATA) {
        frame->sequence = ++m_dataCount;
    }
    m_callback->OnFrame(frame);
}

} // namespace StreamParser
} // namespace Orvik
