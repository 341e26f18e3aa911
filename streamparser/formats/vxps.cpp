/*
 * Cuts the stream at pack headers and turns each run between two of them into one video or sound
 * record; for files it also reads an indexed frame back as bare payload. ParseData finds the runs,
 * and ParseFrame walks a run's packets, sending maps to readMap and media packets to readPes.
 * Codec, sizes, stamps and clocks stay in members from run to run, so a run without a map is
 * described by the last map read. Payload gathers in m_payload, which has to be emptied between
 * runs, while the bodies handed out are copies held in m_copies.
 */
#include "streamparser/formats/vxps.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"

namespace Orvik {
namespace StreamParser {

namespace {

// descriptorBytes reaches just past the packed time, the last field readMap takes at offset 16.
// pesHead is the fixed part of a PES header, up to and including its header-data length byte.
enum { descriptorBytes = 20, bias = 0x6902, pesHead = 9 };

// A codec number outside the list gives SP_ENCODE_NONE; the frame is still handed on.
int32_t videoEncode(int codec)
{
    switch (codec) {
    case 1:
        return SP_VIDEO_MPEG4;
    case 2:
        return SP_VIDEO_H264;
    case 5:
        return SP_VIDEO_MJPEG;
    case 8:
        return SP_VIDEO_H264_ES;
    case 11:
        return SP_VIDEO_SVAC;
    case 12:
        return SP_VIDEO_H265;
    default:
        return SP_ENCODE_NONE;
    }
}

void copyClock(const SP_DATE_TIME& clock, SP_FRAME_INFO* frame)
{
    frame->year = clock.year;
    frame->month = clock.month;
    frame->day = clock.day;
    frame->hour = clock.hour;
    frame->minute = clock.minute;
    frame->second = clock.second;
    frame->millisecond = clock.millisecond;
}

} // namespace

// Each early return relies on the higher fields being in range already: seconds of 75 stay as they
// are while the milliseconds are below 1000. For example, 23:59:59 with 1500 ms becomes second 60
// and 500 ms, then minute 60, then hour 24, and ends as 00:00:00.500 on the next day.
void NormaliseDateTime(SP_DATE_TIME* t)
{
    if (t->millisecond <= 999) {
        return;
    }
    t->second += t->millisecond / 1000;
    t->millisecond %= 1000;
    if (t->second <= 59) {
        return;
    }
    t->minute += t->second / 60;
    t->second %= 60;
    if (t->minute <= 59) {
        return;
    }
    t->hour += t->minute / 60;
    t->minute %= 60;
    if (t->hour <= 23) {
        return;
    }
    t->day += t->hour / 24;
    t->hour %= 24;
    // Whole months off, not day 1 of the next: the 26-hour step of a wrapped stamp would land a day early.
    while (t->month >= 1 && t->month <= 12 && t->day > DaysInMonth(t->year, t->month)) {
        // The current month's days come off before the month moves on, because the next month may
        // have another length. Day 32 of December becomes day 1, month 13, and so January of the
        // following year.
        t->day -= DaysInMonth(t->year, t->month);
        if (++t->month > 12) {
            t->month = 1;
            ++t->year;
        }
    }
}

CVXPSStream::CVXPSStream() = default;

// Moves a wall clock on by the distance between two stamps, at 45 counts to the millisecond. A
// stamp below the previous one is taken as a wrap: from 0xFFFFFFF0 to 74 is 90 counts, plus one is
// 91, which adds 2 ms. The largest step gives about 95 million ms, so the sum fits the signed
// field.
void CVXPSStream::advance(SP_DATE_TIME* clock, uint32_t* previous, uint32_t current)
{
    // Unsigned arithmetic gives the wrapped distance; the stamp counter
    // wrapping adds the one count the old recorders add.
    const uint32_t step = current >= *previous ? current - *previous : current - *previous + 1;
    clock->millisecond += static_cast<int32_t>(step / 45);
    NormaliseDateTime(clock);
    *previous = current;
}

int32_t CVXPSStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Bodies handed out during the previous call lie in this list, so a receiver must not count on
    // them once the next call begins.
    m_copies.Clear();
    m_callback = callback;
    const int n = input->GetSize();
    uint32_t window = 0xFFFFFFFF;
    int runStart = -1;
    for (int i = 0; i < n; ++i) {
        window = window << 8 | input->GetByte(i);
        if (!IsFrameStart(window)) {
            continue;
        }
        // The window ends on the last byte of the code, so the pack header began three bytes
        // earlier. That position closes the current run and opens the next.
        const int code = i - 3;
        if (runStart >= 0) {
            SP_FRAME_INFO frame;
            // ParseFrame picks its branch by frame_type and sets only the fields of that medium,
            // so the record must start out as zeros.
            memset(&frame, 0, sizeof(frame));
            const int length = code - runStart;
            uint8_t* run = input->GetData(runStart, length);
            if (ParseFrame(run, length, &frame) == 0) {
                // The frame is the run: frame_length counts its bytes, not
                // those of the payload copy.
                frame.frame_length = length;
                frame.frame = run;
                input->SetFramePos(runStart, runStart);
                OnFrame(&frame);
                // readPes appends, so without this the next body would begin with this run's
                // payload.
                m_payload.Clear();
            }
        }
        runStart = code;
        window = 0xFFFFFFFF;
    }
    if (runStart >= 0) {
        // The last run has no closing pack header yet. It is kept from its own header on and
        // walked afresh when more bytes arrive.
        input->SaveRemain(runStart);
    } else {
        // Three bytes are enough to complete a pack header code that is split between two calls.
        input->SaveRemain(n >= 3 ? n - 3 : 0);
    }
    return SP_OK;
}

// Takes the codec, format and clock of each medium from the map's entries. An entry that claims
// more bytes than the map holds ends the walk, and one with too short a descriptor is stepped over
// with the old values kept.
void CVXPSStream::readMap(const uint8_t* map, int length)
{
    // Start code, length, two flag bytes, then the program-stream info.
    if (length >= 10) {
        int at = 10 + ReadBE16(map + 8);
        if (at + 2 <= length) {
            const int entriesEnd = std::min(length, at + 2 + ReadBE16(map + at));
            at += 2;
            while (at + 4 <= entriesEnd) {
                const int id = map[at + 1];
                const int infoLength = ReadBE16(map + at + 2);
                const uint8_t* info = map + at + 4;
                if (at + 4 + infoLength > entriesEnd) {
                    break;
                }
                if (infoLength >= descriptorBytes && id == 0xE0) {
                    m_videoCodec = ReadBE16(info + 6);
                    // The mask keeps the unbiased value within 16 bits. A stored 0x7082 less
                    // 0x6902 is 0x0780, a width of 1920.
                    m_width = (ReadBE16(info + 8) - bias) & 0xFFFF;
                    m_height = (ReadBE16(info + 10) - bias) & 0xFFFF;
                    m_rateNum = ReadBE16(info + 12);
                    m_rateDen = ReadBE16(info + 14);
                    m_videoClock = DecodePackedTime(ReadLE32(info + 16));
                } else if (infoLength >= descriptorBytes && id == 0xC0) {
                    m_audioCodec = ReadBE16(info + 6);
                    m_sampleRate = ReadBE32(info + 8) - bias;
                    m_bits = (ReadBE16(info + 12) - bias) & 0xFFFF;
                    m_channels = (ReadBE16(info + 14) - bias) & 0xFFFF;
                    m_audioClock = DecodePackedTime(ReadLE32(info + 16));
                }
                at += 4 + infoLength;
            }
        }
    }
    // Set for every map, even one whose entries could not be read: a map is what marks the next
    // video frame as a key frame.
    m_keyFrame = true;
}

// Appends one packet's payload to m_payload and, if the header carries a time stamp, stores it in
// *stamp. Without one, or when the packet is refused, *stamp keeps its earlier value.
bool CVXPSStream::readPes(const uint8_t* pes, int length, uint32_t* stamp)
{
    if (length < pesHead) {
        return false;
    }
    const int flags = pes[7] >> 6;
    const int headerData = pes[8];
    // The length field counts from the byte after itself, so the two flag bytes, the length byte
    // and the header data come off to leave the payload.
    const int payloadLength = ReadBE16(pes + 4) - headerData - 3;
    if (payloadLength < 0 || pesHead + headerData + payloadLength > length) {
        return false;
    }
    if ((flags == 2 && headerData >= 5) || (flags == 3 && headerData >= 10)) {
        const uint8_t* b = pes + pesHead;
        // Builds the 33-bit, 90 kHz stamp already halved, so that it fits 32 bits and counts 45 to
        // the millisecond. A stamp of 90000 comes out as 32768 + 12224 + 8 = 45000, or 1000 ms. A
        // part whose marker bit is clear stays 0.
        uint32_t value = 0;
        if (b[0] & 1) {
            value |= uint32_t(b[0] & 0x0E) << 28 | uint32_t(b[1]) << 21;
        }
        if (b[2] & 1) {
            value |= uint32_t(b[2] & 0xFE) << 13 | uint32_t(b[3]) << 6;
        }
        if (b[4] & 1) {
            value |= uint32_t(b[4] & 0xFE) >> 2;
        }
        *stamp = value;
    }
    m_payload.Write(pes + pesHead + headerData, static_cast<uint32_t>(payloadLength), false);
    return true;
}

int32_t CVXPSStream::ParseFrame(const uint8_t* run, int length, SP_FRAME_INFO* frame)
{
    if (run == nullptr || length <= 0) {
        return -1;
    }
    for (int at = 0; at + 4 <= length;) {
        const uint32_t code = ReadBE32(run + at);
        // A pack header has no length field to jump by, so the walk goes through it byte by byte,
        // as it does through anything that is no start code.
        if ((code >> 8) != 1 || code == 0x000001BA || at + 6 > length) {
            ++at;
            continue;
        }
        const int next = at + 6 + ReadBE16(run + at + 4);
        switch (code & 0xFF) {
        case 0xBC:
            // A map reaching past the run is read as far as it lies in it.
            readMap(run + at, std::min(next, length) - at);
            break;
        case 0xC0:
            frame->frame_type = SP_FRAME_AUDIO;
            // A refused packet adds no payload, yet the run still counts as sound. With both media
            // in a run, the last packet decides the type.
            readPes(run + at, length - at, &m_audioStamp);
            m_keyFrame = false;
            break;
        case 0xE0:
            frame->frame_type = SP_FRAME_VIDEO;
            readPes(run + at, length - at, &m_videoStamp);
            break;
        // These packets are jumped whole, so that bytes inside them are not taken for start codes.
        case 0xBB:
        case 0xBD:
        case 0xBE:
        case 0xBF:
            break;
        default:
            ++at;
            continue;
        }
        at = next;
    }
    frame->stream_type = SP_STREAM_VXPS;
    if (frame->frame_type == SP_FRAME_VIDEO) {
        frame->encode_type = videoEncode(m_videoCodec);
        frame->sequence = ++m_videoCount;
        frame->deinterlace = 2;
        frame->frame_sub_type = m_keyFrame ? SP_VIDEO_I : SP_VIDEO_P;
        m_keyFrame = false;
        frame->width = m_width;
        frame->height = m_height;
        // Whole-number division: 30000 over 1001 gives 29. A zero divisor falls back to 25.
        frame->frame_rate = m_rateDen == 0 ? 25 : m_rateNum / m_rateDen;
        frame->timestamp = m_videoStamp / 45;
        if (frame->frame_sub_type == SP_VIDEO_I) {
            // A key frame follows a map, whose clock is taken as this frame's own time; equal
            // stamps make the step below zero.
            m_videoPrevious = m_videoStamp;
        }
        advance(&m_videoClock, &m_videoPrevious, m_videoStamp);
        copyClock(m_videoClock, frame);
        FillKeyFrameInfo(frame);
    } else if (frame->frame_type == SP_FRAME_AUDIO) {
        frame->encode_type = m_audioCodec;
        frame->sequence = ++m_audioCount;
        frame->sample_rate = static_cast<int32_t>(m_sampleRate);
        frame->bits_per_sample = m_bits;
        frame->channels = m_channels;
        frame->timestamp = m_audioStamp / 45;
        advance(&m_audioClock, &m_audioPrevious, m_audioStamp);
        copyClock(m_audioClock, frame);
    }
    frame->body_length = static_cast<int32_t>(m_payload.used());
    // A copy is needed because m_payload is reused for the next run. If none can be had, the body
    // length drops to 0 to match the null pointer.
    frame->body = m_copies.AddCopy(m_payload.data(), frame->body_length);
    if (frame->body == nullptr) {
        frame->body_length = 0;
    }
    frame->frame = frame->body;
    frame->frame_length = frame->body_length;
    return 0;
}

CVXPSFile::CVXPSFile()
    : CFileParseBase(new (std::nothrow) CVXPSStream)
{
}

// Reads the indexed bytes, then joins the payloads of the packets that match the frame's type.
// Packets of the other medium in the same run are left out, unlike in ParseFrame, which joins
// both. A frame of neither type gives an empty result.
int32_t CVXPSFile::ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    const int32_t result = readFrameBytes(index, frame);
    if (result != SP_OK) {
        return result;
    }
    const uint32_t code = frame->frame_type == SP_FRAME_VIDEO ? 0x000001E0u
        : frame->frame_type == SP_FRAME_AUDIO                 ? 0x000001C0u
                                                              : 0u;
    m_extract.Clear();
    const uint8_t* bytes = m_read.data();
    const int length = frame->frame_length;
    uint32_t window = 0xFFFFFFFF;
    for (int i = 0; code != 0 && i < length; ++i) {
        window = window << 8 | bytes[i];
        if (window != code) {
            continue;
        }
        window = 0xFFFFFFFF;
        // The packet starts 3 bytes before its stream id; one whose header
        // or payload would reach past the frame ends the extraction.
        const int packet = i - 3;
        if (packet + pesHead > length) {
            break;
        }
        // With a length field of 100 and 5 bytes of header data, the payload is 92 bytes and
        // starts 14 bytes into the packet.
        const int total = ReadBE16(bytes + packet + 4);
        const int header = bytes[packet + 8];
        const int payload = total - header - 3;
        const int from = packet + pesHead + header;
        if (payload < 0 || from + payload > length) {
            break;
        }
        if (payload > 0 && m_extract.Write(bytes + from, static_cast<uint32_t>(payload), false) != 0) {
            return SP_ERR_MEMORY;
        }
    }
    // Both lengths say what the copy holds, so that no reader of the
    // record runs past it.
    frame->frame = m_copies.AddCopy(m_extract.data(), static_cast<int>(m_extract.used()));
    frame->body = frame->frame;
    frame->frame_length = frame->frame != nullptr ? static_cast<int32_t>(m_extract.used()) : 0;
    frame->body_length = frame->frame_length;
    m_extract.Clear();
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
