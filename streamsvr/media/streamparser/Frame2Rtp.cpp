/*
 * Turns one media frame into a run of RTP packets. PutFrame picks a cutter by encode type, which
 * splits the frame into a list of nodes, and places a cursor on the first one. GetPacket writes
 * the RTP header, an optional extension and the node's bytes, and NextPacket moves the cursor.
 * Sequence number and time base carry over from frame to frame until setRtpParam sets them anew.
 * The caller should size its buffer with GetPacketSize before each GetPacket.
 */
#include "streamsvr/media/streamparser/Frame2Rtp.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/RtpCutters.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

enum { rtpHeaderLength = 12, extensionLength = 16, jpegExtensionLength = 20 };

void putBigEndian32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

bool isSpecialFrameType(int frameType) { return frameType == 1 || frameType == 2; }

} // namespace

CFrame2Rtp::CFrame2Rtp()
    : m_ssrc(0)
    , m_payloadType(0)
    , m_sequence(0)
    , m_baseTimestamp(0)
    , m_clockRate(90000)
    , m_hasFirstTime(false)
    , m_firstTime(0)
    , m_timeOffset(0)
    , m_flags(0)
    , m_extension()
    , m_assistHeader()
    , m_encodeType(0)
    , m_frameType(0)
    , m_packetCount(0)
    , m_cursor(nullptr)
    , m_index(0)
    , m_errorCount(0)
{
}

CFrame2Rtp::Cutter CFrame2Rtp::cutterOf(int encodeType)
{
    // Indexed by the encode type itself, so the order must follow the EncodeType values. A null
    // slot or a value outside the table makes PutFrame refuse the frame.
    static const Cutter cutters[] = {
        nullptr, // 0
        &CFrame2Rtp::cutH264, // 1 H.264
        &CFrame2Rtp::cutMpeg4, // 2 MPEG-4 Visual
        &CFrame2Rtp::cutJpeg, // 3 JPEG
        &CFrame2Rtp::cutTs, // 4 transport stream
        &CFrame2Rtp::cutAssistFrame, // 5 assist frame
        &CFrame2Rtp::cutPlain, // 6 application data
        &CFrame2Rtp::cutH265, // 7 H.265
        &CFrame2Rtp::cutH264, // 8 H.264-SVC
        &CFrame2Rtp::cutPlain, // 9 video as VXAV frames
        nullptr, // 10
        &CFrame2Rtp::cutPlain, // 11 audio
        &CFrame2Rtp::cutMpa, // 12 MPEG audio
        nullptr, // 13
        &CFrame2Rtp::cutAac, // 14 AAC
        &CFrame2Rtp::cutPlain, // 15 audio as VXAV frames
        &CFrame2Rtp::cutL16, // 16 L16
    };
    const int count = static_cast<int>(sizeof(cutters) / sizeof(cutters[0]));
    return encodeType >= 0 && encodeType < count ? cutters[encodeType] : nullptr;
}

int CFrame2Rtp::cutH264(const uint8_t* data, int length, int) { return rtpCutH264(m_nodes, data, length); }

int CFrame2Rtp::cutMpeg4(const uint8_t* data, int length, int) { return rtpCutMpeg4(m_nodes, data, length); }

int CFrame2Rtp::cutJpeg(const uint8_t* data, int length, int) { return rtpCutJpeg(m_nodes, data, length); }

int CFrame2Rtp::cutTs(const uint8_t* data, int length, int) { return rtpCutPlain(m_nodes, data, length, rtpTsPayload); }

int CFrame2Rtp::cutAssistFrame(const uint8_t* data, int length, int frameType)
{
    // Set before the cut, which takes the header as input; only the low 8 bits of the frame type
    // are kept.
    m_assistHeader[0] = static_cast<uint8_t>(frameType);
    return rtpCutAssistFrame(m_nodes, data, length, m_assistHeader);
}

int CFrame2Rtp::cutH265(const uint8_t* data, int length, int) { return rtpCutH265(m_nodes, data, length); }

int CFrame2Rtp::cutMpa(const uint8_t* data, int length, int) { return rtpCutMpa(m_nodes, data, length); }

int CFrame2Rtp::cutAac(const uint8_t* data, int length, int) { return rtpCutAac(m_nodes, data, length); }

int CFrame2Rtp::cutL16(const uint8_t* data, int length, int)
{
    // An odd length is refused too: swapping its last sample read one byte past the frame.
    if (length <= 0 || length % 2 != 0) {
        printf("len = %d is invalid\n", length);
        return -1;
    }
    try {
        m_samples.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        printf("not enough mem, len = %d\n", length);
        return -1;
    }
    for (int i = 0; i < length; i += 2) {
        uint16_t sample;
        memcpy(&sample, data + i, 2);
        // RTP carries L16 high byte first. Shifting the loaded value gives that order on any host:
        // sample 0x1234 is stored as 0x12, 0x34.
        m_samples[static_cast<size_t>(i)] = static_cast<uint8_t>(sample >> 8);
        m_samples[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(sample);
    }
    return rtpCutPlain(m_nodes, m_samples.data(), length, rtpMaxPayload);
}

int CFrame2Rtp::cutPlain(const uint8_t* data, int length, int)
{
    return rtpCutPlain(m_nodes, data, length, rtpMaxPayload);
}

int CFrame2Rtp::PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeMs, int frameType)
{
    // Reset before anything can fail, so after a refused frame the packet calls report nothing
    // instead of the previous frame's packets.
    m_packetCount = 0;
    m_cursor = nullptr;
    Cutter cutter = cutterOf(encodeType);
    if (cutter == nullptr) {
        if (m_errorCount == 0) {
            STREAMSVR_LOG(this, Error, "not support encType(%d), num = %d\n", encodeType, m_errorCount);
        }
        // Only the first unsupported type is logged; the count stops at 255.
        if (m_errorCount < 255) {
            ++m_errorCount;
        }
        return -1;
    }
    int count = data == nullptr ? -1 : (this->*cutter)(data, length, frameType);
    if (count <= 0) {
        if (m_errorCount == 0) {
            STREAMSVR_LOG(this, Error, "CFrame2Rtp::PutFrame error for encType = %d, ret = %d\n", encodeType, count);
        }
        return -1;
    }
    m_encodeType = encodeType;
    m_packetCount = count;
    m_frameType = frameType;
    m_cursor = m_nodes.first();
    m_index = 0;
    // The first accepted frame sets the zero point, so a refused one does not shift the time base.
    if (!m_hasFirstTime) {
        m_hasFirstTime = true;
        m_firstTime = timeMs;
    }
    // The unsigned difference is read as signed, so a frame earlier than the first gets a negative
    // offset and a timestamp below the base.
    m_timeOffset = static_cast<int64_t>(timeMs - m_firstTime);
    return 0;
}

int CFrame2Rtp::GetPacketCount() { return m_packetCount; }

// With the flag set, each packet carries the caller's extension, 4 bytes longer for JPEG. Without
// it, only frame types 1 and 2 get one.
int CFrame2Rtp::extensionSize() const
{
    if ((m_flags & RtpPackParam::flagExtension) != 0) {
        return m_encodeType == encodeTypeJpeg ? jpegExtensionLength : extensionLength;
    }
    return isSpecialFrameType(m_frameType) ? extensionLength : 0;
}

int CFrame2Rtp::packetSize(const RtpPacketNode* node) const
{
    // Has to agree with what GetPacket writes, since callers size buffers by it; both take the
    // extension from extensionSize.
    return rtpHeaderLength + extensionSize() + node->outputSize();
}

int CFrame2Rtp::GetPacketSize() { return m_cursor != nullptr && m_index < m_packetCount ? packetSize(m_cursor) : 0; }

// At 44100 Hz an offset of 23 ms gives 1014 ticks. The dropped fraction does not add up, because
// each frame is computed from the first one.
uint32_t CFrame2Rtp::currentTimestamp() const
{
    // In 64 bits from the milliseconds: whole ticks per millisecond would drift at 44.1 kHz.
    return m_baseTimestamp + static_cast<uint32_t>(m_timeOffset * static_cast<int64_t>(m_clockRate) / 1000);
}

// Uses up a sequence number on each successful call, so fetching the same packet twice gives it
// two numbers. The cursor stays until NextPacket.
int CFrame2Rtp::GetPacket(uint8_t* destination)
{
    if (m_cursor == nullptr || m_index >= m_packetCount) {
        return 0;
    }
    // The marker bit goes only on the last packet of the frame.
    bool last = m_index + 1 == m_packetCount;
    uint8_t* at = destination;
    at[0] = 0x80;
    at[1] = static_cast<uint8_t>((last ? 0x80 : 0) | (m_payloadType & 0x7F));
    at[2] = static_cast<uint8_t>(m_sequence >> 8);
    at[3] = static_cast<uint8_t>(m_sequence);
    ++m_sequence;
    putBigEndian32(at + 4, currentTimestamp());
    putBigEndian32(at + 8, m_ssrc);
    at += rtpHeaderLength;
    int extension = extensionSize();
    if (extension != 0) {
        if ((m_flags & RtpPackParam::flagExtension) != 0) {
            memcpy(at, m_extension, extensionLength);
        } else {
            // The 3 is the extension's length in 32-bit words after its first four bytes: 4 + 12 =
            // 16.
            static const uint8_t abac[extensionLength] = { 0xAB, 0xAC, 0, 3 };
            memcpy(at, abac, extensionLength);
        }
        // Comes after the copy, so for these types it overwrites the last two bytes of a caller's
        // extension as well.
        if (isSpecialFrameType(m_frameType)) {
            at[14] = 0;
            at[15] = static_cast<uint8_t>(m_frameType);
        }
        if (extension == jpegExtensionLength) {
            // One more word follows for JPEG, so the length is rewritten to 4: 4 + 16 = 20 bytes.
            at[2] = 0;
            at[3] = 4;
            const uint8_t jpegSize[4] = { 0xFF, 0xD8, 0, 2 };
            memcpy(at + extensionLength, jpegSize, 4);
        }
        at += extension;
    }
    // This is the X bit. A node with a header of its own sets it too, even when no extension was
    // written above.
    if (extension != 0 || m_cursor->headerLength > 0) {
        destination[0] |= 0x10;
    }
    at += m_cursor->writeOutput(at);
    return static_cast<int>(at - destination);
}

// Returns -1 on leaving the last packet, and from then on GetPacketSize and GetPacket give 0.
int CFrame2Rtp::NextPacket()
{
    if (m_cursor == nullptr || m_index + 1 >= m_packetCount) {
        m_cursor = nullptr;
        m_index = m_packetCount;
        return -1;
    }
    m_cursor = m_cursor->next;
    ++m_index;
    return 0;
}

int CFrame2Rtp::GetLeftSize()
{
    int size = 0;
    // Starts at the current packet, which still counts after GetPacket until NextPacket has moved
    // on.
    const RtpPacketNode* node = m_cursor;
    for (int i = m_index; node != nullptr && i < m_packetCount; ++i, node = node->next) {
        size += packetSize(node);
    }
    return size;
}

void CFrame2Rtp::setRtpParam(
    uint32_t ssrc, uint8_t payloadType, uint16_t firstSequence, uint32_t firstTimestamp, uint32_t clockRate)
{
    m_ssrc = ssrc;
    m_payloadType = payloadType;
    m_sequence = firstSequence;
    m_baseTimestamp = firstTimestamp;
    m_clockRate = clockRate;
    // The next accepted frame becomes the new zero point and goes out with firstTimestamp exactly.
    m_hasFirstTime = false;
    m_firstTime = 0;
    m_timeOffset = 0;
}

void CFrame2Rtp::setExtension(uint32_t flags, const uint8_t* extension)
{
    // Flags are only added here; a later call with 0 does not take the extension away.
    m_flags |= flags;
    // The pointer must give 16 bytes. A null one leaves the earlier bytes in use.
    if ((flags & RtpPackParam::flagExtension) != 0 && extension != nullptr) {
        memcpy(m_extension, extension, extensionLength);
    }
}

void CFrame2Rtp::getRtpParam(
    uint32_t& ssrc, uint8_t& payloadType, uint16_t& sequence, uint32_t& timestamp, uint32_t& clockRate) const
{
    ssrc = m_ssrc;
    payloadType = m_payloadType;
    // The number the next packet will carry, while the timestamp belongs to the last accepted
    // frame, or is the base before the first.
    sequence = m_sequence;
    timestamp = currentTimestamp();
    clockRate = m_clockRate;
}

} // namespace StreamSvr
} // namespace Orvik
