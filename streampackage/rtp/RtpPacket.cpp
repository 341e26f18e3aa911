/*
 * Turns media frames into RTP packets, one frame at a time, in a work buffer that is reused for
 * each frame. Both input calls go through pack, which checks the frame, works out its timestamp
 * and hands the body to packPlain or packH264. These build each packet with beginPacket,
 * putPayload and endPacket, in that order. m_packets records offsets into the buffer rather than
 * pointers, so output can apply them to the buffer or to a copy of it. Sequence number and clock
 * carry over from frame to frame, and a frame that fails leaves both as they were.
 */
#include "streampackage/rtp/RtpPacket.h"

#include <cstdlib>
#include <cstring>

#include "streampackage/core/SGFunctions.h"

namespace Orvik {
namespace StreamPackage {

// The sequence number and SSRC start from std::rand and hold until SetRtpParam replaces them. The
// buffer gets its memory in pack, at the first frame.
CRtpPacket::CRtpPacket(int32_t type, const SG_CREATE_PARAM* param)
    : CPackage(type, param),
      m_buffer(workBufferLimit, m_allocator),
      m_sequence(static_cast<uint16_t>(std::rand())),
      m_ssrc(static_cast<uint32_t>(std::rand()))
{
}

CRtpPacket::~CRtpPacket() = default;

// Stores a copy of the RTP header extension that beginPacket puts into every packet; null or zero
// length removes it.
int32_t CRtpPacket::SetParam(const void* param, uint32_t length)
{
    if (param == nullptr || length == 0) {
        m_extension.clear();
        return 0;
    }
    // GetParam hands out this very storage, and a vector must not be assigned from its own
    // elements, so the stored bytes stay as they are.
    if (!m_extension.empty() && param == m_extension.data()) {
        return 0;
    }
    const uint8_t* data = static_cast<const uint8_t*>(param);
    m_extension.assign(data, data + length);
    return 0;
}

// The pointer handed out is the object's own storage and holds only until the extension is next
// changed. Either argument may be null.
int32_t CRtpPacket::GetParam(const void** param, uint32_t* length)
{
    if (param != nullptr) {
        *param = m_extension.empty() ? nullptr : m_extension.data();
    }
    if (length != nullptr) {
        *length = static_cast<uint32_t>(m_extension.size());
    }
    return 0;
}

int32_t CRtpPacket::SetRtpParam(const SG_RTP_PARAM& param)
{
    m_maxPacketSize = param.maxPacketSize;
    // The field names the next packet's number; the counter holds the last.
    m_sequence = static_cast<uint16_t>(param.sequence - 1);
    // pack reads this only until the first frame has been packed; after that the running clock
    // decides.
    m_initialTimestamp = param.timestamp;
    m_ssrc = param.ssrc;
    m_audioClockRate = param.audioClockRate;
    m_payloadType = param.payloadType;
    SetParam(param.extension, param.extension != nullptr ? param.extensionLength : 0);
    // The mask keeps the prefix within the 255 bytes that beginPacket's head array sets aside for
    // it; a length of 256 becomes 0.
    uint32_t prefixLength = param.prefix != nullptr ? param.prefixLength & 0xFF : 0;
    m_prefix.assign(param.prefix, param.prefix + prefixLength);
    m_outputMode = param.outputMode;
    m_audioPayloadType = param.audioPayloadType;
    return 0;
}

void CRtpPacket::GetRtpParam(SG_RTP_PARAM& param) const
{
    param.size = 52;
    param.maxPacketSize = maxPacket();
    // Mirrors SetRtpParam: a sequence set to 100 is held as 99 and read back as 100.
    param.sequence = static_cast<uint16_t>(m_sequence + 1);
    param.timestamp = m_initialTimestamp;
    param.ssrc = m_ssrc;
    param.audioClockRate = m_audioClockRate;
    param.payloadType = m_payloadType;
    param.extension = m_extension.empty() ? nullptr : m_extension.data();
    param.extensionLength = static_cast<uint32_t>(m_extension.size());
    param.prefix = m_prefix.empty() ? nullptr : m_prefix.data();
    param.prefixLength = static_cast<uint32_t>(m_prefix.size());
    param.outputMode = m_outputMode;
    param.audioPayloadType = m_audioPayloadType;
}

// Writes all that goes ahead of the payload. The length field is filled in here, so the caller
// must then put exactly payloadLength bytes.
bool CRtpPacket::beginPacket(uint32_t payloadLength, uint8_t payloadType)
{
    uint32_t header = headerSize();
    uint32_t size = static_cast<uint32_t>(m_prefix.size()) + 2 + header;
    // Asking for the whole packet first means a refusal returns before the sequence number moves.
    if (m_buffer.Reserve(size + payloadLength) != CSGBuffer::ok) {
        return false;
    }
    m_packetStart = m_buffer.Length();
    uint8_t head[255 + 2 + 12 + 4];
    uint32_t at = 0;
    if (!m_prefix.empty()) {
        std::memcpy(head, m_prefix.data(), m_prefix.size());
    }
    at += static_cast<uint32_t>(m_prefix.size());
    // The length counts the RTP header and payload, but neither the prefix nor its own two bytes.
    at += WriteBE16(head + at, header + payloadLength);
    // 0x80 is RTP version 2 and 0x10 the bit that announces a header extension.
    head[at++] = static_cast<uint8_t>(0x80 | (m_extension.empty() ? 0 : 0x10));
    head[at++] = static_cast<uint8_t>(payloadType & 0x7F);
    at += WriteBE16(head + at, ++m_sequence);
    at += WriteBE32(head + at, m_timestamp);
    at += WriteBE32(head + at, m_ssrc);
    m_buffer.Append(head, at);
    if (!m_extension.empty()) {
        // The extension length is given in 32-bit words, so the data is padded with zeros: 5 bytes
        // give 2 words and 3 zeros.
        uint32_t words = (static_cast<uint32_t>(m_extension.size()) + 3) / 4;
        uint8_t extension[4] = {0, 0};
        WriteBE16(extension + 2, words);
        m_buffer.Append(extension, 4);
        m_buffer.Append(m_extension.data(), static_cast<uint32_t>(m_extension.size()));
        static const uint8_t zeros[4] = {};
        m_buffer.Append(zeros, words * 4 - static_cast<uint32_t>(m_extension.size()));
    }
    return true;
}

bool CRtpPacket::putPayload(const void* data, uint32_t length)
{
    return m_buffer.Append(data, length) == CSGBuffer::ok;
}

// Closes the packet by recording where it lies. The marker is set here, in the second RTP byte,
// past the prefix and the two length bytes.
void CRtpPacket::endPacket(bool marker)
{
    uint8_t* start = m_buffer.Data() + m_packetStart;
    if (marker) {
        start[m_prefix.size() + 2 + 1] |= 0x80;
    }
    m_packets.push_back(Packet {m_packetStart, m_buffer.Length() - m_packetStart});
}

// Cuts the body into slices and sets the marker on the last one. Here room still includes the RTP
// header, unlike in packH264.
int32_t CRtpPacket::packPlain(const uint8_t* body, uint32_t length, uint8_t payloadType)
{
    uint32_t header = headerSize();
    uint32_t overhead = 2 + static_cast<uint32_t>(m_prefix.size());
    // At least one payload byte must fit, or the division below would be by zero and the loop
    // would never advance.
    if (maxPacket() <= overhead + header) {
        return SG_ERR_MEMORY;
    }
    uint32_t room = maxPacket() - overhead;
    // Room for every packet at once, so that the buffer grows once.
    uint64_t packets = length / (room - header) + 2;
    uint64_t need = length + packets * (overhead + header);
    if (need > workBufferLimit || m_buffer.Reserve(static_cast<uint32_t>(need)) != CSGBuffer::ok) {
        return SG_ERR_MEMORY;
    }
    uint32_t at = 0;
    for (;;) {
        uint32_t rest = length - at;
        // The comparison is strict: a body that exactly fills its packets is followed by an empty
        // one carrying the marker. The packet estimate above covers that one too.
        bool last = rest + header < room;
        uint32_t payload = last ? rest : room - header;
        if (!beginPacket(payload, payloadType) || !putPayload(body + at, payload)) {
            return SG_ERR_MEMORY;
        }
        endPacket(last);
        at += payload;
        if (last) {
            return SG_OK;
        }
    }
}

// Finds the start codes and sends each unit without its code, whole if it fits, otherwise in FU-A
// fragments. Bytes ahead of the first start code are not sent.
int32_t CRtpPacket::packH264(const uint8_t* body, uint32_t length)
{
    std::vector<uint32_t> starts;
    for (uint32_t i = 0; i + 4 <= length;) {
        if (body[i] == 0 && body[i + 1] == 0 && body[i + 2] == 0 && body[i + 3] == 1) {
            starts.push_back(i);
            i += 5;
        } else if (body[i] == 0 && body[i + 1] == 0 && body[i + 2] == 1) {
            starts.push_back(i);
            i += 4;
        } else {
            ++i;
        }
    }
    uint32_t header = headerSize();
    uint32_t overhead = 2 + static_cast<uint32_t>(m_prefix.size()) + header;
    // A fragment needs its two FU bytes and at least one byte of the unit; this also keeps the
    // divisor below above zero.
    if (maxPacket() <= overhead + 2) {
        return SG_ERR_MEMORY;
    }
    uint32_t room = maxPacket() - overhead;
    // Each unit can end in a partly filled packet, hence one extra per start code.
    uint64_t packets = length / (room - 2) + 1 + starts.size();
    uint64_t need = length + packets * (overhead + 2);
    if (need > workBufferLimit || m_buffer.Reserve(static_cast<uint32_t>(need)) != CSGBuffer::ok) {
        return SG_ERR_MEMORY;
    }
    uint8_t payloadType = static_cast<uint8_t>(m_payloadType);
    for (size_t u = 0; u < starts.size(); ++u) {
        // The third byte tells the codes apart: 0 in the four-byte form, 1 in the three-byte one.
        uint32_t begin = starts[u] + (body[starts[u] + 2] == 0 ? 4 : 3);
        uint32_t end = u + 1 < starts.size() ? starts[u + 1] : length;
        if (begin >= end) {
            continue;
        }
        bool lastUnit = u + 1 == starts.size();
        uint32_t unit = end - begin;
        if (unit <= room) {
            if (!beginPacket(unit, payloadType) || !putPayload(body + begin, unit)) {
                return SG_ERR_MEMORY;
            }
            endPacket(lastUnit);
            continue;
        }
        // FU-A for every sub type: pieces without FU bytes begin mid-unit, and receivers read them as NAL headers.
        // The NAL header goes into the indicator and the FU header.
        uint8_t nal = body[begin];
        // A NAL header of 0x65 gives indicator 0x7C and FU type 0x05; the header byte itself is
        // then skipped, as receivers rebuild it from these two.
        uint8_t fu[2] = {static_cast<uint8_t>((nal & 0xE0) | 28), static_cast<uint8_t>(nal & 0x1F)};
        uint32_t at = begin + 1;
        bool first = true;
        while (at < end) {
            uint32_t n = end - at < room - 2 ? end - at : room - 2;
            bool lastFragment = at + n == end;
            // The start bit is 0x80 and the end bit 0x40, so type 5 runs 0x85, 0x05, 0x45. A unit
            // longer than room takes at least two fragments, so both bits never meet.
            uint8_t indicator[2] = {fu[0], static_cast<uint8_t>(fu[1] | (first ? 0x80 : 0) | (lastFragment ? 0x40 : 0))};
            if (!beginPacket(n + 2, payloadType) || !putPayload(indicator, 2) || !putPayload(body + at, n)) {
                return SG_ERR_MEMORY;
            }
            endPacket(lastUnit && lastFragment);
            first = false;
            at += n;
        }
    }
    return SG_OK;
}

uint8_t CRtpPacket::audioPayloadType(uint32_t encodeType) const
{
    // Type 8 asked for: A-law and PCM go with it.
    if (m_audioPayloadType == 8 && (encodeType == 7 || encodeType == 14 || encodeType == 16)) {
        return 8;
    }
    // Otherwise G.711 goes with its static type and the rest with a dynamic
    // one; never the video's, or a receiver takes the sound for pictures.
    const uint8_t video = static_cast<uint8_t>(m_payloadType & 0x7F);
    uint8_t type = encodeType == 14 ? 8 : encodeType == 22 ? 0 : 97;
    // With video on 97, dynamic audio moves to 98; with video on 8, encode type 14 moves to 97.
    if (type == video) {
        type = type == 97 ? 98 : 97;
    }
    return type;
}

int32_t CRtpPacket::InputFrame(const SG_FRAME_INFO* frame, uint32_t)
{
    const int32_t result = pack(frame);
    if (result == SG_OK) {
        output(m_buffer.Data());
    }
    return result;
}

int32_t CRtpPacket::InputFrameToPacket(const SG_FRAME_INFO* frame, void* packet)
{
    // A frame the packet cannot hold goes nowhere: its numbers and time are not used.
    const uint16_t sequence = m_sequence;
    const bool timestampSet = m_timestampSet;
    const uint32_t timestampBase = m_timestampBase;
    const uint64_t elapsed = m_elapsedMilliseconds;
    const uint32_t lastMilliseconds = m_lastMilliseconds;
    int32_t result = pack(frame);
    const uint8_t* copy = nullptr;
    // pack has already advanced the sequence and clock by now, so a failed copy has to put them
    // back here; when pack itself fails, it has done so already.
    if (result == SG_OK && (result = CopyToPacket(packet, m_buffer.Data(), m_buffer.Length(), &copy)) != SG_OK) {
        m_sequence = sequence;
        m_timestampSet = timestampSet;
        m_timestampBase = timestampBase;
        m_elapsedMilliseconds = elapsed;
        m_lastMilliseconds = lastMilliseconds;
    }
    if (result == SG_OK) {
        output(copy);
    }
    return result;
}

// Mode 1 hands over the whole frame in one call, other modes make one call per packet. The data
// must be laid out like m_buffer, since the offsets count from its start.
void CRtpPacket::output(const uint8_t* data)
{
    if (m_packets.empty()) {
        // An H.264 frame without a start code has no unit to send.
    } else if (m_outputMode == 1) {
        Output(data, m_buffer.Length(), 0, 1);
    } else {
        for (const Packet& packet : m_packets) {
            Output(data + packet.offset, packet.length, 0, 1);
        }
    }
}

int32_t CRtpPacket::pack(const SG_FRAME_INFO* frame)
{
    if (frame == nullptr || frame->body == nullptr || frame->bodyLength == 0) {
        return SG_ERR_ARGUMENT;
    }
    const SG_FRAME_INFO& f = *frame;
    bool video = f.frameType == 1;
    bool h264 = video && (f.encodeType == 2 || f.encodeType == 4);
    bool plainVideo = video && (f.encodeType == 1 || f.encodeType == 3);
    if ((video && !h264 && !plainVideo) || (!video && f.frameType != 2 && f.frameType != 3)) {
        // A refused frame leaves the clock: its stamp (0 on auxiliary frames) made the next frame's time jump.
        return SG_ERR_ARGUMENT;
    }
    if (m_buffer.Data() == nullptr && m_buffer.Allocate(workBufferSize) != CSGBuffer::ok) {
        return SG_ERR_MEMORY;
    }
    // Each frame carries its own time: the first the initial timestamp, each
    // later one that plus the milliseconds since the first frame, counted
    // by the 16-bit differences between frames. Video and audio run on
    // their own clocks from there, as RTP receivers keep them apart.
    const bool audio = f.frameType == 2;
    const uint32_t base = m_timestampSet ? m_timestampBase : m_initialTimestamp;
    uint64_t elapsed = 0;
    if (m_timestampSet) {
        // The mask carries the count over a 16-bit wrap: from 65530 to 4 is 10 ms. Gaps between
        // frames must therefore stay below 65536 ms.
        elapsed = m_elapsedMilliseconds + ((f.timestamp - m_lastMilliseconds) & 0xFFFF);
    }
    // 40 ms add 3600 ticks for video, or 320 for audio at 8000 Hz. Working from the total elapsed
    // time keeps rounding from adding up, and the cast wraps as 32-bit RTP timestamps do.
    m_timestamp = base + static_cast<uint32_t>(audio ? elapsed * m_audioClockRate / 1000 : elapsed * 90);
    uint16_t sequence = m_sequence;
    m_buffer.Reset();
    m_packets.clear();
    int32_t result = SG_OK;
    if (h264) {
        result = packH264(f.body, f.bodyLength);
    } else {
        // Frames of type 3 take this path too, with the video's payload type and 90 kHz clock.
        result = packPlain(f.body, f.bodyLength, audio ? audioPayloadType(f.encodeType) : uint8_t(m_payloadType));
    }
    if (result != SG_OK) {
        // Nothing of the frame went out: its numbers are not used.
        m_sequence = sequence;
        m_buffer.Reset();
        m_packets.clear();
        return result;
    }
    // The clock is stored only once packing has succeeded, so a failed first frame still leaves
    // the initial timestamp to the next.
    m_timestampSet = true;
    m_timestampBase = base;
    m_elapsedMilliseconds = elapsed;
    m_lastMilliseconds = f.timestamp;
    return SG_OK;
}

} // namespace StreamPackage
} // namespace Orvik
