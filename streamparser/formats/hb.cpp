#include "streamparser/formats/hb.h"

#include <ctime>

#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/formats/oldformat.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum : uint32_t { audioCode = 0x000001F0, blockCode = 0x000001F2 };

} // namespace

CHBStream::CHBStream()
    : m_innerCallback(this)
{
}

int32_t CHBStream::Init()
{
    return m_blocks.Init(0);
}

int32_t CHBStream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    m_dataList.Clear();
    // What is flushed is the joined data in m_blocks, not input; its frames still leave through
    // m_callback, which is why that is set first.
    return m_inner.ParseEnd(&m_blocks, &m_innerCallback);
}

int32_t CHBStream::Reset()
{
    m_feed = feeding;
    m_dataList.Clear();
    m_blocks.Clear();
    return SP_OK;
}

bool CHBStream::IsFrameStart(uint32_t window)
{
    if (window != audioCode && window != blockCode) {
        return false;
    }
    // Kept for ParseHeader, which picks the sound or block layout by it.
    m_startWord = window;
    return true;
}

bool CHBStream::IsSyncWord(uint32_t window)
{
    // FFFFFFFF is accepted after a packet but does not start one.
    return window == audioCode || window == blockCode || window == 0xFFFFFFFF;
}

bool CHBStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    frame->stream_type = 5;
    if (m_startWord == audioCode) {
        if (!ReadOldFormatAudio(input, start, blockHeader, frame)) {
            return false;
        }
        frame->sequence = ++m_audioCount;
        return true;
    }
    // Asks for 1044 bytes, the block and the 4-byte word after it, since CheckBody reads that
    // word.
    if (input->GetSize() - start <= blockBytes + 3) {
        return false;
    }
    frame->frame = input->GetData(start, blockBytes);
    if (frame->frame == nullptr) {
        return false;
    }
    const uint8_t* b = frame->frame;
    // Both dimensions are packed in units of 16 pixels: bytes B0 24 give 0x24B0, whose bits 3 to 8
    // hold 22 (width 352) and bits 9 to 15 hold 18 (height 288).
    const int size = b[6] | b[7] << 8;
    // The time has its high byte first, unlike the block number in bytes 12 to 15, which has its
    // low byte first.
    const int32_t seconds = static_cast<int32_t>(uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11]);
    frame->frame_type = SP_FRAME_VIDEO;
    frame->encode_type = SP_VIDEO_MPEG4;
    frame->frame_length = blockBytes;
    frame->body = frame->frame + blockHeader;
    frame->body_length = blockBytes - blockHeader;
    frame->frame_rate = b[5] >> 3;
    frame->deinterlace = 2;
    frame->width = (size >> 3 & 0x3F) * 16;
    frame->height = (size >> 9 & 0x7F) * 16;
    frame->sequence = static_cast<int32_t>(uint32_t(b[12]) | uint32_t(b[13]) << 8 | uint32_t(b[14]) << 16 | uint32_t(b[15]) << 24);
    const time_t t = seconds;
    struct tm utc;
    if (gmtime_r(&t, &utc) != nullptr) {
        frame->year = utc.tm_year + 1900;
        frame->month = utc.tm_mon + 1;
        frame->day = utc.tm_mday;
        frame->hour = utc.tm_hour;
        frame->minute = utc.tm_min;
        frame->second = utc.tm_sec;
        frame->timestamp
            = DateTimeToSeconds(frame->year, frame->month, frame->day, frame->hour, frame->minute, frame->second);
    }
    // A new picture size or rate breaks the run: data joined under the old settings must not mix
    // with the new. A width of 0 means no earlier block to compare with.
    if (m_lastVideo.width != 0
        && (frame->width != m_lastVideo.width || frame->height != m_lastVideo.height
            || frame->frame_rate != m_lastVideo.frame_rate)) {
        m_lastBlock = 0;
        m_feed = waiting;
    }
    m_lastVideo = *frame;
    return true;
}

void CHBStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    uint32_t word = 0;
    if (!OldFormatWord(input, start + frame->frame_length, &word) || !IsSyncWord(word)) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        frame->body_length = 0;
        m_lastBlock = 0;
        m_feed = waiting;
        return;
    }
    if (frame->frame_type != SP_FRAME_VIDEO) {
        return;
    }
    // Zero stands for no previous number, so any block is accepted and joining starts afresh. For
    // example, after 7 and 8, block 10 is marked lost; 11 restarts the count but is dropped by
    // OnFrame, and 12 is the first one fed again.
    if (m_lastBlock == 0) {
        m_lastBlock = frame->sequence;
        m_blocks.Clear();
    } else if (frame->sequence == m_lastBlock + 1) {
        m_lastBlock = frame->sequence;
    } else {
        m_lastBlock = 0;
        frame->parse_status = SP_STATUS_LOST_FRAME;
        m_feed = waiting;
    }
}

void CHBStream::OnFrame(SP_FRAME_INFO* frame)
{
    if (m_callback == nullptr || frame->parse_status != SP_STATUS_OK) {
        return;
    }
    if (frame->frame_type == SP_FRAME_AUDIO) {
        m_callback->OnFrame(frame);
        return;
    }
    if (m_feed == waiting) {
        m_feed = seeking;
        m_blocks.Clear();
        return;
    }
    m_blocks.SetInputData(const_cast<uint8_t*>(frame->body), frame->body_length);
    m_inner.ParseData(&m_blocks, &m_innerCallback);
}

int32_t CHBStream::CInner::OnFrame(const SP_FRAME_INFO* frame)
{
    m_owner->onInnerFrame(frame);
    return 0;
}

void CHBStream::onInnerFrame(const SP_FRAME_INFO* inner)
{
    if (inner->stream_type != SP_STREAM_RAW_MPEG4 || m_callback == nullptr) {
        return;
    }
    if (m_feed == seeking && inner->frame_type == SP_FRAME_VIDEO && inner->frame_sub_type == SP_VIDEO_I) {
        m_feed = feeding;
    }
    if (m_feed != feeding) {
        return;
    }
    SP_FRAME_INFO frame = *inner;
    uint8_t* copy = m_dataList.AddCopy(inner->frame, inner->frame_length);
    if (copy == nullptr) {
        m_dataList.Clear();
        m_blocks.Clear();
        m_feed = seeking;
        return;
    }
    // Keeps the body at the same distance from the frame's start as in the inner record.
    frame.body = copy + (inner->body - inner->frame);
    frame.frame = copy;
    frame.stream_type = 5;
    frame.frame_rate = m_lastVideo.frame_rate;
    m_callback->OnFrame(&frame);
}

} // namespace StreamParser
} // namespace Orvik
