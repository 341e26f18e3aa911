/*
 * Joins packets into frames, both for a running stream and for stored frames read again. ParseData
 * finds packets, gathers those with one number through append into m_packets (whole packets) and
 * m_data (their payloads), and has ParseHeader build a record from both when the number changes.
 * That record's frame and body lie in one copy, packets first and data right behind.
 * CKaerFile::ReadFrame gets the same layout by having assemble work on the stored bytes. The
 * buffers must be emptied between frames.
 */
#include "streamparser/formats/kaer.h"

#include <cstring>
#include <new>

#include "streamparser/core/ResultCode.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { packetHeaderBytes = 12, packetReserve = 1024 * 1024, kindAudio = 0x50, defaultRate = 25 };

// Takes the 12 header bytes and the first four of the payload, which isPacket needs.
bool readHead(CLogicData* input, int at, uint8_t* head)
{
    if (input->GetSize() - at < CKaerStream::headBytes) {
        return false;
    }
    for (int i = 0; i < CKaerStream::headBytes; ++i) {
        head[i] = input->GetByte(at + i);
    }
    return true;
}

bool isPacket(const uint8_t* head)
{
    return head[12] == 0 && head[13] == 0 && head[14] == 0 && head[15] == 1;
}

// Low byte first: 2C 01 is frame 300.
int frameNumber(const uint8_t* head)
{
    return head[0] | head[1] << 8;
}

} // namespace

CKaerStream::CKaerStream()
{
    m_packets.Reserve(packetReserve);
}

int32_t CKaerStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_dataList.Clear();
    m_callback = callback;
    OnBegin();
    const int size = input->GetSize();
    bool collecting = false;
    int frameStart = 0;
    uint8_t previous[headBytes] = {};
    uint8_t current[headBytes];
    int s = 0;
    for (; s + headBytes < size;) {
        readHead(input, s, current);
        if (!isPacket(current)) {
            ++s;
            continue;
        }
        if (!collecting) {
            // The first packet is its own predecessor, so the comparison below cannot report a
            // frame before one is collected.
            memcpy(previous, current, headBytes);
            frameStart = s;
            collecting = true;
        }
        const int payload = current[10] | current[11] << 8;
        if (size - s < payload + packetHeaderBytes) {
            break;
        }
        // With packets numbered 7, 7, 8 the third completes frame 7 and is then appended as the
        // first packet of frame 8.
        if (frameNumber(current) != frameNumber(previous)) {
            SP_FRAME_INFO frame;
            memset(&frame, 0, sizeof(frame));
            if (!ParseHeader(input, frameStart, &frame)) {
                break;
            }
            input->SetFramePos(frameStart, frameStart);
            OnFrame(&frame);
            m_packets.Clear();
            m_data.Clear();
            frameStart = s;
        }
        append(input, s, payload, current[9]);
        memcpy(previous, current, headBytes);
        s += payload + packetHeaderBytes;
    }
    OnEnd();
    // The kept input brings these packets round again, so leaving them here would double them in
    // the next call.
    m_packets.Clear();
    m_data.Clear();
    // The unfinished frame is collected again from its first packet.
    const int keep = collecting ? frameStart : s;
    return keep < size ? input->SaveRemain(keep) : input->SaveRemain(size);
}

void CKaerStream::append(CLogicData* input, int at, int payload, uint8_t kind)
{
    const int total = payload + packetHeaderBytes;
    // Past 16 MiB a packet is refused whole, for both buffers, while ParseData walks on to the
    // next one.
    if (m_packets.used() + static_cast<uint64_t>(total) > maxFrameBytes) {
        return;
    }
    const uint8_t* packet = input->GetData(at, total);
    if (packet == nullptr) {
        return;
    }
    m_packets.Write(packet, static_cast<uint32_t>(total), false);
    // Sound, and video marked so, leave the payload's start code out.
    const int skip = kind == kindAudio || (kind & 0x80) != 0 ? 4 : 0;
    // Also keeps the unsigned size below from wrapping when a payload is shorter than the four
    // bytes to skip.
    if (payload > skip) {
        m_data.Write(packet + packetHeaderBytes + skip, static_cast<uint32_t>(payload - skip), false);
    }
}

bool CKaerStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    uint8_t head[headBytes];
    if (!readHead(input, start, head)) {
        return false;
    }
    CSPBuffer joined;
    // Two packets with 1000 payload bytes each and no skip give a frame of 2024 bytes and a body
    // of 2000, which starts at offset 2024 of the same copy.
    joined.Write(m_packets.data(), m_packets.used(), false);
    joined.Write(m_data.data(), m_data.used(), false);
    // Null for a frame whose packets were all refused: a record of nothing.
    uint8_t* copy = m_dataList.AddCopy(joined.data(), static_cast<int>(joined.used()));
    frame->stream_type = SP_STREAM_KAER;
    frame->timestamp = head[8];
    frame->frame = copy;
    frame->frame_length = copy != nullptr ? static_cast<int32_t>(m_packets.used()) : 0;
    frame->body = copy != nullptr ? copy + frame->frame_length : nullptr;
    frame->body_length = copy != nullptr ? static_cast<int32_t>(m_data.used()) : 0;
    if (head[9] == kindAudio) {
        frame->frame_type = SP_FRAME_AUDIO;
        frame->encode_type = SP_AUDIO_G711A;
        frame->sample_rate = 8000;
        frame->bits_per_sample = 8;
        frame->channels = 1;
        frame->sequence = ++m_audioCount;
        return true;
    }
    frame->frame_type = SP_FRAME_VIDEO;
    frame->encode_type = SP_VIDEO_H264_ES;
    frame->deinterlace = 2;
    m_parser.ParseFrameInfo(frame->body, frame->body_length, frame);
    // Set again so that the codec stays H.264 whatever ParseFrameInfo has written.
    frame->encode_type = SP_VIDEO_H264_ES;
    frame->sequence = ++m_videoCount;
    // The first packet's header as read: a packet may be shorter than it.
    estimateRate(head);
    FillKeyFrameInfo(frame);
    frame->frame_rate = m_rate != 0 ? m_rate : defaultRate;
    return true;
}

// Counts frames per 100 ticks of header byte 8, which wraps at 100: from 96 to 0 is -96 + 100 = 4.
// Steps of 4 reach 100 after 25 frames, giving a rate of 25. m_videoCount must already include
// this frame, since 1 marks the one with no predecessor.
void CKaerStream::estimateRate(const uint8_t* head)
{
    if (m_videoCount == 1) {
        m_tickSum = 0;
    } else {
        int step = head[8] - m_previousVideo[8];
        if (m_previousVideo[8] > head[8]) {
            step += 100;
        }
        m_tickSum += step;
        ++m_tickFrames;
        if (m_tickSum >= 100) {
            m_rate = m_tickFrames;
            m_tickSum = 0;
            m_tickFrames = 0;
        }
    }
    memcpy(m_previousVideo, head, headBytes);
}

CKaerFile::CKaerFile()
    : CFileParseBase(new (std::nothrow) CKaerStream)
{
}

int32_t CKaerFile::ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    const int32_t result = readFrameBytes(index, frame);
    if (result != SP_OK) {
        return result;
    }
    m_assembly.Clear();
    if (frame->frame_type == SP_FRAME_VIDEO || frame->frame_type == SP_FRAME_AUDIO) {
        assemble(m_read.data(), frame->frame_length, frame->frame_type == SP_FRAME_AUDIO);
    }
    const uint32_t built = m_assembly.used();
    frame->frame = m_copies.AddCopy(m_assembly.data(), static_cast<int>(built));
    frame->body = frame->frame != nullptr ? frame->frame + frame->frame_length : nullptr;
    frame->body_length = frame->frame != nullptr ? static_cast<int32_t>(built) - frame->frame_length : 0;
    m_assembly.Clear();
    // An empty assembly is no failure, as for a type that is neither picture nor sound; only bytes
    // that could not be copied are.
    return built == 0 || frame->frame != nullptr ? SP_OK : SP_ERR_MEMORY;
}

void CKaerFile::assemble(const uint8_t* bytes, int length, bool audio)
{
    // The stored bytes go in first, so that ReadFrame finds the data at offset frame_length.
    if (m_assembly.Write(bytes, static_cast<uint32_t>(length), false) != 0) {
        return;
    }
    int frameNumber = -1;
    // Packets of the frame's number only; one that would reach past the
    // frame's bytes ends the assembly.
    for (int p = 0; p + packetHeaderBytes <= length;) {
        // Packets must lie back to back from byte 0; unlike in ParseData, no start code is
        // searched for.
        const uint8_t* packet = bytes + p;
        const int number = packet[0] | packet[1] << 8;
        const int payload = packet[10] | packet[11] << 8;
        if (frameNumber < 0) {
            frameNumber = number;
        } else if (number != frameNumber) {
            break;
        }
        if (p + packetHeaderBytes + payload > length) {
            break;
        }
        const int skip = audio || (packet[9] & 0x80) != 0 ? 4 : 0;
        if (payload > skip
            && m_assembly.Write(packet + packetHeaderBytes + skip, static_cast<uint32_t>(payload - skip), false) != 0) {
            return;
        }
        p += packetHeaderBytes + payload;
    }
}

} // namespace StreamParser
} // namespace Orvik
