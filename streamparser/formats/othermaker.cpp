#include "streamparser/formats/othermaker.h"

#include <cstring>
#include <new>

#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"

namespace Orvik {
namespace StreamParser {

int CollectH264Nals(const uint8_t* data, int length, CSPBuffer* buffer)
{
    if (data == nullptr || buffer == nullptr) {
        return -1;
    }
    for (int p = 0; p + 5 <= length;) {
        if (data[p] != 0 || data[p + 1] != 0 || data[p + 2] != 0 || data[p + 3] != 1) {
            ++p;
            continue;
        }
        const int type = data[p + 4] & 0x1F;
        int n = 0;
        if (type == 7) {
            // No length is read for a type 7 unit; it takes 16 bytes, start code included.
            n = 16;
        } else if (type == 8 || type == 1 || type == 5) {
            // The unit's length stands in the bytes before its start code.
            const bool shortForm = type != 8 && p + 5 < length && data[p + 5] <= 0x80;
            const int needed = shortForm ? 3 : 4;
            if (p < needed) {
                return 0;
            }
            // Both forms are little-endian and count from the start code. 2F 01 at p - 3 gives 256
            // + 47 + 1 = 304 in the short form; 30 01 at p - 4 gives 256 + 48 = 304 in the long
            // one.
            n = shortForm ? data[p - 2] * 256 + data[p - 3] + 1 : data[p - 3] * 256 + data[p - 4];
        } else {
            ++p;
            continue;
        }
        if (n <= 0 || n > length - p) {
            return 0;
        }
        buffer->Write(data + p, static_cast<uint32_t>(n), false);
        p += n;
    }
    return 0;
}

uint32_t COtherMakerStream::le32(CLogicData* input, int pos)
{
    // The top byte is cast before its shift, because 0x80 or more would overflow a signed int.
    return static_cast<uint32_t>(input->GetByte(pos)) | input->GetByte(pos + 1) << 8 | input->GetByte(pos + 2) << 16
        | static_cast<uint32_t>(input->GetByte(pos + 3)) << 24;
}

int COtherMakerStream::le16(CLogicData* input, int pos)
{
    return input->GetByte(pos) | input->GetByte(pos + 1) << 8;
}

bool COtherMakerStream::bytesAre(CLogicData* input, int pos, const char* text)
{
    for (int i = 0; text[i] != 0; ++i) {
        if (input->GetByte(pos + i) != static_cast<uint8_t>(text[i])) {
            return false;
        }
    }
    return true;
}

bool COtherMakerStream::takeFrame(CLogicData* input, int start, int64_t length, int bodyOffset, SP_FRAME_INFO* frame)
{
    frame->stream_type = GetStreamType();
    // Tested before the buffered size, so a damaged length is reported at once and not waited for.
    // True therefore does not promise a usable frame: callers must check parse_status.
    if (length - bodyOffset < 0 || length > maxFrameBytes || length < 4) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        frame->frame_length = 4;
        return true;
    }
    if (input->GetSize() - start < length) {
        return false;
    }
    frame->frame_length = static_cast<int32_t>(length);
    frame->frame = input->GetData(start, frame->frame_length);
    if (frame->frame == nullptr) {
        return false;
    }
    frame->body = frame->frame + bodyOffset;
    frame->body_length = frame->frame_length - bodyOffset;
    return true;
}

void COtherMakerStream::useH264()
{
    if (m_parser == nullptr) {
        m_parser.reset(new (std::nothrow) CH264ESParser);
        // Reached only while there is no parser; once one is in place the codec no longer changes.
        m_encode = SP_VIDEO_H264;
    }
}

void COtherMakerStream::fillVideo(SP_FRAME_INFO* frame)
{
    frame->frame_type = SP_FRAME_VIDEO;
    frame->deinterlace = 2;
    if (frame->parse_status != SP_STATUS_OK || frame->body == nullptr) {
        return;
    }
    if (m_parser == nullptr) {
        // Runs for each frame until one is recognised as kind 0 or 1.
        const int kind = DetectVideoESType(frame->body, frame->body_length);
        if (kind == 0) {
            m_parser.reset(new (std::nothrow) CMPEG4ESParser);
            m_encode = m_parser != nullptr ? SP_VIDEO_MPEG4 : m_encode;
        } else if (kind == 1) {
            useH264();
        }
    }
    frame->encode_type = m_encode;
    if (m_parser != nullptr) {
        m_parser->ParseFrameInfo(frame->body, frame->body_length, frame);
        frame->encode_type = m_encode;
    }
}

void COtherMakerStream::applyCache(SP_FRAME_INFO* frame)
{
    if (frame->frame_type != SP_FRAME_VIDEO || frame->parse_status != SP_STATUS_OK) {
        return;
    }
    if (frame->frame_sub_type == SP_VIDEO_I) {
        // Copies the pointers too, but only plain values are read back, as the frame's data may be
        // gone by then.
        m_keyFrame = *frame;
        return;
    }
    frame->encode_type = m_keyFrame.encode_type;
    frame->deinterlace = m_keyFrame.deinterlace;
    frame->width = m_keyFrame.width;
    frame->height = m_keyFrame.height;
    frame->codec_variant = m_keyFrame.codec_variant;
    frame->frame_rate = m_keyFrame.frame_rate;
}

void COtherMakerStream::checkNextSync(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int next = start + frame->frame_length;
    // With fewer than 4 bytes behind it the frame passes untested, so the last one of a stream is
    // not lost.
    if (input->GetSize() - next < 4) {
        return;
    }
    const uint32_t window = static_cast<uint32_t>(input->GetByte(next)) << 24 | input->GetByte(next + 1) << 16
        | input->GetByte(next + 2) << 8 | input->GetByte(next + 3);
    if (!IsSyncWord(window)) {
        frame->body = nullptr;
        frame->frame = nullptr;
        frame->body_length = 0;
        frame->frame_length = 4;
        frame->parse_status = SP_STATUS_NO_HEADER;
    }
}

} // namespace StreamParser
} // namespace Orvik
