/*
 * Cuts a byte stream of MPEG-4 video mixed with audio packets into frame records. IsFrameStart
 * remembers the start code it accepted, ParseHeader uses it to choose between the video scan and
 * the audio header, and CheckBody then turns down an audio packet that has no start code behind
 * it. Both kinds take their sequence numbers from one counter. While more bytes are needed the
 * parsing returns false; during ParseEnd m_flushing lifts that wait, and the end of the input
 * counts as the end of the last frame.
 */
#include "streamparser/formats/raw_mpeg4.h"

#include <algorithm>

#include "streamparser/core/ResultCode.h"
#include "streamparser/formats/raw_h264.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { minimumBytes = 100, audioCode = 0x1F0 };

const int32_t sampleRates[14] = { 8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000,
    192000, 64000 };

} // namespace

bool CRawMPEG4Stream::IsFrameStart(uint32_t window)
{
    if (!IsSyncWord(window)) {
        return false;
    }
    // ParseHeader reads this to tell audio from video, so it has to be called for the start code
    // accepted last.
    m_startCode = window;
    return true;
}

bool CRawMPEG4Stream::IsSyncWord(uint32_t window)
{
    // 0x120, 0x1B2 and 0x1B3 are not in this list, so those headers stay inside the frame that
    // parseVideo is scanning instead of ending it.
    return window == 0x100 || window == 0x101 || window == 0x1B0 || window == 0x1B6 || window == audioCode;
}

bool CRawMPEG4Stream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    return m_startCode == audioCode ? ParseAudioHeader(input, start, frame) : parseVideo(input, start, frame);
}

bool CRawMPEG4Stream::parseVideo(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int size = input->GetSize();
    if (size - start < minimumBytes && !m_flushing) {
        return false;
    }
    frame->frame_type = SP_FRAME_VIDEO;
    frame->frame_sub_type = SP_VIDEO_I;
    frame->encode_type = SP_VIDEO_MPEG4;
    const int head = std::min<int>(minimumBytes, size - start);
    const uint8_t* first = input->GetData(start, head);
    if (first == nullptr) {
        return false;
    }
    if (m_parser.ParseFrameInfo(first, head, frame) == 0) {
        m_width = frame->width;
        m_height = frame->height;
    }
    int32_t userDataRate = 0;
    // All ones match no code, so nothing is recognised until four fresh bytes have been shifted
    // in. The headers skipped below reset the window for the same reason.
    uint32_t window = 0xFFFFFFFF;
    bool vop = false;
    int end = -1;
    for (int p = start; p < size; ++p) {
        window = window << 8 | input->GetByte(p);
        if (p < start + 3) {
            continue;
        }
        if (vop || p - start > 99) {
            if (IsSyncWord(window) && p > start + 3) {
                // p stands on the last byte of the code, so a code in bytes 500 to 503 is found at
                // p = 503 and gives end = 500.
                end = p - 3;
                break;
            }
            if (vop) {
                continue;
            }
        }
        // Headers read here that run past the input read nothing.
        if (window == 0x120 && p + 8 < size) {
            GetMpeg4FrameRate(input->GetData(p + 1, 8), frame, &userDataRate);
        } else if (window == 0x1B2 && userDataRate == 0 && p + 7 < size) {
            // The sixth byte behind the code is taken as the rate: 15 stays 15, 0 and 101 to 254
            // become 25, and 255 becomes 1.
            int32_t rate = input->GetByte(p + 6);
            frame->frame_rate = rate > 100 ? (rate == 255 ? 1 : 25) : rate == 0 ? 25 : rate;
            p += 7;
            window = 0xFFFFFFFF;
        } else if (window == 0x1B3 && p + 3 < size) {
            // The 24 bits hold 5 bits of hour, 6 of minute, one skipped bit and 6 of second: 08 50
            // C0 reads as 01:02:03.
            uint32_t code = uint32_t(input->GetByte(p + 1)) << 16 | uint32_t(input->GetByte(p + 2)) << 8
                | input->GetByte(p + 3);
            frame->hour = static_cast<int32_t>((code >> 19) & 0x1F);
            frame->minute = static_cast<int32_t>((code >> 13) & 0x3F);
            frame->second = static_cast<int32_t>((code >> 6) & 0x3F);
            p += 3;
            window = 0xFFFFFFFF;
        } else if (window == 0x1B6 && p + 1 < size) {
            static const int kinds[4] = { SP_VIDEO_I, SP_VIDEO_P, SP_VIDEO_B, SP_VIDEO_P };
            // The top two bits of the byte behind the VOP code give the picture type: 0x56 >> 6 is
            // 1, a P frame. The fourth type is reported as P too.
            frame->frame_sub_type = kinds[input->GetByte(p + 1) >> 6];
            p += 2;
            window = 0xFFFFFFFF;
            vop = true;
        }
    }
    if (end < 0) {
        if (!m_flushing) {
            return false;
        }
        end = size;
    }
    frame->frame_length = end - start;
    frame->body_length = frame->frame_length;
    frame->sequence = ++m_frameCount;
    frame->deinterlace = 2;
    // The last size that parsed is used, so frames without a size header of their own still carry
    // one.
    frame->width = m_width;
    frame->height = m_height;
    frame->stream_type = SP_STREAM_RAW_MPEG4;
    frame->frame = input->GetData(start, frame->frame_length);
    frame->body = frame->frame;
    if (frame->frame == nullptr) {
        return false;
    }
    FillKeyFrameInfo(frame);
    return true;
}

bool CRawMPEG4Stream::parseAudio(CLogicData* input, int start, SP_FRAME_INFO* frame, int headerLength)
{
    const int size = input->GetSize();
    if (size - start < headerLength) {
        return false;
    }
    int payload = input->GetByte(start + 6) | input->GetByte(start + 7) << 8;
    // The 4 bytes behind the packet must be there for the sync check.
    int need = payload + headerLength + (m_flushing ? 0 : 4);
    // With an 8-byte header and a payload of 320 bytes this waits for 332 bytes, or for 328 while
    // flushing.
    if (size - start < need) {
        return false;
    }
    int codec = input->GetByte(start + 4);
    int rateIndex = input->GetByte(start + 5);
    frame->frame_type = SP_FRAME_AUDIO;
    frame->encode_type = codec;
    frame->stream_type = 6;
    // An index above 13 would read past the table, so it falls back to entry 0, 8000 Hz.
    frame->sample_rate = sampleRates[rateIndex <= 13 ? rateIndex : 0];
    frame->channels = 1;
    frame->bits_per_sample = codec == 7 || codec == 48 ? 8 : 16;
    frame->sequence = ++m_frameCount;
    frame->frame_length = payload + headerLength;
    frame->frame = input->GetData(start, frame->frame_length);
    if (frame->frame == nullptr) {
        return false;
    }
    frame->body = frame->frame + headerLength;
    frame->body_length = payload;
    return true;
}

bool CRawMPEG4Stream::ParseAudioHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    return parseAudio(input, start, frame, 8);
}

bool CRawMPEG4StreamEx::ParseAudioHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    return parseAudio(input, start, frame, 16);
}

bool CRawMPEG4Stream::CheckAudioSync(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    int after = start + frame->frame_length;
    // Reached while flushing, when the packet may be the last thing in the input: parseAudio has
    // otherwise waited for these 4 bytes.
    if (after + 4 > input->GetSize()) {
        return m_flushing;
    }
    uint32_t word = uint32_t(input->GetByte(after)) << 24 | uint32_t(input->GetByte(after + 1)) << 16
        | uint32_t(input->GetByte(after + 2)) << 8 | input->GetByte(after + 3);
    return IsSyncWord(word);
}

void CRawMPEG4Stream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (frame->frame_type != SP_FRAME_AUDIO || CheckAudioSync(input, start, frame)) {
        return;
    }
    frame->parse_status = SP_STATUS_NO_HEADER;
    // Giving up just the start code, not the stated length, lets the search go on inside a packet
    // whose length may be wrong.
    frame->frame_length = 4;
}

bool CRawMPEG4Stream::Resync(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    frame->frame_length = 4;
    frame->body_length = 0;
    return input->GetData(start, 4) != nullptr;
}

int32_t CRawMPEG4Stream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    Detail::TakeRemainForFlush(input);
    // Set for this one ParseData call and cleared after it; left set, the next input's frames
    // would be cut off wherever the buffer happens to end.
    m_flushing = true;
    ParseData(input, callback);
    m_flushing = false;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
