/*
 * Splits 2048-byte packs into audio packets, handed on directly, and video, which goes through a
 * second demultiplexer first. ParseHeader has readPack classify a pack; the record then reaches
 * OnFrame, which feeds video payload to m_video and runs m_mpeg2 over it with this object as the
 * callback. Finished pictures thus come back through the same OnFrame, told apart by their stream
 * type. Picture copies live in m_dataList until the next pass that is not a flush, or until Reset.
 */
#include "streamparser/formats/vob.h"

#include "streamparser/core/ResultCode.h"
#include "streamparser/formats/pes.h"
#include "streamparser/formats/ps.h"
#include "streamparser/formats/raw_h264.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { packHeaderBytes = 14 };

} // namespace

CVOBStream::CVOBStream()
{
    m_video.Init(0);
}

bool CVOBStream::IsFrameStart(uint32_t window)
{
    if (window != 0x000001BA) {
        return false;
    }
    m_startWord = window;
    return true;
}

bool CVOBStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int end = Detail::FindPackEnd(input, start, m_flushing, &m_resume);
    if (end < 0) {
        return false;
    }
    frame->stream_type = SP_STREAM_VOB;
    if (end - start != packBytes) {
        // Cut or damaged: the base loop skips to the next pack start code.
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    frame->frame_length = packBytes;
    frame->frame = input->GetData(start, packBytes);
    if (frame->frame == nullptr) {
        return false;
    }
    frame->body = frame->frame;
    frame->body_length = packBytes;
    readPack(frame->frame, frame);
    return true;
}

void CVOBStream::readPack(const uint8_t* pack, SP_FRAME_INFO* frame)
{
    uint32_t window = 0xFFFFFFFF;
    for (int i = packHeaderBytes; i < packBytes; ++i) {
        window = window << 8 | pack[i];
        if (window != 0x1BB && window != 0x1BE && window != 0x1E0 && window != 0x1C0 && window != 0x1BD) {
            continue;
        }
        const int at = i - 3;
        const int total = Detail::PsPacketBytes(pack + at, packBytes - at);
        if (total < 0) {
            return;
        }
        if (window == 0x1E0 || window == 0x1C0 || window == 0x1BD) {
            // A pack yields one record, so a later packet of these three kinds overwrites what an
            // earlier one set. A packet said to run past the pack is cut to it.
            const int available = total < packBytes - at ? total : packBytes - at;
            PesPayload payload;
            GetPesPayload(pack + at, available, &payload);
            if (payload.length <= 0) {
                return;
            }
            frame->body = const_cast<uint8_t*>(payload.data);
            frame->body_length = payload.length;
            // The five time stamp bytes follow the nine fixed header bytes, hence 14.
            const bool timed = available >= 14 && pack[at + 8] >= 5;
            if (window == 0x1E0) {
                frame->frame_type = SP_FRAME_VIDEO;
                frame->encode_type = SP_VIDEO_MPEG2;
                if (timed) {
                    CalcFrameRateByPts(pack + at, &m_lastVideoPts);
                }
            } else if (window == 0x1C0) {
                const int32_t pts = timed ? GetPesPts(pack + at) : -1;
                frame->frame_type = SP_FRAME_AUDIO;
                frame->encode_type = SP_AUDIO_MPA;
                frame->channels = 1;
                frame->sample_rate = 16000;
                frame->bits_per_sample = 16;
                // Divided as unsigned, since a stamp past 2^31 is negative as int32_t: 2^31 ticks
                // become 23860929 ms instead of a negative time. A missing stamp gives 0.
                frame->timestamp = pts != -1 ? static_cast<int32_t>(static_cast<uint32_t>(pts) / 90) : 0;
                frame->sequence = m_audioFrames++;
            } else {
                frame->frame_type = SP_FRAME_NONE;
            }
        }
        // Jumps over the whole packet so that its payload bytes cannot pass for a start code. The
        // loop adds the last step: a packet of 2034 bytes at offset 14 sets i to 2047 and ends the
        // scan.
        i = at + total - 1;
        window = 0xFFFFFFFF;
    }
}

void CVOBStream::OnBegin()
{
    if (!m_flushing) {
        m_dataList.Clear();
    }
}

void CVOBStream::OnFrame(SP_FRAME_INFO* frame)
{
    OnFrame(static_cast<const SP_FRAME_INFO*>(frame));
}

int32_t CVOBStream::OnFrame(const SP_FRAME_INFO* frame)
{
    if (frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (frame->stream_type == SP_STREAM_VOB) {
        if (frame->parse_status != SP_STATUS_OK) {
            return SP_OK;
        }
        if (frame->frame_type == SP_FRAME_AUDIO) {
            // The record names its pack and, as body, the payload.
            if (m_callback != nullptr) {
                m_callback->OnFrame(frame);
            }
        } else if (frame->frame_type == SP_FRAME_VIDEO) {
            m_video.SetInputData(const_cast<uint8_t*>(frame->body), frame->body_length);
            m_mpeg2.ParseData(&m_video, this);
        }
    } else if (frame->stream_type == SP_STREAM_RAW_MPEG2) {
        uint8_t* copy = m_dataList.AddCopy(frame->frame, frame->frame_length);
        if (copy == nullptr) {
            return SP_OK;
        }
        SP_FRAME_INFO picture = *frame;
        picture.frame = copy;
        picture.body = copy;
        picture.stream_type = SP_STREAM_VOB;
        picture.deinterlace = 2;
        // The stamp belongs to the stream and not to the picture, so several pictures cut from one
        // payload carry the same time, in milliseconds.
        picture.timestamp = static_cast<int32_t>(m_lastVideoPts / 90);
        if (m_callback != nullptr) {
            m_callback->OnFrame(&picture);
        }
    }
    return SP_OK;
}

int32_t CVOBStream::Reset()
{
    // Picture copies handed out earlier are gone after this. The audio count and the last video
    // stamp carry on.
    m_dataList.Clear();
    m_video.Clear();
    return SP_OK;
}

int32_t CVOBStream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_flushing = true;
    Detail::TakeRemainForFlush(input);
    const int32_t result = ParseData(input, callback);
    // Has to follow ParseData, which may still feed video from the last pack. The flag stays set
    // until both are done, so OnBegin keeps the records of the flush.
    m_mpeg2.ParseEnd(&m_video, this);
    m_flushing = false;
    return result;
}

} // namespace StreamParser
} // namespace Orvik
