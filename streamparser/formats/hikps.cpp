/*
 * Feeds a program stream to a demultiplexer and passes on the frames it returns. Input reaches
 * m_demux either as a running stream (ParseData, ended by ParseEnd) or as one stored frame
 * (ParseFrame, ParseIndexFrame). Results come back through OnDemuxFrame, which copies the bytes
 * into m_dataList, numbers the frame and calls the callbacks that are set. Callbacks and saved
 * records must therefore be in place before InputData or Flush runs.
 */
#include "streamparser/formats/hikps.h"

#include "streamparser/core/ResultCode.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { mediaHeaderBytes = 40 };

} // namespace

CHikPsStream::CHikPsStream()
{
    m_demux.Init();
    m_demux.SetOwner(this);
}

int32_t CHikPsStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Drops the copies behind the previous call's frames, so a callback may use its frame pointers
    // only until the next input.
    m_dataList.Clear();
    const int size = input->GetSize();
    if (!m_headerSearched) {
        uint32_t window = 0xFFFFFFFF;
        for (int i = 0; i < size && !m_headerSearched; ++i) {
            window = window << 8 | input->GetByte(i);
            if (window == 0x494D4B48) {
                const uint8_t* header = input->GetData(i - 3, mediaHeaderBytes);
                if (header != nullptr) {
                    m_demux.SetMediaHeader(header);
                }
                m_headerSearched = true;
            } else if (window == 0x000001BA) {
                m_headerSearched = true;
            }
        }
        // Input with neither mark is used up and answered with SP_ERR_ARGUMENT, and the next call
        // searches on.
        if (!m_headerSearched) {
            input->SaveRemain(size);
            return SP_ERR_ARGUMENT;
        }
    }
    m_callback = callback;
    for (int at = 0; at < size;) {
        int length = 0;
        const uint8_t* segment = input->GetSegment(at, &length);
        if (segment == nullptr) {
            break;
        }
        for (int done = 0; done < length;) {
            // A segment of 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB.
            const int piece = length - done < inputPiece ? length - done : int(inputPiece);
            m_demux.InputData(0, segment + done, static_cast<uint32_t>(piece));
            done += piece;
        }
        at += length;
    }
    input->SaveRemain(size);
    return SP_OK;
}

int32_t CHikPsStream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    m_demux.Flush();
    return SP_OK;
}

int32_t CHikPsStream::ParseFrame(SP_FRAME_INFO* frame, IFrameCallBack* callback)
{
    if (frame == nullptr || frame->frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_dataList.Clear();
    m_callback = callback;
    m_savedFrame = *frame;
    if (frame->frame_length > 0) {
        // The first argument is 1 for a stored frame, where ParseData passes 0 for running bytes.
        m_demux.InputData(1, frame->frame, static_cast<uint32_t>(frame->frame_length));
    }
    return SP_OK;
}

int32_t CHikPsStream::ParseIndexFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame, IIndexCallBack* callback)
{
    if (index == nullptr || frame == nullptr || frame->frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_dataList.Clear();
    m_indexCallback = callback;
    m_savedIndex = *index;
    m_savedFrame = *frame;
    if (frame->frame_length > 0) {
        m_demux.InputData(1, frame->frame, static_cast<uint32_t>(frame->frame_length));
    }
    return SP_OK;
}

void CHikPsStream::OnDemuxFrame(const SP_FRAME_INFO* frame)
{
    SP_FRAME_INFO copy = *frame;
    uint8_t* bytes = m_dataList.AddCopy(frame->frame, frame->frame_length);
    // Without a copy the frame still goes out, with the pointers the demultiplexer gave it.
    if (bytes != nullptr) {
        copy.frame = bytes;
        copy.body = bytes;
    }
    if (copy.frame_type == SP_FRAME_VIDEO) {
        copy.sequence = m_videoFrames++;
    } else if (copy.frame_type == SP_FRAME_AUDIO) {
        copy.sequence = m_audioFrames++;
    }
    if (m_callback != nullptr) {
        m_callback->OnFrame(&copy);
    }
    if (m_indexCallback != nullptr) {
        // Changed after OnFrame has run, so only the index callback sees the stored frame's bytes
        // here; body still points at the payloads.
        copy.frame = m_savedFrame.frame;
        copy.frame_length = m_savedFrame.frame_length;
        SP_INDEX_INFO index = m_savedIndex;
        m_indexCallback->OnIndex(&index, &copy);
    }
}

} // namespace StreamParser
} // namespace Orvik
