#include "streamparser/formats/vxold.h"

#include <cstring>
#include <new>

#include "streamparser/core/ResultCode.h"
#include "streamparser/formats/hb.h"
#include "streamparser/formats/newstream.h"
#include "streamparser/formats/oldformat.h"
#include "streamparser/formats/vxpt.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum : uint32_t {
    audioCode = 0x000001F0,
    blockCode = 0x000001F2,
    videoWord = 0x56585054,
    vosCode = 0x000001B0,
    vopCode = 0x000001B6,
};

bool startLike(uint32_t word)
{
    return word == 0 || word == 1 || (word >> 8) == 1;
}

bool isSubFormatWord(uint32_t w)
{
    return (w >= 0x000001FA && w <= 0x000001FD) || w == blockCode || w == videoWord || w == vosCode || w == vopCode;
}

// A sound frame may end at the next sound frame or at the first video
// frame: which of them comes in the same input as the sound frame must not
// decide whether the sound frame is damaged.
bool endsAudio(uint32_t word)
{
    return word == audioCode || isSubFormatWord(word);
}

} // namespace

int32_t CVXOldStream::GetStreamType()
{
    return m_inner != nullptr ? m_inner->GetStreamType() : 0;
}

int32_t CVXOldStream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    return m_inner != nullptr ? m_inner->ParseEnd(input, callback) : SP_OK;
}

int CVXOldStream::classify(CLogicData* input, uint32_t w, int p)
{
    if (w == blockCode) {
        return 5;
    }
    if (w == videoWord) {
        return 3;
    }
    if (w == vosCode || w == vopCode) {
        return 0;
    }
    // Where the payload begins behind the header tells the variant.
    const bool bd = w == 0x000001FB || w == 0x000001FD;
    const int offsets[3] = { bd ? 16 : 8, bd ? 8 : 16, bd ? 20 : 12 };
    const int kinds[3] = { 4, 192, 193 };
    for (int k = 0; k < 3; ++k) {
        uint32_t word = 0;
        if (!OldFormatWord(input, p + offsets[k], &word)) {
            return -1;
        }
        if (startLike(word)) {
            return kinds[k];
        }
    }
    return 0;
}

int32_t CVXOldStream::switchTo(int kind, CLogicData* input, IFrameCallBack* callback)
{
    if (kind == 3) {
        m_inner.reset(new (std::nothrow) CVXPTStream);
    } else if (kind == 5) {
        m_inner.reset(new (std::nothrow) CHBStream);
    } else {
        m_inner.reset(new (std::nothrow) CNewStream(kind));
    }
    if (m_inner == nullptr) {
        return SP_ERR_UNRECOGNISED;
    }
    if (m_inner->Init() != SP_OK) {
        return SP_ERR_MEMORY;
    }
    return m_inner->ParseData(input, callback);
}

bool CVXOldStream::readAudio(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    uint32_t next = 0;
    if (m_mode == unknownMode) {
        SP_FRAME_INFO longForm;
        memset(&longForm, 0, sizeof(longForm));
        if (!ReadOldFormatAudio(input, start, 16, &longForm) || !ReadOldFormatAudio(input, start, 8, frame)) {
            return false;
        }
        const bool shortFits = !OldFormatWord(input, start + frame->frame_length, &next) || endsAudio(next);
        const bool longFits = !OldFormatWord(input, start + longForm.frame_length, &next) || endsAudio(next);
        if (shortFits) {
            m_mode = shortHeaders;
        } else if (longFits) {
            m_mode = longHeaders;
            *frame = longForm;
        } else {
            frame->parse_status = SP_STATUS_NO_HEADER;
            frame->frame_length = 4;
        }
    } else {
        if (!ReadOldFormatAudio(input, start, m_mode == longHeaders ? 16 : 8, frame)) {
            return false;
        }
        if (OldFormatWord(input, start + frame->frame_length, &next) && !endsAudio(next)) {
            frame->parse_status = SP_STATUS_NO_HEADER;
            frame->frame_length = 4;
        }
    }
    frame->stream_type = m_mode == longHeaders ? 5 : 4;
    if (frame->parse_status != SP_STATUS_OK) {
        frame->body_length = 0;
    }
    return true;
}

void CVXOldStream::deliver(IFrameCallBack* callback)
{
    for (SP_OLD_FRAME_ENTRY& entry : m_pending) {
        callback->OnFrame(&entry.info);
    }
    m_pending.clear();
}

int32_t CVXOldStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (m_inner != nullptr) {
        return m_inner->ParseData(input, callback);
    }
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_pending.clear();
    const int n = input->GetSize();
    uint32_t window = 0xFFFFFFFF;
    int last = 0;
    int frameEnd = 0;
    for (int i = 0; i < n; ++i) {
        window = window << 8 | input->GetByte(i);
        if (window == audioCode) {
            const int start = i - 3;
            SP_OLD_FRAME_ENTRY entry;
            memset(&entry, 0, sizeof(entry));
            if (!readAudio(input, start, &entry.info)) {
                deliver(callback);
                return input->SaveRemain(start);
            }
            entry.info.sequence = m_frameCount++;
            i = start + entry.info.frame_length - 1;
            last = i;
            frameEnd = start + entry.info.frame_length;
            input->SetFramePos(start + (entry.info.body - entry.info.frame), start);
            input->GetFrameFilePos(&entry.bodyOffset, &entry.frameOffset);
            try {
                m_pending.push_back(entry);
            } catch (const std::bad_alloc&) {
                return SP_ERR_MEMORY;
            }
            window = 0xFFFFFFFF;
        } else if (isSubFormatWord(window)) {
            const int kind = classify(input, window, i - 3);
            if (kind < 0) {
                // The bytes that tell the sub-format come with the next input.
                deliver(callback);
                return input->SaveRemain(i - 3);
            }
            m_pending.clear();
            if (kind == 0) {
                input->SaveRemain(n);
                return SP_OK;
            }
            return switchTo(kind, input, callback);
        } else {
            last = i;
        }
    }
    deliver(callback);
    int keep = last >= 3 ? last - 3 : 0;
    if (keep < frameEnd) {
        keep = frameEnd;
    }
    return input->SaveRemain(keep);
}

CVXOldFile::CVXOldFile()
    : CFileParseBase(new (std::nothrow) CVXOldStream)
{
}

int32_t CVXOldFile::OnFrame(const SP_FRAME_INFO* frame)
{
    if (frame->stream_type == 5) {
        Stop();
        return SP_OK;
    }
    if (m_demux != nullptr && m_demux->GetStreamType() == 0 && m_callback != nullptr) {
        const SP_OLD_FRAME_ENTRY* entry = reinterpret_cast<const SP_OLD_FRAME_ENTRY*>(frame);
        SP_INDEX_INFO index;
        memset(&index, 0, sizeof(index));
        // Counted from the first byte fed, as the demultiplexer sees the
        // stream: a range's entries must point into the file all the same.
        index.body_offset = entry->bodyOffset + rangeStart();
        index.frame_offset = entry->frameOffset + rangeStart();
        SP_FRAME_INFO copy = *frame;
        return m_callback->OnIndex(&index, &copy);
    }
    return CFileParseBase::OnFrame(frame);
}

} // namespace StreamParser
} // namespace Orvik
