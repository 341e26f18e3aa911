/*
 * Each packet passes through two steps: ParseHeader measures it and keeps its last mark and kind
 * in m_last and m_kind, and OnFrame decides from those two what to do with it. OnFrame therefore
 * relies on ParseHeader having run for the same packet. Video bodies gather in m_assembly, which
 * outlives a pass, so a picture may span several ParseData calls.
 */
#include "streamparser/formats/h3c.h"

#include <new>

#include "streamparser/es/H264ESParser.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { headerBytes = 24, assemblyReserve = 16384, kindAudio = 0, kindVideo = 6 };

} // namespace

CH3cStream::CH3cStream()
{
    m_assembly.Reserve(assemblyReserve);
}

int32_t CH3cStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    // Frees the pictures handed out by the previous pass, so their pointers hold only until the
    // next call.
    m_dataList.Clear();
    return CStreamParseBase::ParseData(input, callback);
}

bool CH3cStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (input->GetSize() - start < headerBytes) {
        return false;
    }
    // The field at offset 18 leaves out the header: a value of 1000 makes a packet of 1024 bytes.
    if (!takeFrame(input, start, int64_t(le16(input, start + 18)) + headerBytes, headerBytes, frame)) {
        return false;
    }
    m_last = (input->GetByte(start + 12) & 0x80) != 0;
    m_kind = input->GetByte(start + 17);
    return true;
}

void CH3cStream::OnFrame(SP_FRAME_INFO* frame)
{
    if (frame->parse_status != SP_STATUS_OK) {
        return;
    }
    if (m_kind == kindAudio) {
        frame->frame = frame->body;
        frame->frame_length = frame->body_length;
        frame->frame_type = SP_FRAME_AUDIO;
        frame->encode_type = 0;
        frame->bits_per_sample = 16;
        frame->channels = 1;
        frame->sample_rate = 8000;
        frame->sequence = m_audioFrames++;
        COtherMakerStream::OnFrame(frame);
        return;
    }
    if (m_kind != kindVideo) {
        return;
    }
    if (m_parser == nullptr) {
        m_parser.reset(new (std::nothrow) CH264ESParser);
        if (m_parser == nullptr) {
            return;
        }
    }
    // Checked before writing, so the joined data never passes maxFrameBytes; the part gathered so
    // far goes together with this packet.
    if (m_assembly.used() + static_cast<uint64_t>(frame->body_length) > maxFrameBytes) {
        m_assembly.Clear();
        return;
    }
    m_assembly.Write(frame->body, static_cast<uint32_t>(frame->body_length), false);
    if (!m_last) {
        return;
    }
    // The record needs bytes of its own because m_assembly is emptied at once for the next
    // picture, even when the copy fails.
    uint8_t* copy = m_dataList.AddCopy(m_assembly.data(), static_cast<int>(m_assembly.used()));
    const int32_t length = static_cast<int32_t>(m_assembly.used());
    m_assembly.Clear();
    if (copy == nullptr) {
        return;
    }
    frame->frame = copy;
    frame->body = copy;
    frame->frame_length = length;
    frame->body_length = length;
    frame->frame_type = SP_FRAME_VIDEO;
    frame->encode_type = SP_VIDEO_H264;
    frame->deinterlace = 2;
    m_parser->ParseFrameInfo(copy, length, frame);
    frame->encode_type = SP_VIDEO_H264;
    frame->sequence = m_videoFrames++;
    COtherMakerStream::OnFrame(frame);
}

} // namespace StreamParser
} // namespace Orvik
