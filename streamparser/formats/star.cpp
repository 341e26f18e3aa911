/*
 * Reads streams in which an index block describes the frames stored right behind it. ParseData
 * scans for an index, ReadStarIndex queues its entries, and ParseHeader then takes one entry per
 * frame, so sizes and types come from the queue and not from the frame bytes. OnFrame picks a
 * converter by stream type before the callback sees the frame. The file class only indexes while
 * scanning and does its own conversion in ReadFrame.
 */
#include "streamparser/formats/star.h"

#include <cstring>
#include <new>

#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/formats/hikprivate.h"
#include "streamparser/formats/hikps.h"
#include "streamparser/formats/othermaker.h"
#include "streamparser/formats/ps.h"
#include "streamparser/formats/vxav.h"

namespace Orvik {
namespace StreamParser {

namespace {

// Shared by ReadStarIndex and ParseHeader, so the frame rate is worked out from the same kinds of
// entry that later come out as video.
bool isVideoKind(int kind)
{
    return kind == 2 || kind == 3 || kind == 10 || kind == 11;
}

} // namespace

CStarStream::CStarStream()
    : m_nested(this)
{
}

CStarStream::~CStarStream() = default;

// Returns false only when more data is needed, with nothing queued yet, so the caller can retry
// the whole index. True with the position unmoved means no usable index here; true with it moved
// past the entries means frames follow.
bool CStarStream::ReadStarIndex(CLogicData* input, int* position)
{
    const uint8_t* header = input->GetData(*position, indexHeader);
    if (header == nullptr) {
        return false;
    }
    // Read as signed, so a count of 0x8000 or more turns negative and is rejected along with zero.
    const int count = static_cast<int16_t>(ReadLE16(header + 16));
    if (count <= 0) {
        return true;
    }
    const uint8_t* entries = input->GetData(*position + indexHeader, count * entryBytes);
    if (entries == nullptr) {
        return false;
    }
    uint8_t copy[indexHeader];
    memcpy(copy, header, indexHeader);
    int videos = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    try {
        for (int e = 0; e < count; ++e) {
            const uint8_t* entry = entries + e * entryBytes;
            const uint32_t time = ReadLE32(entry + 4);
            if (isVideoKind(ReadLE16(entry + 18))) {
                ++videos;
                last = time;
                if (first == 0) {
                    first = time;
                }
            }
            // Entries of size 0 are not queued but still count in m_framesToRead. Once the queue
            // runs empty, ParseHeader answers those rounds with a zero-length frame without
            // header.
            if (ReadLE32(entry) != 0) {
                std::array<uint8_t, entryBytes> kept;
                memcpy(kept.data(), entry, entryBytes);
                m_pending.push_back(kept);
            }
        }
    } catch (const std::bad_alloc&) {
        return true;
    }
    // 26 video entries running from 1000 to 2000 give 25 * 1000 / 1000 = 25. The test keeps the
    // divisor above zero; when it fails, the rate of an earlier index stays in force.
    if (last > first) {
        m_frameRate = static_cast<int32_t>(int64_t(videos - 1) * 1000 / (last - first));
    }
    memcpy(m_header, copy, indexHeader);
    m_framesToRead = count;
    *position += indexHeader + count * entryBytes;
    return true;
}

// Alternates between two states: while m_framesToRead is above zero, frames are cut off one after
// another, otherwise bytes are scanned for the next index. The count and the queue are members, so
// a call that runs out of data in mid-block resumes there on the next one.
int32_t CStarStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_dataList.Clear();
    m_callback = callback;
    OnBegin();
    const int n = input->GetSize();
    uint32_t window = 0xFFFFFFFF;
    int i = 0;
    int frameEnd = 0;
    int last = 0;
    for (;;) {
        while (m_framesToRead > 0) {
            SP_FRAME_INFO frame;
            memset(&frame, 0, sizeof(frame));
            // False means the frame's bytes are not all there. Its entry is still queued and the
            // count untouched, so keeping the data from i lets the next call try the same frame
            // again.
            if (!ParseHeader(input, i, &frame)) {
                OnEnd();
                return input->SaveRemain(i);
            }
            input->SetFramePos(i + (frame.body - frame.frame), i);
            --m_framesToRead;
            i += frame.frame_length;
            frameEnd = i;
            // Forgets the bytes seen before the frame, so that they cannot form a start mark
            // together with the bytes after it.
            window = 0xFFFFFFFF;
            OnFrame(&frame);
        }
        if (i >= n) {
            break;
        }
        window = window << 8 | input->GetByte(i);
        last = i;
        if (IsFrameStart(window)) {
            // The window is complete at its fourth byte, so the mark began three bytes back.
            int position = i - 3;
            if (!ReadStarIndex(input, &position)) {
                OnEnd();
                return input->SaveRemain(i - 3);
            }
            window = 0xFFFFFFFF;
            // An unmoved position means the index was not usable, and the scan goes on with the
            // next byte.
            if (position != i - 3) {
                i = position;
                frameEnd = i;
                continue;
            }
        }
        ++i;
    }
    OnEnd();
    // Keeps the last four scanned bytes, so a mark split between two calls is still found: with
    // 100 bytes scanned, last is 99 and data from 96 stays. frameEnd is the lower limit, since
    // bytes of frames already handed on must not be scanned again.
    int keep = last >= 3 ? last - 3 : 0;
    if (keep < frameEnd) {
        keep = frameEnd;
    }
    return input->SaveRemain(keep < n ? keep : n);
}

// Describes the frame at start from the oldest queued entry. The entry is removed only once the
// frame's data is available or its size is refused.
bool CStarStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (m_pending.empty()) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    const uint8_t* entry = m_pending.front().data();
    const uint32_t size = ReadLE32(entry);
    if (size > static_cast<uint32_t>(COtherMakerStream::maxFrameBytes)) {
        // No frame is that large: the entry is dropped, not waited for.
        m_pending.pop_front();
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    frame->stream_type = SP_STREAM_STAR;
    frame->frame = input->GetData(start, static_cast<int>(size));
    if (frame->frame == nullptr) {
        return false;
    }
    frame->body = frame->frame;
    frame->frame_length = static_cast<int32_t>(size);
    frame->body_length = frame->frame_length;
    const int kind = ReadLE16(entry + 18);
    if (isVideoKind(kind)) {
        frame->frame_type = SP_FRAME_VIDEO;
        frame->frame_sub_type = kind == 3 || kind == 11 ? SP_VIDEO_I : SP_VIDEO_P;
        frame->width = ReadLE16(entry + 14);
        frame->height = ReadLE16(entry + 16);
        frame->frame_rate = m_frameRate;
        // Entry times are relative to the base time in the index header.
        frame->timestamp = static_cast<int32_t>(ReadLE32(m_header + 8) + ReadLE32(entry + 4));
        frame->sequence = m_videoCount++;
        frame->deinterlace = 2;
        // The fifth byte stays zero and ends the string for strcmp; upper-casing makes the match
        // ignore case.
        char code[5] = {};
        memcpy(code, entry + 8, 4);
        ToUpperAscii(code, 4);
        const uint8_t* d = frame->frame;
        if (!strcmp(code, "X264") || !strcmp(code, "H264")) {
            frame->encode_type = SP_VIDEO_H264_ES;
        } else if (!strcmp(code, "SVM4") || !strcmp(code, "M4S2")) {
            frame->encode_type = SP_VIDEO_MPEG4;
        } else if (!strcmp(code, "HKH4")) {
            // This code covers two layouts, told apart by the first four bytes. With neither, the
            // stream type becomes 0 and OnFrame passes the frame on unconverted.
            const bool pack = size >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xBA;
            const bool group = size >= 4 && d[0] == 1 && d[1] == 0 && d[2] == 0 && d[3] == 0;
            frame->stream_type = pack ? SP_STREAM_HIK_PS : group ? SP_STREAM_HIK_PRIVATE : 0;
        } else if (!strcmp(code, "VXM4") || !strcmp(code, "VXH4")) {
            frame->stream_type = SP_STREAM_VXAV;
        } else if (!strcmp(code, "SVH4")) {
            frame->encode_type = SP_VIDEO_N264;
            frame->stream_type = SP_STREAM_LIYUAN;
        }
    } else {
        frame->frame_type = SP_FRAME_AUDIO;
    }
    m_pending.pop_front();
    return true;
}

void CStarStream::OnFrame(SP_FRAME_INFO* frame)
{
    if (m_callback == nullptr) {
        return;
    }
    // Taken before any converter changes the frame, because onNestedFrame builds its result from
    // the original bytes, length and stream type.
    m_last = *frame;
    switch (frame->stream_type) {
    case SP_STREAM_HIK_PS:
        readHikPs(frame);
        // Returns instead of breaking, as onNestedFrame calls the callback itself and the raw
        // frame must not follow.
        return;
    case SP_STREAM_HIK_PRIVATE:
        if (m_hikPrivate == nullptr) {
            m_hikPrivate.reset(new (std::nothrow) CHikPrivateStream);
        }
        if (m_hikPrivate != nullptr) {
            m_hikPrivate->ParseFrame(this, frame);
        }
        break;
    case SP_STREAM_VXAV:
        if (m_vxav == nullptr) {
            m_vxav.reset(new (std::nothrow) CVXAVStream);
        }
        if (m_vxav != nullptr) {
            SP_INDEX_INFO index;
            memset(&index, 0, sizeof(index));
            if (m_vxav->ParseFrame(&index, frame) == SP_OK && frame->frame_type == SP_FRAME_VIDEO) {
                if (frame->frame_sub_type == SP_VIDEO_I) {
                    m_keyFrame = *frame;
                } else {
                    CFrameHelper::TakeKeyFrameFields(frame, m_keyFrame);
                }
            }
        }
        break;
    case SP_STREAM_LIYUAN:
        collectNals(frame);
        break;
    default:
        break;
    }
    m_callback->OnFrame(frame);
}

// Lays out the original frame and then its collected NAL units in one block: a frame of 1000 bytes
// with 900 collected gives a body at offset 1000 with length 900. The copy goes into m_dataList
// because m_assembly is reused for the next frame; the list is emptied when ParseData is next
// called.
void CStarStream::collectNals(SP_FRAME_INFO* frame)
{
    m_assembly.Clear();
    m_assembly.Write(frame->frame, static_cast<uint32_t>(frame->frame_length), false);
    CollectH264Nals(frame->frame, frame->frame_length, &m_assembly);
    uint8_t* copy = m_dataList.AddCopy(m_assembly.data(), static_cast<int>(m_assembly.used()));
    if (copy == nullptr) {
        return;
    }
    frame->body_length = static_cast<int32_t>(m_assembly.used()) - frame->frame_length;
    frame->frame = copy;
    frame->body = copy + frame->frame_length;
    frame->encode_type = SP_VIDEO_H264_ES;
}

void CStarStream::readHikPs(SP_FRAME_INFO* frame)
{
    if (m_hikPs == nullptr) {
        m_hikPs.reset(new (std::nothrow) CHikPsStream);
        if (m_hikPs == nullptr) {
            return;
        }
    }
    // The frame's packs are one stored frame: what they hold comes out now,
    // as one frame.
    m_hikPs->ParseFrame(frame, &m_nested);
}

int32_t CStarStream::CNested::OnFrame(const SP_FRAME_INFO* frame)
{
    m_owner->onNestedFrame(frame);
    return 0;
}

// Joins the stored frame and the body found inside it. The remaining fields come from the nested
// parser, while bytes, length and stream type are those of the stored frame.
void CStarStream::onNestedFrame(const SP_FRAME_INFO* found)
{
    if (m_callback == nullptr) {
        return;
    }
    m_assembly.Clear();
    m_assembly.Write(m_last.frame, static_cast<uint32_t>(m_last.frame_length), false);
    if (found->body != nullptr && found->body_length > 0) {
        m_assembly.Write(found->body, static_cast<uint32_t>(found->body_length), false);
    }
    uint8_t* copy = m_dataList.AddCopy(m_assembly.data(), static_cast<int>(m_assembly.used()));
    if (copy == nullptr) {
        return;
    }
    SP_FRAME_INFO frame = *found;
    frame.frame = copy;
    frame.body = copy + m_last.frame_length;
    frame.frame_length = m_last.frame_length;
    frame.stream_type = m_last.stream_type;
    m_callback->OnFrame(&frame);
}

CStarFile::CStarFile()
    : CFileParseBase(new (std::nothrow) CStarStream)
{
}

CStarFile::~CStarFile() = default;

int32_t CStarFile::OnFrame(const SP_FRAME_INFO* frame)
{
    indexFrame(frame, false);
    return SP_OK;
}

int32_t CStarFile::ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    const int32_t result = CFileParseBase::ReadFrame(index, frame);
    if (result != SP_OK) {
        return result;
    }
    // Kept so that the VXAV case can undo every change its parser makes except the body.
    m_saved = *frame;
    if (frame->frame_type != SP_FRAME_VIDEO) {
        return SP_OK;
    }
    SP_INDEX_INFO context;
    memset(&context, 0, sizeof(context));
    switch (frame->stream_type) {
    case SP_STREAM_HIK_PS:
        appendConverted(frame, ExtractPsPayloads);
        break;
    case SP_STREAM_HIK_PRIVATE:
        if (m_hikPrivate == nullptr) {
            m_hikPrivate.reset(new (std::nothrow) CHikPrivateStream);
        }
        if (m_hikPrivate != nullptr) {
            m_hikPrivate->ParseFrame(&context, frame);
        }
        break;
    case SP_STREAM_VXAV:
        if (m_vxav == nullptr) {
            m_vxav.reset(new (std::nothrow) CVXAVStream);
        }
        if (m_vxav != nullptr) {
            m_vxav->ParseFrame(&context, frame);
            uint8_t* body = frame->body;
            const int32_t bodyLength = frame->body_length;
            *frame = m_saved;
            frame->body = body;
            frame->body_length = bodyLength;
        }
        break;
    case SP_STREAM_LIYUAN:
        appendConverted(frame, CollectH264Nals);
        frame->encode_type = SP_VIDEO_H264_ES;
        frame->stream_type = SP_STREAM_LIYUAN;
        break;
    default:
        break;
    }
    return SP_OK;
}

// Puts the source bytes first and the converter's output behind them, so frame_length still
// measures the source and body starts right after it. The result lives in m_convert, which the
// next conversion overwrites. If the first write fails, the frame is left as it was.
void CStarFile::appendConverted(SP_FRAME_INFO* frame, int (*convert)(const uint8_t*, int, CSPBuffer*))
{
    m_convert.Clear();
    if (m_convert.Write(frame->frame, static_cast<uint32_t>(frame->frame_length), false) != 0) {
        return;
    }
    convert(frame->frame, frame->frame_length, &m_convert);
    frame->frame = m_convert.data();
    frame->body = frame->frame + frame->frame_length;
    frame->body_length = static_cast<int32_t>(m_convert.used()) - frame->frame_length;
}

} // namespace StreamParser
} // namespace Orvik
