/*
 * Turns a stream of RTP packets into whole frames. PutPacket checks the header, follows SSRC,
 * sequence number and time stamp, and collects the packets in a list of nodes; a marker bit or a
 * new time stamp makes makeFrame join them with the assembler of the encode type, or feed them to
 * the transport stream demultiplexer. The caller reads the result through getFrameSize, copyFrame
 * and getFrameKind, steps with nextFrame where one join gave several frames, and calls clear
 * before it puts more. After putFrameBeforePacket the packet was not stored and has to be put
 * again.
 */
#include "streamsvr/media/streamparser/Rtp2Frame.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

enum {
    rtpFixedHeader = 12,
    tsPacketSize = 188,
    absoluteTimeProfile = 0xABAC,
    // Extension bytes up to the frame type at 14.
    absoluteTimeExtension = 16,
};

uint16_t be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

uint32_t be32(const uint8_t* at)
{
    // The two upper bytes are widened to unsigned first, as a byte of 0x80 or more shifted to the
    // top of an int would not fit.
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | at[2] << 8 | at[3];
}

// Lengths in bytes; extensionAt counts from the start of the packet and points at an extension
// only when extensionLength is not 0.
struct RtpHeader {
    int length; // fixed part, CSRCs and extension
    int extensionAt;
    int extensionLength; // 0 without the X bit
    int padding;
};

// False when the CSRC count, extension length, padding or the 0xABAC
// record reach past the packet.
bool parseHeader(const uint8_t* packet, int length, RtpHeader& header)
{
    // The low four bits count CSRCs of four bytes each: a first byte of 0x92 has two of them, so
    // the header is 12 + 8 = 20 bytes before its extension.
    header.length = rtpFixedHeader + 4 * (packet[0] & 0x0F);
    header.extensionAt = header.length;
    header.extensionLength = 0;
    if ((packet[0] & 0x10) != 0) {
        // The extension's own four bytes must be there before its profile and length are read;
        // whether its body fits is settled by the last check.
        if (header.length + 4 > length) {
            return false;
        }
        // The length field counts 32-bit words without the leading four bytes: a field of 3 makes
        // 4 + 12 = 16 bytes.
        header.extensionLength = 4 + 4 * be16(packet + header.length + 2);
        if (be16(packet + header.length) == absoluteTimeProfile
            && header.extensionLength < absoluteTimeExtension) {
            return false;
        }
        header.length += header.extensionLength;
    }
    // The last byte of a padded packet tells the number of padding bytes, itself included.
    header.padding = (packet[0] & 0x20) != 0 ? packet[length - 1] : 0;
    // Equality passes: such a packet has no payload but still a valid sequence number and time
    // stamp.
    return header.length + header.padding <= length;
}

// Also covers the transport stream, assist frames and application data, whose codes lie below 11;
// higher codes count time on the audio clock.
bool isVideoClock(int encodeType) { return encodeType <= 10; }

} // namespace

// m_writeNode is set from m_list, so m_list has to be declared before it in the class. The rates
// start at usable values because getElapsedTime divides by them.
CRtp2Frame::CRtp2Frame()
    : m_encodeType(0), m_payloadType(0), m_sampleRate(8000), m_audioClock(0), m_channels(1),
      m_writeNode(m_list.first()), m_packetsInFrame(0), m_elapsedTicks(0), m_absoluteTime(0), m_lastTimestamp(0),
      m_lastSsrc(0), m_lastSequence(0), m_packetsAccepted(0), m_codecInfo(), m_mpaInfo(), m_notify(nullptr),
      m_dropOnLoss(false), m_lossInFrame(false), m_aacFormat(), m_aacCursor(0), m_assistSubKind(255),
      m_gapsSinceRead(0), m_gapsTotal(0),
      m_sharedDecided(false), m_sharedSequence(false), m_foreignPending(false), m_foreignSequence(0),
      m_clockRate(90000), m_quiet(false), m_extensionFrameType(0), m_discarding(false), m_aacAfterGap(false)
{
}

CRtp2Frame::~CRtp2Frame() = default;

void CRtp2Frame::configure(int encodeType, int payloadType, uint32_t sampleRate, int channels, uint32_t clockRate)
{
    m_encodeType = encodeType;
    m_payloadType = payloadType;
    m_channels = channels;
    // A rate of 0 means not known and keeps the value set before.
    if (sampleRate != 0) {
        m_sampleRate = sampleRate;
    }
    if (clockRate != 0) {
        if (isVideoClock(encodeType)) {
            m_clockRate = clockRate;
        } else {
            m_audioClock = clockRate;
        }
    }
    if (encodeType == encodeTypeAppData) {
        m_assistSubKind = 13;
    }
    // Made once and kept by later calls. When the allocation fails the pointer stays null and
    // feedTs answers rtpFrameDamaged.
    if (encodeType == encodeTypeMp2t && !m_demux) {
        m_demux.reset(new (std::nothrow) CTs2Frame);
    }
}

int CRtp2Frame::setAacHeaderLengths(int sizeLength, int indexLength, int indexDeltaLength)
{
    // Tried on a copy, so that refused lengths leave the format in use as it was.
    RtpAacFormat format = m_aacFormat;
    format.sizeLength = sizeLength;
    format.indexLength = indexLength;
    format.indexDeltaLength = indexDeltaLength;
    if (!rtpAacFormatValid(format)) {
        return -1;
    }
    m_aacFormat = format;
    return 0;
}

int CRtp2Frame::setParameterBytes(const uint8_t* bytes, int length)
{
    // A length equal to the capacity is refused too, so at least one byte of the buffer stays
    // free.
    if (bytes == nullptr || length < 1 || length >= RtpCodecInfo::parameterCapacity) {
        return -1;
    }
    memcpy(m_codecInfo.parameters, bytes, static_cast<size_t>(length));
    m_codecInfo.parameterLength = length;
    return 0;
}

void CRtp2Frame::setParameterSets(const uint8_t* sps, int spsLength, const uint8_t* pps, int ppsLength)
{
    // Stores both sets in one run, each behind a four-byte start code: 10 bytes of SPS and 4 of
    // PPS fill 22 bytes. It shares the buffer with setParameterBytes, so the later call wins.
    // Unusable input changes nothing.
    static const uint8_t startCode[4] = { 0, 0, 0, 1 };
    if (sps == nullptr || pps == nullptr || spsLength <= 0 || ppsLength <= 0
        || spsLength + ppsLength + 8 >= RtpCodecInfo::parameterCapacity) {
        return;
    }
    uint8_t* at = m_codecInfo.parameters;
    for (const auto& set : { std::make_pair(sps, spsLength), std::make_pair(pps, ppsLength) }) {
        memcpy(at, startCode, sizeof(startCode));
        memcpy(at + sizeof(startCode), set.first, static_cast<size_t>(set.second));
        at += sizeof(startCode) + static_cast<size_t>(set.second);
    }
    m_codecInfo.parameterLength = static_cast<int32_t>(at - m_codecInfo.parameters);
}

namespace {

// The first NAL unit a packet carries: alone, first of an aggregation, or
// behind a fragment header with the start bit; nal points at its header
// (for a fragment, rebuilt into storage). False when none begins here.
bool firstNalUnit(const uint8_t* payload, int payloadLength, bool h265, uint8_t* storage, int storageSize,
                  const uint8_t*& nal, int& nalLength)
{
    // An H.265 NAL header has two bytes and an H.264 one has one; the rest of the function differs
    // only in this size and in the type numbers.
    int headerSize = h265 ? 2 : 1;
    if (payloadLength <= headerSize) {
        return false;
    }
    int type = h265 ? payload[0] >> 1 & 0x3F : payload[0] & 0x1F;
    int aggregation = h265 ? 48 : 24;
    int fragment = h265 ? 49 : 28;
    if (type == aggregation) {
        if (payloadLength < headerSize + 2) {
            return false;
        }
        // The first unit follows a two-byte size. A size that reaches past the packet is cut to
        // what is there, and one of 0 counts as no unit.
        int size = be16(payload + headerSize);
        nal = payload + headerSize + 2;
        nalLength = std::min(size, payloadLength - headerSize - 2);
        return nalLength > 0;
    }
    if (type == fragment) {
        const uint8_t* fuHeader = payload + headerSize;
        // Without the start bit this is a middle or last fragment, so its unit began in an earlier
        // packet.
        if ((fuHeader[0] & 0x80) == 0) {
            return false;
        }
        // The NAL header rebuilt, then the first bytes of the unit's body.
        int bodyLength = std::min(payloadLength - headerSize - 1, storageSize - headerSize);
        if (h265) {
            // The outer header carries the fragment type, the inner one the true type: 62 with FU
            // header 93 gives type 19 and a rebuilt first byte of 26.
            storage[0] = static_cast<uint8_t>((payload[0] & 0x81) | (fuHeader[0] & 0x3F) << 1);
            storage[1] = payload[1];
        } else {
            // Likewise for H.264: 7C with FU header 85 gives 65, a slice of type 5.
            storage[0] = static_cast<uint8_t>((payload[0] & 0xE0) | (fuHeader[0] & 0x1F));
        }
        memcpy(storage + headerSize, fuHeader + 1, static_cast<size_t>(bodyLength));
        nal = storage;
        nalLength = headerSize + bodyLength;
        return true;
    }
    // The remaining numbers are not single units, so nothing can be told about where their frame
    // begins.
    if ((!h265 && (type == 0 || type > 23)) || (h265 && type > 40)) {
        return false;
    }
    nal = payload;
    nalLength = payloadLength;
    return true;
}

// A unit that opens an access unit: a parameter set, a delimiter, SEI, or
// the first slice of its picture.
bool beginsAccessUnit(const uint8_t* nal, int length, bool h265)
{
    // Reads nal[0] unchecked: the length must be at least 1, which firstNalUnit ensures when it
    // returns true.
    if (h265) {
        int type = nal[0] >> 1 & 0x3F;
        if ((type >= 32 && type <= 35) || type == 39) {
            return true;
        }
        // first_slice_segment_in_pic_flag leads the slice header.
        return type <= 31 && length > 2 && (nal[2] & 0x80) != 0;
    }
    int type = nal[0] & 0x1F;
    if (type == 6 || type == 7 || type == 8 || type == 9) {
        return true;
    }
    // first_mb_in_slice is ue(v): 0 is the single bit 1.
    return (type == 1 || type == 5) && length > 1 && (nal[1] & 0x80) != 0;
}

} // namespace

bool CRtp2Frame::canBeginFrame(const uint8_t* payload, int payloadLength) const
{
    // Asked after a sequence gap, to tell whether the packet opens a new frame or lies inside one
    // whose start was lost. Types with no test here answer false, so the gap is taken to have cut
    // their frame.
    bool h264 = m_encodeType == encodeTypeH264 || m_encodeType == encodeTypeH264Svc;
    bool h265 = m_encodeType == encodeTypeH265;
    if (h264 || h265) {
        // Four bytes are enough: beginsAccessUnit looks no further than the third byte of an H.265
        // unit and the second of an H.264 one.
        uint8_t storage[4];
        const uint8_t* nal = nullptr;
        int nalLength = 0;
        return firstNalUnit(payload, payloadLength, h265, storage, sizeof(storage), nal, nalLength)
            && beginsAccessUnit(nal, nalLength, h265);
    }
    if (m_encodeType == encodeTypeVxavVideo || m_encodeType == encodeTypeVxavAudio) {
        return payloadLength >= 4 && memcmp(payload, "VXAV", 4) == 0;
    }
    return false;
}

int CRtp2Frame::PutPacket(const uint8_t* packet, int length)
{
    if (packet == nullptr) {
        STREAMSVR_LOG(this, Error, "CRtp2Frame::PutPacket buf is null \n");
        return putError;
    }
    // A '$' leads the four-byte prefix of RTP interleaved in an RTSP connection. RTP version 2
    // starts with 80 to BF, so the two cannot be confused.
    if (packet[0] == '$' && length > 4) {
        packet += 4;
        length -= 4;
    }
    if (length <= rtpFixedHeader) {
        STREAMSVR_LOG(this, Error, "CRtp2Frame::PutPacket input invalid. len[%d]\n", length);
        return putError;
    }
    RtpHeader header = {};
    if (!parseHeader(packet, length, header)) {
        STREAMSVR_LOG(this, Error, "CRtp2Frame::PutPacket header reaches past the packet. len[%d]\n", length);
        return putError;
    }
    uint16_t sequence = be16(packet + 2);
    uint32_t timestamp = be32(packet + 4);
    uint32_t ssrc = be32(packet + 8);
    bool marker = (packet[1] & 0x80) != 0;

    if ((packet[1] & 0x7F) != m_payloadType) {
        // Another payload type that shares the sequence space still moves the count on, and a gap
        // seen at it marks the current frame as damaged. Before sharing is decided its number is
        // only remembered.
        if (m_lastSequence != 0 && m_sharedSequence) {
            if (sequence != static_cast<uint16_t>(m_lastSequence + 1)) {
                m_lossInFrame = true;
            }
            m_lastSequence = sequence;
        } else if (!m_sharedDecided) {
            m_foreignPending = true;
            m_foreignSequence = sequence;
        }
        return putAbsorbed;
    }
    // The first packet after a foreign one decides whether the two share the
    // sequence space; when they do, the foreign packet is no gap.
    if (!m_sharedDecided && m_foreignPending) {
        m_sharedDecided = true;
        // Own 100, foreign 101, own 102 means shared, and the last number becomes 101 so that 102
        // follows on. Own 100, foreign 7000, own 101 means separate, and the last number stays
        // 100. The decision is made once.
        m_sharedSequence = sequence == static_cast<uint16_t>(m_foreignSequence + 1);
        m_foreignPending = false;
        if (m_sharedSequence && m_packetsAccepted > 0) {
            m_lastSequence = static_cast<uint16_t>(m_foreignSequence);
        }
    }
    // Loss and discarding belong to one time stamp. They are reset before the gap check below,
    // which may mark the new frame as damaged in its turn.
    if (timestamp != m_lastTimestamp) {
        m_lossInFrame = false;
        m_discarding = false;
    }
    const uint8_t* payload = packet + header.length;
    int payloadLength = length - header.length - header.padding;
    // A new source numbers its packets independently, so its first one is not compared with the
    // last number and counts as no gap.
    if (ssrc != m_lastSsrc) {
        m_discarding = false;
        STREAMSVR_LOG(this, Info, ">>> RTP SSRC CHANGES from [%08x] to [%08x]\n", m_lastSsrc, ssrc);
        if (m_notify != nullptr) {
            m_notify->onSsrcChange(m_lastSsrc, ssrc);
        }
    } else if (sequence != static_cast<uint16_t>(m_lastSequence + 1)) {
        // The same number again is a repeated packet and is dropped before it can enter the frame
        // twice.
        if (sequence == m_lastSequence && m_packetsAccepted > 0) {
            return putAbsorbed;
        }
        bool begins = false;
        bool abandoned = false;
        // A gap together with a new time stamp may have taken the end of the frame being
        // collected, so that frame is told as lost and thrown away instead of being joined.
        if (timestamp != m_lastTimestamp) {
            begins = canBeginFrame(payload, payloadLength);
            abandoned = m_packetsInFrame > 0;
            if (abandoned && m_notify != nullptr) {
                m_notify->onPacketLoss(m_lastSequence, sequence);
            }
            clear();
        }
        // Set after clear(), which resets it. While it is set, an assembly that fails is put down
        // to the gap and dropped without an error.
        m_aacAfterGap = m_encodeType == encodeTypeAac;
        // The frame this packet belongs to lost packets; a jump that ends
        // where a frame begins is told too, as whole frames may be gone.
        if ((!begins || !abandoned) && m_notify != nullptr) {
            m_notify->onPacketLoss(m_lastSequence, sequence);
        }
        if (!begins) {
            // The fragments of an AAC access unit share their time stamp:
            // with a new one nothing of this frame was lost.
            m_lossInFrame = m_encodeType != encodeTypeAac || timestamp == m_lastTimestamp;
        }
        // The distance between the two numbers modulo 65536, so a wrap is harmless: from 65534 to
        // 2 it is 4.
        int64_t gap = static_cast<uint16_t>(sequence - m_lastSequence);
        // The counters stop at the largest count: a long lossy stream,
        // or a peer's jumping sequence numbers, must not run them over.
        int64_t sinceRead = m_gapsSinceRead + gap;
        int64_t total = m_gapsTotal + gap;
        m_gapsSinceRead = static_cast<int32_t>(sinceRead > INT32_MAX ? INT32_MAX : sinceRead);
        m_gapsTotal = static_cast<int32_t>(total > INT32_MAX ? INT32_MAX : total);
    }
    // Nothing came before the first packet, so it can neither close a frame nor have lost part of
    // one.
    if (m_packetsAccepted == 0) {
        m_lastTimestamp = timestamp;
        m_lossInFrame = false;
    }
    // The new time stamp shows that the collected frame is complete although no marker came. The
    // new packet is not part of it and is stored only further down.
    if (m_packetsInFrame > 0 && timestamp != m_lastTimestamp) {
        int result = makeFrame(false);
        if (result < 0 && m_aacAfterGap) {
            clear();
        } else if (result < 0) {
            if (!m_quiet) {
                STREAMSVR_LOG(this, Error, "make frame failed, ret = %d\n", result);
            }
            return putError;
        } else {
            // Parameter sets, or a single SEI packet, are no picture yet: they stay in the list
            // and lead the packets that follow, even under another time stamp. With the
            // demultiplexer, no frame yet only means that it needs more packets.
            bool keepCollecting = result == rtpFrameParameters || (result == rtpFrameSei && m_packetsInFrame == 1)
                || (m_demux && result == rtpFrameNone);
            if (!keepCollecting) {
                // Sequence and time stamp have not moved on, so the same packet put again after
                // clear() is still the next one.
                return putFrameBeforePacket;
            }
        }
    }
    // Reset only now, so that getFrameKind could still give the type of the frame returned before
    // this packet.
    m_extensionFrameType = 0;
    if (header.extensionLength > 0) {
        const uint8_t* extension = packet + header.extensionAt;
        if (m_encodeType == encodeTypeJpeg && header.extensionLength > RtpPacketNode::headerCapacity) {
            STREAMSVR_LOG(this, Error, "stream code error for ext_len(%d)\n", header.extensionLength);
        }
        // Offsets 4 and 14 lie inside the extension, as parseHeader refused this profile with less
        // than 16 bytes. Zero seconds keep the earlier time.
        if (be16(extension) == absoluteTimeProfile) {
            uint32_t seconds = be32(extension + 4);
            if (seconds != 0) {
                m_absoluteTime = seconds;
            }
            m_extensionFrameType = be16(extension + 14);
        }
    }
    // A packet without payload (padding only) keeps the sequence and the
    // time going but adds nothing to the frame.
    if (payloadLength > 0 && !m_discarding) {
        m_writeNode->takePacket(packet, length, m_encodeType == encodeTypeJpeg);
        // The following node is fetched before the packet is counted, so m_writeNode stays on a
        // free node. If there is none, the count does not change and the packet is not part of the
        // frame.
        RtpPacketNode* next = m_list.nextOf(m_writeNode);
        if (next == nullptr) {
            STREAMSVR_LOG(this, Error, "CRtp2Frame::PutPacket no memory for packet nodes\n");
            return putError;
        }
        m_writeNode = next;
        ++m_packetsInFrame;
    }

    // Time stamps step back for pictures sent in decode order. A new source
    // has stamps of its own: its first one is the base, as the first packet's.
    if (ssrc == m_lastSsrc) {
        // The signed 32-bit difference carries over the wrap of the time stamp: from FFFFFF00 to
        // 00000E10 it adds 3856 ticks. A step back subtracts.
        m_elapsedTicks += static_cast<int32_t>(timestamp - m_lastTimestamp);
    }
    m_lastTimestamp = timestamp;
    m_lastSsrc = ssrc;
    m_lastSequence = sequence;
    ++m_packetsAccepted;
    // The packet was still accepted, so sequence and time go on while the damaged frame is
    // dropped. With m_dropOnLoss this repeats for each packet until the time stamp changes.
    if ((m_lossInFrame && m_dropOnLoss) || m_discarding) {
        // The cut frame ends at its marker: a next frame may have the same
        // time stamp. A G.711-like marker only begins a talk spurt.
        if (m_discarding && marker && m_encodeType != encodeTypeAudio) {
            m_discarding = false;
        }
        clearNodes();
        return putAbsorbed;
    }
    // A G.711-like packet holds whole frames of its own; its marker only
    // tells a talk spurt, so waiting for it (or for the next packet) would
    // hold back the last packet of a stream.
    if ((!marker && m_encodeType != encodeTypeAudio) || m_packetsInFrame == 0) {
        // The count is tested as well, because a marker on a packet without payload must not make
        // an empty frame.
        return putAbsorbed;
    }
    int result = makeFrame(true);
    // The failure is blamed on the lost packets: the remains are dropped and the caller sees no
    // error.
    if (result < 0 && m_aacAfterGap) {
        clear();
        return putAbsorbed;
    }
    if (result < 0) {
        if (!m_quiet) {
            STREAMSVR_LOG(this, Error, "make frame err for ret(%d)\n", result);
        }
        return putError;
    }
    if (result == rtpFrameReady) {
        return putFrameWithPacket;
    }
    // The nodes are not cleared here, so without a clear() the parameter sets stay at the head of
    // the next picture.
    return result == rtpFrameSei || result == rtpFrameParameters ? putParameters : putAbsorbed;
}

CRtp2Frame::Assembler CRtp2Frame::assemblerOf(int encodeType)
{
    // 4, the transport stream, goes to the demultiplexer instead.
    static const Assembler assemblers[] = {
        nullptr, // 0
        &CRtp2Frame::assembleH264, // 1 H.264
        &CRtp2Frame::assembleMpeg4, // 2 MPEG-4 Visual
        &CRtp2Frame::assembleJpeg, // 3 JPEG
        nullptr, // 4 transport stream
        &CRtp2Frame::assembleAssistFrame, // 5 assist frame
        &CRtp2Frame::assemblePlain, // 6 application data
        &CRtp2Frame::assembleH265, // 7 H.265
        &CRtp2Frame::assembleH264, // 8 H.264-SVC
        &CRtp2Frame::assemblePlain, // 9 video as VXAV frames
        nullptr, // 10
        &CRtp2Frame::assemblePlain, // 11 audio
        &CRtp2Frame::assembleMpa, // 12 MPEG audio
        nullptr, // 13
        &CRtp2Frame::assembleAac, // 14 AAC
        &CRtp2Frame::assemblePlain, // 15 audio as VXAV frames
        &CRtp2Frame::assemblePlain, // 16 L16
    };
    // The table is indexed by the encode type, so a position must match its code. Null entries and
    // codes outside the table both mean that there is no assembler, which makeFrame reports as
    // damaged.
    const int count = static_cast<int>(sizeof(assemblers) / sizeof(assemblers[0]));
    return encodeType >= 0 && encodeType < count ? assemblers[encodeType] : nullptr;
}

int CRtp2Frame::assembleH264(RtpPacketNode* first, int count)
{
    return rtpAssembleH264(first, count, m_codecInfo, m_encodeType == encodeTypeH264Svc);
}

int CRtp2Frame::assembleMpeg4(RtpPacketNode* first, int count) { return rtpAssembleMpeg4(first, count, m_codecInfo); }

int CRtp2Frame::assembleJpeg(RtpPacketNode* first, int count) { return rtpAssembleJpeg(first, count, m_codecInfo); }

int CRtp2Frame::assembleAssistFrame(RtpPacketNode* first, int count)
{
    return rtpAssembleAssistFrame(first, count, m_assistSubKind);
}

int CRtp2Frame::assembleH265(RtpPacketNode* first, int count) { return rtpAssembleH265(first, count, m_codecInfo); }

int CRtp2Frame::assembleMpa(RtpPacketNode* first, int count) { return rtpAssembleMpa(first, count, m_mpaInfo); }

int CRtp2Frame::assembleAac(RtpPacketNode* first, int count)
{
    // Rate and channels are copied in at each join, so configure and setAacHeaderLengths may come
    // in either order. The cursor goes back to the first unit because the join fills the list of
    // units anew.
    m_aacFormat.sampleRate = m_sampleRate;
    m_aacFormat.channels = m_channels;
    m_aacCursor = 0;
    return rtpAssembleAac(first, count, m_aacFormat, &m_aacUnits);
}

int CRtp2Frame::assemblePlain(RtpPacketNode* first, int count) { return rtpAssemblePlain(first, count); }

int CRtp2Frame::makeFrame(bool marker)
{
    RtpPacketNode* first = m_list.first();
    int count = m_packetsInFrame;
    // The transport stream has no assembler; its frames come out of a queue instead of the nodes.
    if (m_encodeType == encodeTypeMp2t) {
        return feedTs(marker);
    }
    Assembler assembler = assemblerOf(m_encodeType);
    if (assembler == nullptr) {
        if (!m_quiet) {
            STREAMSVR_LOG(this, Error, "CRtp2Frame enc_type[%d] not right, num = %d!\n", m_encodeType, count);
            // Logged once: m_quiet also holds back the later messages about failed frames, which
            // would otherwise come with each packet.
            m_quiet = true;
        }
        return rtpFrameDamaged;
    }
    int result = (this->*assembler)(first, count);
    // The decoder reads the header of a private frame carried in RTP.
    bool privateFrame = m_encodeType == encodeTypeVxavVideo || m_encodeType == encodeTypeVxavAudio;
    // A private frame shorter than its own header would be read past its end, so it counts as
    // damaged even though the join succeeded.
    if (result == rtpFrameReady && privateFrame && rtpOutputSize(first, count) < vxavHeaderSize) {
        result = rtpFrameDamaged;
    }
    if (result < 0 && !m_quiet) {
        STREAMSVR_LOG(
            this, Error, "CRtp2Frame::PutPacket make_frame[enc_type=%d] fail, ret = %d.\n", m_encodeType, result);
    }
    return result;
}

int CRtp2Frame::feedTs(bool marker)
{
    if (!m_demux) {
        return rtpFrameDamaged;
    }
    int result = rtpFrameNone;
    const RtpPacketNode* node = m_list.first();
    for (int i = 0; i < m_packetsInFrame && result >= 0; ++i, node = node->next) {
        // Takes whole 188-byte packets only; a shorter rest at the end of the payload is left out.
        for (int at = 0; at + tsPacketSize <= node->payloadLength; at += tsPacketSize) {
            // True for the last whole packet of the last node, when the marker closed the frame.
            // With 1316 bytes that is offset 1128, as 1128 + 376 lies past the end, while 940 +
            // 376 just meets it.
            bool last = marker && i + 1 == m_packetsInFrame && at + 2 * tsPacketSize > node->payloadLength;
            const uint8_t* tsPacket = node->payload + at;
            int answer = m_demux->PutPacket(tsPacket, tsPacketSize, last);
            // The demultiplexer finished a frame without taking this packet, so the frame is
            // queued first and the same packet is put again.
            if (answer == CTs2Frame::putFrameBeforePacket) {
                queueTsFrame();
                answer = m_demux->PutPacket(tsPacket, tsPacketSize, last);
            }
            if (answer == CTs2Frame::putFrameWithPacket) {
                queueTsFrame();
            }
            if (answer < 0) {
                result = rtpFrameDamaged;
                // Leaves the inner loop only; the outer one stops because result is now negative.
                break;
            }
        }
    }
    // The payloads were handed over, so the nodes are released on success and on failure alike.
    clearNodes();
    if (result < 0) {
        return result;
    }
    return m_tsFrames.empty() ? rtpFrameNone : rtpFrameReady;
}

void CRtp2Frame::queueTsFrame()
{
    // One group of packets can finish several frames, so the bytes and properties of each are
    // copied into the queue before the demultiplexer is cleared for the next.
    const uint8_t* bytes = m_demux->getFrame();
    TsFrame frame;
    frame.bytes.assign(bytes, bytes + m_demux->getFrameLength());
    frame.type = m_demux->getFrameType();
    frame.kind = m_demux->getStreamKind();
    frame.width = m_demux->getWidth();
    frame.height = m_demux->getHeight();
    frame.progressive = m_demux->getProgressive();
    m_tsFrames.push_back(std::move(frame));
    m_demux->clear();
}

int CRtp2Frame::getFrameSize() const
{
    // For AAC the size is that of the unit at the cursor, not of the whole packet group; for a
    // transport stream it is that of the oldest queued frame.
    if (hasAacUnit()) {
        return m_aacUnits[m_aacCursor].size;
    }
    if (m_demux) {
        return m_tsFrames.empty() ? 0 : static_cast<int>(m_tsFrames.front().bytes.size());
    }
    return rtpOutputSize(m_list.first(), m_packetsInFrame);
}

int CRtp2Frame::copyFrame(uint8_t* destination) const
{
    // The destination must hold at least getFrameSize() bytes, as no size is passed in. The frame
    // stays current until nextFrame or clear.
    if (m_demux) {
        if (m_tsFrames.empty()) {
            return 0;
        }
        const std::vector<uint8_t>& bytes = m_tsFrames.front().bytes;
        memcpy(destination, bytes.data(), bytes.size());
        return static_cast<int>(bytes.size());
    }
    if (hasAacUnit()) {
        uint8_t* at = destination;
        // A unit may be spread over several pieces, which are put together here in order.
        for (const RtpPiece& piece : m_aacUnits[m_aacCursor].pieces) {
            memcpy(at, piece.data, static_cast<size_t>(piece.length));
            at += piece.length;
        }
        return static_cast<int>(at - destination);
    }
    int length = rtpWriteOutput(m_list.first(), m_packetsInFrame, destination);
    if (m_encodeType == encodeTypeL16) {
        // Samples have two bytes, so an odd length cannot be converted: the bytes are returned as
        // they came, in network order.
        if (length <= 0 || length % 2 != 0) {
            STREAMSVR_LOG(this, Error, "data error, ret = %d, frame_len = %d\n", length <= 0 ? -1 : -2, length);
            return length;
        }
        for (int at = 0; at < length; at += 2) {
            uint16_t sample = 0;
            // Samples go through a local variable because the destination need not be aligned for
            // 16-bit access. On a little-endian host 12 34 becomes 34 12.
            memcpy(&sample, destination + at, 2);
            sample = ntohs(sample);
            memcpy(destination + at, &sample, 2);
        }
    }
    return length;
}

bool CRtp2Frame::nextFrame()
{
    // With three units the cursor goes from 0 to 1 and 2 with true, then to 3 with false. A frame
    // joined from nodes has no successor, so the answer is false at once.
    if (hasAacUnit()) {
        return ++m_aacCursor < m_aacUnits.size();
    }
    if (!m_tsFrames.empty()) {
        m_tsFrames.pop_front();
    }
    return !m_tsFrames.empty();
}

int CRtp2Frame::getFrameKind() const
{
    if (m_demux) {
        return m_tsFrames.empty() ? 'P' : m_tsFrames.front().type;
    }
    // Tested before the clock, since both codes lie in the video range and would otherwise be
    // given as 'P' or 'I'.
    if (m_encodeType == encodeTypeAssistFrame || m_encodeType == encodeTypeAppData) {
        return 'W';
    }
    if (!isVideoClock(m_encodeType)) {
        return 'A';
    }
    if (m_codecInfo.keyFrame) {
        if (m_encodeType == encodeTypeJpeg) {
            return 'J';
        }
        // The type from the packet extension only refines what the assembler found: a special key
        // type counts on a key frame, a special P type on any other.
        return m_extensionFrameType == frameTypeSpecialKey ? static_cast<int>(frameTypeSpecialKey) : 'I';
    }
    return m_extensionFrameType == frameTypeSpecialP ? static_cast<int>(frameTypeSpecialP) : 'P';
}

void CRtp2Frame::clearNodes()
{
    // The nodes stay in the list and are written over by the next packets; only the count and the
    // write position go back.
    m_packetsInFrame = 0;
    m_aacAfterGap = false;
    m_writeNode = m_list.first();
}

void CRtp2Frame::clear()
{
    // Sequence, time stamp, elapsed ticks and codec parameters are kept, so the stream goes on
    // where it was.
    clearNodes();
    m_aacUnits.clear();
    m_aacCursor = 0;
    // The demultiplexer keeps the frame in progress: its complete frames
    // were queued, and clearing it now would drop the bytes of the next one.
    m_tsFrames.clear();
}

uint64_t CRtp2Frame::getElapsedTime() const
{
    // The audio clock comes from configure when one was given, otherwise it is the sample rate.
    // configure skips rates of 0, on which the division below relies.
    uint32_t clock = isVideoClock(m_encodeType) ? m_clockRate : m_audioClock != 0 ? m_audioClock : m_sampleRate;
    // Wide enough for a unit index of 16-bit deltas on a fast clock.
    __int128 ticks = m_elapsedTicks;
    // The units of one group share a time stamp, so each is moved on by its index. Index 2 at
    // 48000 Hz on a 90000 clock adds 2 * 1024 * 90000 / 48000 = 3840 ticks, or 42 ms.
    if (hasAacUnit() && m_sampleRate != 0) {
        // An access unit is 1024 samples.
        ticks += static_cast<__int128>(m_aacUnits[m_aacCursor].index) * 1024 * clock / m_sampleRate;
    }
    // A picture shown before the first one received counts as time 0.
    __int128 milliseconds = ticks > 0 ? ticks * 1000 / clock : 0;
    return milliseconds > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(milliseconds);
}

void CRtp2Frame::discardFrame()
{
    clearNodes();
    // The TS demultiplexer finds the frames in the stream itself.
    m_discarding = !m_demux;
}

uint16_t CRtp2Frame::getWidth() const
{
    // The size belongs to the frame at the head of the queue. With an empty queue, or without a
    // demultiplexer, it is the one last stored in m_codecInfo.
    return m_demux && !m_tsFrames.empty() ? m_tsFrames.front().width : m_codecInfo.width;
}

uint16_t CRtp2Frame::getHeight() const
{
    return m_demux && !m_tsFrames.empty() ? m_tsFrames.front().height : m_codecInfo.height;
}

int CRtp2Frame::getProgressive() const
{
    return m_demux && !m_tsFrames.empty() ? m_tsFrames.front().progressive : m_codecInfo.progressive;
}

int CRtp2Frame::getTsCodec() const
{
    if (!m_demux) {
        STREAMSVR_LOG(this, Error, "error process crash!\n");
        return -1;
    }
    // With no frame queued the demultiplexer is asked for its current kind. Kinds other than the
    // three below have no code here and give -1.
    int kind = m_tsFrames.empty() ? m_demux->getStreamKind() : m_tsFrames.front().kind;
    switch (kind) {
    case CTs2Frame::kindMpeg4:
        return vxavVideoMpeg4;
    case CTs2Frame::kindH264:
        return vxavVideoH264;
    case CTs2Frame::kindMpeg2:
        return vxavVideoMpeg2;
    default:
        STREAMSVR_LOG(this, Error, "do not support type: %d\n", kind);
        return -1;
    }
}

void CRtp2Frame::getGapCounters(int32_t& sinceRead, int32_t& total)
{
    sinceRead = m_gapsSinceRead;
    total = m_gapsTotal;
    // Only the count since the last reading starts over; the total keeps growing up to its limit.
    m_gapsSinceRead = 0;
}

} // namespace StreamSvr
} // namespace Orvik
