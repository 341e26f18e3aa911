/*
 * Takes video, sound and data frames out of an MPEG program stream. InputData appends to a fixed
 * buffer and hands each packet to parsePacket: pack headers and stream maps update m_current, PES
 * packets add to m_payload, and emit gives the collected bytes to the owner. A finished H.264
 * picture waits in m_pending until a later packet shows it is complete. Init must come before
 * InputData, and Flush gives out what still waits at the end. Frames point into m_payload, so the
 * owner may use them only during the callback.
 */
#include "streamparser/formats/pes.h"

#include <cstring>
#include <new>

#include "streamparser/core/SPFunctions.h"

namespace Orvik {
namespace StreamParser {

namespace {

// Frame intervals are 90 kHz ticks: 3600 is 25 frames a second and 1440000 is 16 seconds.
enum { pesFixedHeader = 9, maxStreamMap = 1024, defaultFrameInterval = 3600, maxFrameInterval = 1440000 };

bool isVideoStreamType(uint32_t type)
{
    return type == 0x02 || type == 0x10 || type == 0x1B || type == 0xB0;
}

bool isAudioStreamType(uint32_t type)
{
    return type == 0x03 || type == 0x04 || type == 0x0F || (type >= 0x90 && type <= 0x93) || type == 0x99;
}

int32_t encodeTypeOf(uint32_t streamType)
{
    switch (streamType) {
    case 0x02:
        return SP_VIDEO_MPEG2;
    case 0x03:
    case 0x04:
        return SP_AUDIO_MPA;
    case 0x0F:
        return SP_AUDIO_AAC;
    case 0x10:
        return SP_VIDEO_MPEG4;
    case 0x1B:
        return SP_VIDEO_H264_ES;
    case 0x81:
        return SP_AUDIO_AC3;
    case 0x90:
        return SP_AUDIO_G711A;
    case 0x91:
        return SP_AUDIO_G711U;
    case 0x92:
        return SP_AUDIO_CODE34;
    case 0x93:
        return SP_AUDIO_CODE25;
    case 0x99:
        return SP_AUDIO_CODE8;
    case 0xB0:
        return SP_VIDEO_MAKER;
    default:
        return 0;
    }
}

} // namespace

// Finds the payload of one PES packet. The return value is the size the packet declares, even when
// fewer bytes are available, so a caller stepping by it must compare it with what it has. Below 9
// bytes the header cannot be read, and the length is 0.
int32_t GetPesPayload(const uint8_t* pes, int32_t available, PesPayload* out)
{
    if (available < pesFixedHeader) {
        out->data = pes;
        out->length = 0;
        return available;
    }
    const int32_t total = static_cast<int32_t>(ReadBE16(pes + 4)) + 6;
    const int32_t header = pes[8] + pesFixedHeader;
    // A length field of 100 makes total 106; with 5 optional header bytes the payload starts at 14
    // and has 92 bytes, or 36 if only 50 are available.
    int32_t length = available < total ? available - header : total - header;
    // A header longer than the packet gives a negative length, which is huge as unsigned and so
    // becomes 0.
    if (static_cast<uint32_t>(length) > 0x10000) {
        length = 0;
    }
    out->data = pes + header;
    out->length = length;
    return total;
}

PesPayload SkipPesHeader(const uint8_t* data, int32_t length, int32_t hasHeader)
{
    if (hasHeader != 1) {
        return { data, length };
    }
    // data[8] is read untested: a caller passing 1 must have at least 9 bytes.
    const int32_t header = data[8] + pesFixedHeader;
    return { data + header, length - header };
}

// Joins the pieces of the 33-bit time stamp and keeps the low 32 bits; -1 means there is none. The
// bytes 21 00 05 BF 21 from pes[9] on give 2 * 32768 + 191 * 128 + 16 = 90000, one second. Needs
// 14 bytes when the flags announce a stamp.
int32_t GetPesPts(const uint8_t* pes)
{
    const int flags = pes[7] >> 6;
    if (flags != 2 && flags != 3) {
        return -1;
    }
    const uint64_t pts = static_cast<uint64_t>((pes[9] >> 1) & 7) << 30 | static_cast<uint64_t>(pes[10]) << 22
        | static_cast<uint64_t>(pes[11] >> 1) << 15 | static_cast<uint64_t>(pes[12]) << 7 | (pes[13] >> 1);
    return static_cast<int32_t>(static_cast<uint32_t>(pts));
}

int32_t CalcFrameRateByPts(const uint8_t* pes, uint32_t* last)
{
    const int flags = pes[7] >> 6;
    if (flags != 2 && flags != 3) {
        return -1;
    }
    const uint32_t pts = static_cast<uint32_t>(GetPesPts(pes));
    if (*last == 0) {
        *last = pts;
        return -1;
    }
    if (pts == *last) {
        return -1;
    }
    // Unsigned, so a step across the 32-bit wrap stays right: 0xFFFFFF00 to 0x00000D10 is 3600,
    // giving 25. A stamp that goes back gives 0 but still becomes the new base.
    const int32_t step = static_cast<int32_t>(pts - *last);
    *last = pts;
    return step > 0 ? 90000 / step : 0;
}

CMPEG2PSDemux::CMPEG2PSDemux()
{
    memset(&m_frame, 0, sizeof(m_frame));
    memset(&m_current, 0, sizeof(m_current));
    memset(&m_pending, 0, sizeof(m_pending));
    memset(m_mediaHeader, 0, sizeof(m_mediaHeader));
}

CMPEG2PSDemux::~CMPEG2PSDemux()
{
    Release();
}

// Returns 0 even when the buffers could not be got; InputData reports that as errMemory. Packet
// state such as m_current is left as it was; Reset clears it.
uint32_t CMPEG2PSDemux::Init()
{
    Release();
    m_input.reset(new (std::nothrow) uint8_t[inputBytes]);
    m_payload.reset(new (std::nothrow) uint8_t[initialPayloadBytes]);
    if (m_input == nullptr || m_payload == nullptr) {
        Release();
        return 0;
    }
    m_payloadCapacity = initialPayloadBytes;
    return 0;
}

uint32_t CMPEG2PSDemux::Release()
{
    m_input.reset();
    m_payload.reset();
    m_payloadCapacity = 0;
    m_payloadLength = 0;
    m_fill = 0;
    m_position = 0;
    return 0;
}

uint32_t CMPEG2PSDemux::SetOwner(CMPEG2PSDemuxSink* owner)
{
    // Only the pointer is kept, so the owner must stay alive while frames are emitted; with null,
    // emit drops them.
    m_owner = owner;
    return 0;
}

uint32_t CMPEG2PSDemux::SetMediaHeader(const uint8_t* header)
{
    if (header == nullptr) {
        return errArgument;
    }
    memcpy(m_mediaHeader, header, sizeof(m_mediaHeader));
    return 0;
}

// Clears the stream state but keeps the buffers, owner and media header. mapSeen goes to 0 as
// well, so PES packets are skipped until the next stream map.
uint32_t CMPEG2PSDemux::Reset()
{
    m_position = 0;
    m_fill = 0;
    m_payloadLength = 0;
    memset(&m_current, 0, sizeof(m_current));
    memset(&m_pending, 0, sizeof(m_pending));
    m_hasPending = 0;
    m_bCounter = 0;
    m_lastReference = 0;
    return 0;
}

uint32_t CMPEG2PSDemux::InputData(uint32_t wholeFrame, const uint8_t* data, uint32_t length)
{
    // Added in 64 bits so the sum cannot wrap. Input that does not fit behind the kept rest is
    // refused whole.
    if (static_cast<uint64_t>(m_fill) + length > inputBytes) {
        return errOverflow;
    }
    if (data == nullptr || length == 0) {
        return errArgument;
    }
    // Init could not get its buffers: nothing can be kept.
    if (m_input == nullptr || m_payload == nullptr) {
        return errMemory;
    }
    memcpy(m_input.get() + m_fill, data, length);
    m_fill += length;
    m_wholeFrame = wholeFrame;
    while (m_position < m_fill) {
        const int32_t result = parsePacket(m_input.get() + m_position, m_fill - m_position);
        // -1 asks for more bytes, -2 is a damaged packet and -3 means no start code; only -2
        // throws away the payload collected so far.
        if (result == -1) {
            break;
        }
        if (result == -2) {
            m_hasPending = 0;
            m_payloadLength = 0;
        }
        if (result < 0) {
            // Without this step resync could find the same damaged pack header again and the loop
            // would not end.
            ++m_position;
            resync();
            continue;
        }
        m_position += static_cast<uint32_t>(result);
    }
    if (m_wholeFrame == 1) {
        // In this mode parsePes emits nothing itself; the payload of the whole call goes out here
        // as one frame.
        emit(m_current);
        m_hasPending = 0;
    }
    const uint32_t rest = m_fill - m_position;
    // An unfinished packet moves to the front and is parsed again from its start with the next
    // input.
    memmove(m_input.get(), m_input.get() + m_position, rest);
    m_fill = rest;
    m_position = 0;
    return 0;
}

uint32_t CMPEG2PSDemux::Flush()
{
    // A held picture owns the bytes in m_payload; without one they are an unfinished frame that
    // m_current describes.
    if (m_hasPending != 0) {
        m_hasPending = 0;
        emit(m_pending);
    } else if (m_payloadLength > 0) {
        emit(m_current);
    }
    return 0;
}

void CMPEG2PSDemux::resync()
{
    const uint8_t* p = m_input.get();
    for (uint32_t at = m_position; at + 4 <= m_fill; ++at) {
        if (p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && p[at + 3] == 0xBA) {
            m_position = at;
            return;
        }
    }
    // The last three bytes may begin a start code.
    if (m_fill - m_position > 3) {
        m_position = m_fill - 3;
    }
}

int32_t CMPEG2PSDemux::parsePacket(const uint8_t* p, uint32_t available)
{
    if (available < 4) {
        return -1;
    }
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
        return -3;
    }
    switch (p[3]) {
    case 0xBA:
        return parsePackHeader(p, available);
    case 0xBC:
        return parseStreamMap(p, available);
    case 0xBD:
    case 0xBF:
    case 0xC0:
    case 0xE0:
        if (m_current.mapSeen != 0) {
            return parsePes(p, available);
        }
        break;
    default:
        break;
    }
    if (available < 6) {
        return -1;
    }
    // Other packets, and PES packets before any stream map, are skipped whole by their length
    // field.
    const uint32_t length = ReadBE16(p + 4) + 6;
    return available < length ? -1 : static_cast<int32_t>(length);
}

int32_t CMPEG2PSDemux::parsePackHeader(const uint8_t* p, uint32_t available)
{
    if (available < 14) {
        return -1;
    }
    if ((p[4] >> 6) != 1) {
        return -2;
    }
    // The low three bits of byte 13 count stuffing bytes. With six of them the header is 20 long
    // and its last four bytes hold the frame number.
    const uint32_t length = 14 + (p[13] & 7);
    if (available < length) {
        return -1;
    }
    if (length == 20) {
        m_current.frameNumber = static_cast<int32_t>(ReadBE32(p + 16));
    }
    // A provisional kind: a stream map behind this header raises it to I, and parsePes may turn it
    // into B, sound or data.
    m_current.kind = kindP;
    return static_cast<int32_t>(length);
}

int32_t CMPEG2PSDemux::parseStreamMap(const uint8_t* p, uint32_t available)
{
    if (available < 6) {
        return -1;
    }
    const int32_t mapLength = static_cast<int32_t>(ReadBE16(p + 4));
    const int32_t length = mapLength + 6;
    if (available < static_cast<uint32_t>(length)) {
        return -1;
    }
    if (mapLength > maxStreamMap || mapLength < 6) {
        return -2;
    }
    const int32_t infoLength = static_cast<int32_t>(ReadBE16(p + 8));
    // The elementary-stream map length behind the info must lie inside too.
    if (infoLength > mapLength - 4 || 12 + infoLength > length) {
        return -2;
    }
    if (!parseDescriptors(p + 10, static_cast<uint32_t>(infoLength))) {
        return -2;
    }
    const int32_t esMapLength = static_cast<int32_t>(ReadBE16(p + 10 + infoLength));
    if (esMapLength > mapLength - infoLength - 6) {
        return -2;
    }
    // Entries end 4 bytes before the packet does, where the CRC stands. With mapLength 94 and
    // infoLength 36 the packet is 100 bytes, the first entry is at 48 and the loop stops at 96.
    for (int32_t offset = infoLength + 12; offset < mapLength + 2;) {
        const uint32_t streamType = p[offset];
        const int32_t esInfoLength = static_cast<int32_t>(ReadBE16(p + offset + 2));
        if (isVideoStreamType(streamType)) {
            m_current.videoStreamType = streamType;
        } else if (isAudioStreamType(streamType)) {
            m_current.audioStreamType = streamType;
        }
        if (esInfoLength > mapLength - offset + 2) {
            return -2;
        }
        if (!parseDescriptors(p + offset + 4, static_cast<uint32_t>(esInfoLength))) {
            return -2;
        }
        offset += 4 + esInfoLength;
    }
    m_current.mapSeen = 1;
    m_current.kind = kindI;
    return length;
}

bool CMPEG2PSDemux::parseDescriptors(const uint8_t* p, uint32_t length)
{
    for (uint32_t at = 0; at < length;) {
        // Tag and length byte must fit before the length is read, and the whole descriptor before
        // its fields are.
        if (at + 2 > length || at + 2 + p[at + 1] > length) {
            return false;
        }
        const uint8_t* d = p + at;
        // A descriptor too short for its fields is passed over.
        const uint32_t size = 2u + d[1];
        switch (d[0]) {
        case 0x40:
            if (size >= 12) {
                // The fields cross byte borders: 37 B5 E7 49 60 in d[7] to d[11] read as month 3,
                // day 15, 13:30:29 and 300 ms.
                m_current.year = d[6] + 2000u;
                m_current.month = d[7] >> 4;
                m_current.day = (d[7] & 0x0Fu) << 1 | d[8] >> 7;
                m_current.hour = (d[8] >> 2) & 0x1Fu;
                m_current.minute = (d[8] & 3u) << 4 | d[9] >> 4;
                m_current.second = (d[9] & 0x0Fu) << 2 | d[10] >> 6;
                // 0x3FF, not 0x2FF: that would drop bit 8 of the ten-bit field (300 ms read as 44).
                m_current.millisecond = (static_cast<uint32_t>(d[10]) << 5 | d[11] >> 3) & 0x3FF;
            }
            break;
        case 0x42:
            if (size >= 16) {
                m_current.width = ReadBE16(d + 6);
                m_current.height = ReadBE16(d + 8);
                m_current.interlace = d[10] >> 7;
                m_current.bFrameCount = (d[10] >> 5) & 3u;
                // 00 1C 20 reads as 28 * 128 + 16 = 3600, the value that also replaces 0 and
                // anything above 16 seconds.
                uint32_t interval = static_cast<uint32_t>(d[13]) << 15 | static_cast<uint32_t>(d[14]) << 7 | d[15] >> 1;
                if (interval == 0 || interval > maxFrameInterval) {
                    interval = defaultFrameInterval;
                }
                m_current.frameInterval = interval;
                // Clears an earlier crop, so a crop descriptor has to follow this one; its size is
                // also bounded by the width and height set here.
                m_current.crop = 0;
                m_current.displayWidth = 0;
                m_current.displayHeight = 0;
            }
            break;
        case 0x43:
            if (size >= 11) {
                m_current.sampleRate = ((static_cast<uint32_t>(d[5]) << 14) + (static_cast<uint32_t>(d[6]) << 6)) | d[7] >> 2;
                m_current.bitRate = ((static_cast<uint32_t>(d[8]) << 14) + (static_cast<uint32_t>(d[9]) << 6)) | d[10] >> 2;
            }
            break;
        case 0x44:
            if (size >= 10) {
                m_current.crop = 1;
                m_current.displayWidth = ReadBE16(d + 6);
                m_current.displayHeight = ReadBE16(d + 8);
                if (m_current.displayWidth == 0 || m_current.displayWidth > m_current.width) {
                    m_current.displayWidth = m_current.width;
                }
                if (m_current.displayHeight == 0 || m_current.displayHeight > m_current.height) {
                    m_current.displayHeight = m_current.height;
                }
            }
            break;
        default:
            break;
        }
        at += size;
    }
    return true;
}

int32_t CMPEG2PSDemux::parsePes(const uint8_t* p, uint32_t available)
{
    if (available < 6) {
        return -1;
    }
    const uint32_t total = ReadBE16(p + 4) + 6;
    if (available < total) {
        return -1;
    }
    // The order matters: p[8] lies inside the packet only when total is at least 9. Past this test
    // header never exceeds total, so the payload length below cannot wrap.
    if (total < pesFixedHeader || total < p[8] + static_cast<uint32_t>(pesFixedHeader)) {
        return -2;
    }
    const uint32_t header = p[8] + static_cast<uint32_t>(pesFixedHeader);
    switch (p[3]) {
    case 0xC0:
        m_current.kind = kindAudio;
        break;
    case 0xBD:
    case 0xBF:
        if (m_wholeFrame != 1) {
            m_current.kind = kindData;
        }
        break;
    default:
        // A clear bit marks a B frame; otherwise the kind from the pack header or stream map
        // stands.
        if ((p[6] & 0x08) == 0) {
            m_current.kind = kindB;
        }
        break;
    }
    if ((p[7] >> 6) != 0 && header >= 14) {
        // The stamp is kept halved, at 45 ticks a millisecond, so its 33 bits fit in 32: 21 00 05
        // BF 21 gives 45000. A packet without a stamp keeps the last one.
        m_current.timestamp = static_cast<uint32_t>(p[9] & 0x0E) << 28 | static_cast<uint32_t>(p[10]) << 21
            | static_cast<uint32_t>(p[11] >> 1) << 14 | static_cast<uint32_t>(p[12]) << 6 | p[13] >> 2;
    }
    // In the last header byte, bit 0 says the frame goes on in the next packet and bit 1 keeps a
    // held picture from being closed. With no optional header this is p[8] itself, which is 0.
    const uint8_t frameFlags = p[header - 1];
    if ((frameFlags & 2) == 0 && m_hasPending != 0) {
        m_hasPending = 0;
        // Another kind or time stamp shows that the held picture is complete. It must go out
        // before appendPayload, as both share m_payload; with the same kind and stamp the new
        // bytes join it.
        if ((m_pending.kind != m_current.kind || m_pending.timestamp != m_current.timestamp) && m_wholeFrame != 1) {
            emit(m_pending);
        }
    }
    appendPayload(p + header, total - header);
    if ((frameFlags & 1) != 0) {
        return static_cast<int32_t>(total);
    }
    if (m_current.kind == kindP) {
        advanceClock();
    }
    if (m_current.kind == kindP || m_current.kind == kindI) {
        m_lastReference = m_current.timestamp;
    }
    const bool video = m_current.kind == kindB || m_current.kind == kindP || m_current.kind == kindI;
    if ((video && m_current.videoStreamType == 0x1B) || m_wholeFrame == 1) {
        // Held, as further packets with the same stamp may belong to the picture. A copy is needed
        // because the next pack header changes m_current before the picture is emitted.
        m_pending = m_current;
        m_hasPending = 1;
    } else {
        emit(m_current);
    }
    return static_cast<int32_t>(total);
}

void CMPEG2PSDemux::appendPayload(const uint8_t* data, uint32_t length)
{
    const uint64_t need = static_cast<uint64_t>(m_payloadLength) + length;
    // A piece that does not fit is dropped whole, and what was collected before stays.
    if (need > maxPayloadBytes) {
        return;
    }
    if (need > m_payloadCapacity) {
        uint64_t capacity = m_payloadCapacity;
        while (capacity < need) {
            capacity *= 2;
        }
        if (capacity > maxPayloadBytes) {
            capacity = maxPayloadBytes;
        }
        std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
        if (grown == nullptr) {
            return;
        }
        memcpy(grown.get(), m_payload.get(), m_payloadLength);
        m_payload = std::move(grown);
        m_payloadCapacity = static_cast<uint32_t>(capacity);
    }
    memcpy(m_payload.get() + m_payloadLength, data, length);
    m_payloadLength += length;
}

void CMPEG2PSDemux::advanceClock()
{
    PsPacketInfo& c = m_current;
    // Unsigned arithmetic: a time stamp below the last one has wrapped.
    uint32_t delta = c.timestamp - m_lastReference;
    if (c.timestamp < m_lastReference) {
        delta += 1;
    }
    // 1800 ticks after 23:59:59.980 add 40 ms, and the carry below runs through to 00:00:00.020 of
    // the next day.
    c.millisecond += delta / 45;
    c.second += c.millisecond / 1000;
    c.millisecond %= 1000;
    c.minute += c.second / 60;
    c.second %= 60;
    c.hour += c.minute / 60;
    c.minute %= 60;
    c.day += c.hour / 24;
    c.hour %= 24;
    const int32_t monthLength = DaysInMonth(static_cast<int32_t>(c.year), static_cast<int32_t>(c.month));
    if (c.month >= 1 && c.month <= 12 && c.day > static_cast<uint32_t>(monthLength)) {
        c.day = 1;
        if (++c.month > 12) {
            c.month = 1;
            ++c.year;
        }
    }
}

// Builds m_frame from context, which is m_pending or m_current, and from all of m_payload.
void CMPEG2PSDemux::emit(const PsPacketInfo& context)
{
    SP_FRAME_INFO& f = m_frame;
    memset(&f, 0, sizeof(f));
    f.body = m_payload.get();
    f.frame = m_payload.get();
    f.body_length = static_cast<int32_t>(m_payloadLength);
    f.frame_length = static_cast<int32_t>(m_payloadLength);
    f.stream_type = SP_STREAM_HIK_PS;
    f.sequence = context.frameNumber;
    f.timestamp = static_cast<int32_t>(context.timestamp / 45);
    f.year = static_cast<int32_t>(context.year);
    f.month = static_cast<int32_t>(context.month);
    f.day = static_cast<int32_t>(context.day);
    f.hour = static_cast<int32_t>(context.hour);
    f.minute = static_cast<int32_t>(context.minute);
    f.second = static_cast<int32_t>(context.second);
    f.millisecond = static_cast<int32_t>(context.millisecond);
    f.width = static_cast<int32_t>(context.crop != 0 ? context.displayWidth : context.width);
    f.height = static_cast<int32_t>(context.crop != 0 ? context.displayHeight : context.height);
    f.frame_rate = context.frameInterval != 0 ? static_cast<int32_t>(90000 / context.frameInterval) : 0;
    f.deinterlace = context.interlace == 0 ? 2 : 0;
    f.b_frame_count = static_cast<uint8_t>(context.bFrameCount);
    bool deliver = true;
    switch (context.kind) {
    case kindI:
        f.frame_type = SP_FRAME_VIDEO;
        f.frame_sub_type = SP_VIDEO_I;
        f.encode_type = encodeTypeOf(context.videoStreamType);
        m_bCounter = 0;
        break;
    case kindP:
        f.frame_type = SP_FRAME_VIDEO;
        f.frame_sub_type = SP_VIDEO_P;
        f.encode_type = encodeTypeOf(context.videoStreamType);
        m_bCounter = context.bFrameCount != 0 ? 1 : 0;
        break;
    case kindB:
        f.frame_type = SP_FRAME_VIDEO;
        f.frame_sub_type = SP_VIDEO_B;
        f.encode_type = encodeTypeOf(context.videoStreamType);
        // 0 means no B frame is due, so this one is dropped. After a P frame with a bFrameCount of
        // 2, two B frames get frameNumber + 1 and + 2, and then the counter is back at 0.
        if (m_bCounter == 0) {
            deliver = false;
            break;
        }
        f.sequence = context.frameNumber + m_bCounter;
        if (static_cast<uint32_t>(m_bCounter) == context.bFrameCount) {
            m_bCounter = 0;
        } else {
            ++m_bCounter;
        }
        break;
    case kindAudio:
        f.frame_type = SP_FRAME_AUDIO;
        f.encode_type = encodeTypeOf(context.audioStreamType);
        f.sequence = -1;
        m_bCounter = 0;
        if (ReadBE32(m_mediaHeader) != 0) {
            f.sample_rate = static_cast<int32_t>(m_mediaHeader[16] | m_mediaHeader[17] << 8 | m_mediaHeader[18] << 16
                | static_cast<uint32_t>(m_mediaHeader[19]) << 24);
            f.bits_per_sample = m_mediaHeader[15];
            f.channels = m_mediaHeader[14];
        } else {
            f.sample_rate = static_cast<int32_t>(context.sampleRate);
            // 128000 bits a second at 8000 samples give 16 bits.
            f.bits_per_sample = context.sampleRate != 0 ? static_cast<int32_t>(context.bitRate / context.sampleRate) : 0;
            f.channels = 1;
        }
        f.audio_bit_rate = static_cast<int32_t>(context.bitRate);
        break;
    case kindData:
        f.frame_type = SP_FRAME_DATA;
        f.encode_type = 0;
        f.sequence = -1;
        m_bCounter = 0;
        break;
    default:
        deliver = false;
        break;
    }
    if (deliver && m_owner != nullptr) {
        m_owner->OnDemuxFrame(&f);
    }
    // Done for dropped frames too, so their bytes do not run into the next one.
    m_payloadLength = 0;
}

} // namespace StreamParser
} // namespace Orvik
