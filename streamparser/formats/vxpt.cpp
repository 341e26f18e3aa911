/*
 * Splits the stream into sound packets and length-prefixed MPEG-4 frames. IsFrameStart notes which
 * start word it met, and ParseHeader chooses the sound or video path by that note, so the two must
 * be called in this order for the same word. ParseHeader returns false while bytes are still
 * awaited. CheckBody then accepts the frame only if another start word follows it.
 */
#include "streamparser/formats/vxpt.h"

#include <algorithm>

#include "streamparser/core/SPFunctions.h"
#include "streamparser/formats/oldformat.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum : uint32_t { audioCode = 0x000001F0, videoWord = 0x56585054 };
enum { header = 8, infoBytes = 100, maxPayload = 16 * 1024 * 1024 };

} // namespace

bool CVXPTStream::IsFrameStart(uint32_t window)
{
    if (window != audioCode && window != videoWord) {
        return false;
    }
    m_startWord = window;
    return true;
}

// 0xFFFFFFFF is accepted as a boundary behind a frame, though IsFrameStart lets no frame begin
// with it.
bool CVXPTStream::IsSyncWord(uint32_t window)
{
    return window == audioCode || window == videoWord || window == 0xFFFFFFFF;
}

bool CVXPTStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (m_startWord == videoWord) {
        return parseVideo(input, start, frame);
    }
    if (!ReadOldFormatAudio(input, start, header, frame)) {
        return false;
    }
    frame->stream_type = 6;
    // Counted only once the header is complete, so that a repeated attempt does not use up a
    // number.
    frame->sequence = ++m_audioCount;
    return true;
}

bool CVXPTStream::parseVideo(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int size = input->GetSize();
    if (size - start < header) {
        return false;
    }
    const uint32_t length = uint32_t(input->GetByte(start + 4)) | uint32_t(input->GetByte(start + 5)) << 8
        | uint32_t(input->GetByte(start + 6)) << 16 | uint32_t(input->GetByte(start + 7)) << 24;
    frame->stream_type = 3;
    // A length no frame can have would hold the stream for good.
    if (length > maxPayload) {
        frame->parse_status = 2;
        return true;
    }
    // Waits for four bytes beyond the frame as well, the word CheckBody looks at. A payload of
    // 1000 bytes needs 1012 from the start word on. The bound above keeps this sum within an int.
    if (size - start < static_cast<int>(length) + header + 4) {
        return false;
    }
    frame->frame_length = static_cast<int32_t>(length) + header;
    frame->frame = input->GetData(start, frame->frame_length);
    if (frame->frame == nullptr) {
        return false;
    }
    frame->frame_type = SP_FRAME_VIDEO;
    frame->encode_type = SP_VIDEO_MPEG4;
    frame->deinterlace = 2;
    frame->body = frame->frame + header;
    frame->body_length = static_cast<int32_t>(length);
    describe(frame->body, frame->body_length, frame);
    frame->sequence = ++m_videoCount;
    return true;
}

// Any picture that is not a key picture is reported as SP_VIDEO_P. Only key pictures are searched
// for size, frame rate and time.
void CVXPTStream::describe(const uint8_t* payload, int length, SP_FRAME_INFO* frame)
{
    frame->frame_sub_type = m_parser.GetFrameSubType(payload, length) == SP_VIDEO_I ? SP_VIDEO_I : SP_VIDEO_P;
    if (frame->frame_sub_type == SP_VIDEO_I) {
        if (m_parser.ParseFrameInfo(payload, std::min(length, static_cast<int>(infoBytes)), frame) < 0) {
            // The picture size used when the parser finds none.
            frame->width = 352;
            frame->height = 288;
        }
        int32_t userDataRate = 0;
        uint32_t window = 0xFFFFFFFF;
        for (int p = 0; p < length; ++p) {
            window = window << 8 | payload[p];
            // Bytes left behind the start code; each branch tests it before reading ahead.
            const int rest = length - 1 - p;
            if (window == 0x00000120 && rest >= 8) {
                GetMpeg4FrameRate(payload + p + 1, frame, &userDataRate);
            } else if (window == 0x000001B2 && userDataRate == 0 && rest >= 7) {
                const int rate = payload[p + 7];
                frame->frame_rate = rate <= 100 ? rate : rate == 255 ? 1 : 25;
                p += 7;
            } else if (window == 0x000001B3 && rest >= 3) {
                // The time code packs 5 bits of hours, 6 of minutes, a marker bit and 6 of
                // seconds. Bytes 64 5E 00 read as 12:34:56.
                const uint32_t code = uint32_t(payload[p + 1]) << 16 | uint32_t(payload[p + 2]) << 8 | payload[p + 3];
                frame->hour = static_cast<int32_t>(code >> 19 & 0x1F);
                frame->minute = static_cast<int32_t>(code >> 13 & 0x3F);
                frame->second = static_cast<int32_t>(code >> 6 & 0x3F);
                frame->timestamp = DateTimeToSeconds(frame->year, frame->month, frame->day, frame->hour,
                    frame->minute, frame->second);
                p += 3;
            }
        }
    }
    FillKeyFrameInfo(frame);
}

// If the following word cannot be read or is no boundary, the frame is marked as having no header
// and its body length is set to 0.
void CVXPTStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    uint32_t word = 0;
    if (!OldFormatWord(input, start + frame->frame_length, &word) || !IsSyncWord(word)) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        frame->body_length = 0;
    }
}

} // namespace StreamParser
} // namespace Orvik
