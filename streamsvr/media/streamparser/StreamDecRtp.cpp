/*
 * Turns the RTP packets of one track into output frames. SetParam configures the reassembler; then
 * Input feeds it a packet and keeps that packet in m_store, because the assembled frame points
 * into the packets' bytes until it is copied out. When Input answers inputOutputReady, the caller
 * takes the frame with Output, which copies it raw, wraps it in a VXAV header or returns the
 * stored packets one by one. finishFrame then empties the store, and feeds the last packet again
 * if it already belonged to the next frame. m_lastState ties these steps together: above 0 means a
 * frame is waiting.
 */
#include "streamsvr/media/streamparser/StreamDecRtp.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/time.h>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

enum {
    // The seconds between the NTP epoch of 1900 and the Unix epoch of 1970: an NTP time of
    // 2208988860 becomes Unix time 60.
    ntpToUnix = 2208988800u,
    // Exclusive bound: SetParam takes codes 1 to 13 and replaces the others by defaultRateCode.
    maxRateCode = 14,
    defaultRateCode = vxavRate8000,
    interleaveHeader = 4,
};

double secondsNow()
{
    timeval now = {};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + now.tv_usec / 1e6;
}

bool isKeyFrame(int type)
{
    return type == 'I' || type == 'J' || type == CRtp2Frame::frameTypeSpecialKey;
}

// Frames of these types bring their own VXAV header, so Output copies them without building a
// second one and setFrameInfo reads type, time and sequence from it.
bool isPrivateFrame(int encodeType)
{
    return encodeType == encodeTypeVxavVideo || encodeType == encodeTypeVxavAudio;
}

// The frame type letter of a private frame's kind and sub kind.
int privateFrameType(uint8_t kind, uint8_t subKind)
{
    switch (kind) {
    case vxavKindAudio:
        return 'A';
    case vxavKindP:
        return 'P';
    case vxavKindI:
        return 'I';
    case vxavKindPicture:
        return 'J';
    case vxavKindAssist:
        return subKind == 6 ? 'W' : subKind == 0 ? 'M' : 0;
    default:
        return 0;
    }
}

uint32_t le32(const uint8_t* at)
{
    // The top byte is cast before its shift, as a value of 128 or more shifted by 24 does not fit
    // a signed int. Bytes 78 56 34 12 (hex) give 0x12345678.
    return static_cast<uint32_t>(at[0]) | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Answers the buffer record only if both write-back pointers are set, so callers can write through
// them with no check of their own. An external frame lacking either pointer is handled like an
// ordinary one.
const BufferInfo* externalBuffer(const CMediaFrame& frame)
{
    const BufferInfo* info = frame.getBufferInfo();
    bool external = frame.getMemoryType() == CMediaFrame::memoryExternal && info != nullptr
        && info->releasePos != nullptr && info->consumerState != nullptr;
    return external ? info : nullptr;
}

// The (channel count, rate code) pair of the track; null for an index past the array.
uint8_t* audioPairOf(RtpDecodeParam& param)
{
    // Points into the caller's record, not a copy: a rate code that SetParam corrects through it
    // is also corrected in the record it then stores in m_param.
    return param.audioIndex < RtpDecodeParam::audioTrackCapacity ? param.audioPairs[param.audioIndex] : nullptr;
}

// Gives the separator its bytes back up to releasePos.
void releaseBuffer(const BufferInfo& info, int32_t releasePos)
{
    *info.releasePos = releasePos;
    *info.consumerState = CRtspSeparator::consumerReleased;
}

} // namespace

size_t CStreamDecRtp::heldBytes(const CMediaFrame& packet)
{
    // A packet block is charged with its whole capacity, since keeping a small packet keeps the
    // whole block. Two 300-byte packets in 2048-byte blocks count as 4096 bytes plus twice
    // packetOverhead.
    size_t block = packet.getMemoryType() == CMediaFrame::memoryPacket ? packet.capacity() : packet.size();
    return std::max(block, packet.size()) + packetOverhead;
}

void CStreamDecRtpNotify::onSsrcChange(uint32_t, uint32_t)
{
}

void CStreamDecRtpNotify::onPacketLoss(uint16_t, uint16_t)
{
    // One step per report, however many packets were lost. The jump also makes StreamStatis start
    // a new measuring window, so a loss does not lower the measured frame rate.
    ++m_owner.m_sequence;
}

// A failed allocation leaves m_rtp null instead of throwing; Input and SetParam then answer
// inputNoReassembler and Output gives an empty frame. m_notify is declared before m_rtp and so
// outlives the reassembler that holds its address.
CStreamDecRtp::CStreamDecRtp(int, int dst)
    : m_dstType(dst), m_notify(*this), m_rtp(new (std::nothrow) CRtp2Frame), m_storedBytes(0),
      m_storeHasExternal(false),
      m_lastState(0), m_outputCursor(0), m_param(), m_sequence(0), m_statis(), m_privateTime(0),
      m_lastPrivateStamp(0), m_privateTimeSet(false)
{
    if (m_rtp) {
        m_rtp->setNotify(&m_notify);
    }
}

CStreamDecRtp::~CStreamDecRtp() = default;

int CStreamDecRtp::feed(const CMediaFrame& frame)
{
    const uint8_t* bytes = frame.valid() ? frame.getBuffer() : nullptr;
    int length = bytes != nullptr ? static_cast<int>(frame.size()) : 0;
    if (bytes == nullptr || length == 0) {
        return m_rtp->PutPacket(nullptr, 0);
    }
    // '$' (0x24) starts an RTSP interleaved packet. An RTP version 2 packet starts with a byte
    // from 0x80 to 0xBF, so the first byte is enough to tell them apart.
    if (bytes[0] != '$') {
        return m_rtp->PutPacket(bytes, length);
    }
    int answer = 0;
    // More than four bytes must remain, so the two length bytes lie inside the buffer. The loop
    // also ends at the first answer other than 0, which is then the answer for the whole buffer.
    for (int at = 0; answer == 0 && length - at > static_cast<int>(interleaveHeader);) {
        // The length is big-endian and leaves out the four header bytes: 05 78 (hex) is 1400, so
        // the step is 1404 bytes. The reassembler is given the packet with this header in front.
        int packetLength = interleaveHeader + (bytes[at + 2] << 8 | bytes[at + 3]);
        // A packet cut off by the end of the buffer is not fed; the answer so far stands.
        if (packetLength > length - at) {
            break;
        }
        answer = m_rtp->PutPacket(bytes + at, packetLength);
        at += packetLength;
    }
    return answer;
}

// Takes one buffer and answers inputOutputReady once a frame can be fetched, 0 while more packets
// are needed. The order is fixed: make room, drop a frame nobody took, feed, then store.
int CStreamDecRtp::Input(CMediaFrame& frame)
{
    if (!m_rtp) {
        return inputNoReassembler;
    }
    const BufferInfo* external = externalBuffer(frame);
    size_t size = frame.valid() ? frame.size() : 0;
    CMediaFrame packet = frame;
    // A datagram lies in a receive block of the largest size: kept in one
    // of its own size, a frame of small packets holds no more than its bytes.
    if (external == nullptr && frame.valid() && frame.getMemoryType() == CMediaFrame::memoryPacket
        && frame.capacity() >= size + 1024) {
        // Copying is done only if it frees at least 1024 bytes: in a 2048-byte block a 300-byte
        // packet is copied, a 1400-byte one is kept as it is. Without memory for the copy, the
        // original block is kept.
        CMediaFrame copy(size, CMediaFrame::memoryPacket);
        if (copy.valid()) {
            memcpy(copy.getBuffer(), frame.getBuffer(), size);
            // Type, times and sequence need no copying, as setFrameInfo writes them when a packet
            // is handed out.
            copy.setChannel(frame.getChannel());
            packet = copy;
        }
    }
    size_t held = heldBytes(packet);
    // Tested before the packet is fed, so the store does not pass the limit by the packet being
    // added.
    if (m_storedBytes + held > maxFrameBytes) {
        STREAMSVR_LOG(this, Error, "frame packet count exceed %d! clean to go ahead.\n",
                      static_cast<int>(m_store.size()));
        // Everything before this packet goes, and what follows of its frame.
        if (external != nullptr) {
            // The release stops short of this packet's own bytes, because it is still fed and
            // stored below.
            releaseBuffer(*external, external->position - static_cast<int32_t>(size));
        }
        Reset();
        m_rtp->discardFrame();
        // The frame thrown away leaves a gap in the output sequence.
        ++m_sequence;
    }
    // The caller has to empty Output before the next Input; for destination RTP that means calling
    // it until it gives an empty frame. Otherwise the waiting frame is lost here along with its
    // packets.
    if (m_lastState > 0 && m_lastState != CRtp2Frame::putParameters) {
        STREAMSVR_LOG(this, Error, "frame not taken yet, take it first.  %s:%d \n", __FILE__, __LINE__);
        Reset();
    }
    // Feeds packet and not frame: the reassembler's fragments point into the bytes it is given,
    // and packet is the one that m_store keeps.
    m_lastState = feed(packet);
    if (m_lastState < 0) {
        if (external != nullptr) {
            releaseBuffer(*external, external->position - static_cast<int32_t>(size));
        }
        Reset();
        return inputError;
    }
    // Nothing collected (a frame dropped, a packet of another type): the
    // packets kept so far belong to no frame. Body packets only: external
    // ones are given back through the separator's protocol.
    if (m_lastState == 0 && m_rtp->getPacketsInFrame() == 0 && m_param.encodeType != encodeTypeMp2t
        && external == nullptr && !m_storeHasExternal) {
        // Without this, packets that belong to no frame would pile up in m_storedBytes until the
        // limit threw away a good frame.
        m_store.clear();
        m_storedBytes = 0;
        return 0;
    }
    // Stored after feeding, so with putFrameBeforePacket the last entry is the packet that belongs
    // to the next frame. Output and finishFrame rely on that position.
    m_store.push_back(packet);
    m_storedBytes += held;
    m_storeHasExternal = m_storeHasExternal || external != nullptr;
    if (m_lastState == CRtp2Frame::putParameters) {
        if (external != nullptr) {
            *external->consumerState = CRtspSeparator::consumerLeave;
        }
        // The packet stays stored but completes no frame, so the state goes back to 0 and Output
        // has nothing to give yet.
        m_lastState = 0;
        return 0;
    }
    if (m_lastState == CRtp2Frame::putFrameWithPacket || m_lastState == CRtp2Frame::putFrameBeforePacket) {
        return inputOutputReady;
    }
    return 0;
}

void CStreamDecRtp::setFrameInfo(CMediaFrame& out, const uint8_t* frame, int length, double seconds)
{
    // Only a private frame with a complete header is read here. Callers that pass null, for stored
    // packets and newly built VXAV frames, get the reassembler's values below.
    if (isPrivateFrame(m_param.encodeType) && frame != nullptr && length >= vxavHeaderSize) {
        out.setType(privateFrameType(frame[4], frame[5]));
        time_t local = vxavHeaderTime(frame);
        uint16_t stamp = static_cast<uint16_t>(frame[20] | frame[21] << 8);
        // The header's stamp has 16 bits and wraps, so the 64-bit time starts from the first
        // frame's clock time and then grows by differences. After 65500 a stamp of 20 adds 20 +
        // 65536 - 65500 = 56. Reset leaves this time alone, so it runs on across dropped frames.
        if (!m_privateTimeSet) {
            m_privateTime = static_cast<uint64_t>(local) * 1000 + stamp;
            m_privateTimeSet = true;
        } else {
            m_privateTime += stamp >= m_lastPrivateStamp ? stamp - m_lastPrivateStamp
                                                          : stamp + 65536 - m_lastPrivateStamp;
        }
        m_lastPrivateStamp = stamp;
        out.setTimestamp(static_cast<int64_t>(m_privateTime));
        out.setTime(static_cast<double>(local));
        out.setSequence(static_cast<int>(le32(frame + 8)));
    } else {
        out.setType(m_rtp->getFrameKind());
        out.setTimestamp(static_cast<int64_t>(m_rtp->getElapsedTime()));
        out.setTime(seconds > 0 ? seconds : secondsNow());
        out.setSequence(static_cast<int>(m_sequence));
    }
    out.setChannel(m_param.channel);
}

// Builds a VXAV frame around the assembled payload: the header fields are set first, expand_len
// then gives the total size and the payload's offset, the payload is copied there, and build
// completes the buffer last.
CMediaFrame CStreamDecRtp::make_orvik_frame(int payloadLength)
{
    int kind = m_rtp->getFrameKind();
    m_builder.setFrameType(static_cast<uint8_t>(kind));
    m_builder.setChannel(m_param.channel);
    m_builder.setSequence(m_sequence);
    // The header keeps the low 16 bits, so 70000 becomes 4464; the full value goes into the output
    // frame's own timestamp in setFrameInfo.
    m_builder.setTimestamp(static_cast<uint16_t>(m_rtp->getElapsedTime()));
    uint64_t absolute = m_rtp->getAbsoluteTime();
    // An absolute time of 0 means that none is known, and the local clock is used.
    time_t local = absolute != 0 ? static_cast<time_t>(absolute - ntpToUnix) : time(nullptr);
    m_builder.setTime(local);
    int encodeType = m_param.encodeType;
    if (encodeType == encodeTypeMp2t) {
        // For TS payloads the codec comes from the stream, so it is read again for each frame and
        // replaces the configured one in m_param.
        m_param.codec = static_cast<uint8_t>(m_rtp->getTsCodec());
    }
    if (encodeType == encodeTypeAssistFrame || encodeType == encodeTypeAppData) {
        m_builder.setSubType(m_rtp->getAssistSubKind());
    }
    uint8_t codec = m_param.codec;
    if (isKeyFrame(kind)) {
        m_builder.setDeinterlace(encodeType == encodeTypeMp2t && m_rtp->getProgressive() == 0 ? 1 : 0);
        m_builder.setResolution(m_rtp->getWidth(), m_rtp->getHeight());
        // The measured rate loses its fraction here, so 24.9 gives 24. With no usable measurement
        // the configured rate is taken.
        int rate = static_cast<int>(m_statis.m_frame_rate);
        if (rate <= 0) {
            STREAMSVR_LOG(this, Info, "m_statis.m_frame_rate:%f invalid, frame_rate:%d \n",
                          static_cast<double>(m_statis.m_frame_rate), m_param.frameRateOrAudioTracks);
            rate = m_param.frameRateOrAudioTracks;
        }
        m_builder.setFrameRate(static_cast<uint8_t>(rate));
    } else if (kind == 'A') {
        // MPEG audio supplies its channels and rate from the stream; other audio takes them from
        // the track record, or one channel at 8000 Hz if the audio index is out of range.
        if (encodeType == encodeTypeMpa) {
            const RtpMpaInfo& mpa = m_rtp->getMpaInfo();
            m_builder.setAudioFormat(mpa.channels, mpa.rateCode);
            if (mpa.layer == 3) {
                codec = vxavAudioMp3;
            }
        } else {
            const uint8_t* pair = audioPairOf(m_param);
            m_builder.setAudioFormat(pair != nullptr ? pair[0] : 1, pair != nullptr ? pair[1] : static_cast<uint8_t>(vxavRate8000));
        }
        m_builder.setAudioChannel(m_param.frameRateOrAudioTracks, m_param.audioIndex);
    }
    m_builder.setEncodeType(codec);
    uint32_t offset = 0;
    uint32_t total = m_builder.expand_len(static_cast<uint32_t>(payloadLength), offset);
    CMediaFrame out(total, CMediaFrame::memoryPacket);
    if (!out.valid()) {
        STREAMSVR_LOG(this, Error, "CStreamDecRtp::Output frame alloc failed!\n");
        return out;
    }
    // Passing local gives the output frame the same second as its header.
    setFrameInfo(out, nullptr, 0, static_cast<double>(local));
    m_rtp->copyFrame(out.getBuffer() + offset);
    m_builder.build(out.getBuffer());
    return out;
}

// For destination RTP each call gives one stored packet and an empty frame marks the end;
// otherwise each call gives one assembled frame.
CMediaFrame CStreamDecRtp::Output()
{
    if (!m_rtp || m_lastState <= 0) {
        return CMediaFrame();
    }
    if (m_dstType == packetTypeRtp) {
        // The held-back packet belongs to the next frame and is not counted: with five packets
        // stored and putFrameBeforePacket, four are handed out.
        int available = static_cast<int>(m_store.size())
            - (m_lastState == CRtp2Frame::putFrameBeforePacket ? 1 : 0);
        if (m_outputCursor < available) {
            CMediaFrame packet = m_store[static_cast<size_t>(m_outputCursor)];
            setFrameInfo(packet, nullptr, 0, 0);
            // Counted once per frame, since its packets all carry the same sequence number and a
            // repeated number looks like a gap to StreamStatis.
            if (m_outputCursor == 0) {
                m_statis.update(m_rtp->getElapsedTime(), m_sequence, static_cast<int32_t>(packet.size()));
            }
            ++m_outputCursor;
            return packet;
        }
        // The sequence moves only after the last packet, so all packets of a frame share one
        // number.
        ++m_sequence;
        finishFrame();
        return CMediaFrame();
    }
    CMediaFrame out;
    int size = m_rtp->getFrameSize();
    if (size > 0) {
        if (m_dstType == packetTypeRawFrame || isPrivateFrame(m_param.encodeType)) {
            out = CMediaFrame(static_cast<size_t>(size), CMediaFrame::memoryPacket);
            if (out.valid()) {
                m_rtp->copyFrame(out.getBuffer());
                setFrameInfo(out, out.getBuffer(), size, 0);
            } else {
                STREAMSVR_LOG(this, Error, "CStreamDecRtp::Output frame alloc failed!\n");
            }
        } else {
            out = make_orvik_frame(size);
        }
        if (out.valid()) {
            m_statis.update(m_rtp->getElapsedTime(), m_sequence, static_cast<int32_t>(out.size()));
            if (!isPrivateFrame(m_param.encodeType)) {
                ++m_sequence;
            }
        }
    }
    // A TS payload may complete several frames: each goes out on its own call.
    if (!m_rtp->nextFrame()) {
        // As long as nextFrame answers true, the state and the stored packets stay, and Output can
        // be called again without a new Input.
        finishFrame();
    }
    return out;
}

void CStreamDecRtp::finishFrame()
{
    if (m_lastState != CRtp2Frame::putFrameBeforePacket) {
        Reset();
        return;
    }
    // Copied out before Reset empties the store. The store cannot be empty here, because Input
    // adds the packet right after the reassembler answers putFrameBeforePacket.
    CMediaFrame held = m_store.back();
    if (const BufferInfo* external = externalBuffer(held)) {
        *external->consumerState = CRtspSeparator::consumerReleasedLeave;
    }
    Reset();
    // Goes through the whole of Input, so m_lastState afterwards describes the frame that this
    // packet begins.
    Input(held);
}

// Drops the frame under assembly but keeps the parameters, output sequence and statistics, so
// decoding can go on with the next packet. The reassembler is cleared before the packets that its
// nodes point into.
void CStreamDecRtp::Reset()
{
    if (m_rtp) {
        m_rtp->clear();
    }
    m_store.clear();
    m_storedBytes = 0;
    m_storeHasExternal = false;
    m_lastState = 0;
    m_outputCursor = 0;
}

int CStreamDecRtp::SetParam(RtpDecodeParam& param)
{
    if (!m_rtp) {
        return inputNoReassembler;
    }
    uint8_t* pair = audioPairOf(param);
    int rate = 8000;
    // A bad audio index does not fail the call: the reassembler is set to 8000 Hz and one channel,
    // which leaves video tracks unaffected by it.
    if (pair == nullptr) {
        STREAMSVR_LOG(this, Warn, "audio index(%d) invalid max is %d\n", param.audioIndex,
                      static_cast<int>(RtpDecodeParam::audioTrackCapacity));
    } else if (pair[1] >= 1 && pair[1] < maxRateCode) {
        rate = sampleRateFromCode(pair[1]);
    } else {
        STREAMSVR_LOG(this, Warn, "sample rate(%d) invalid max is %d\n", pair[1], maxRateCode);
        pair[1] = defaultRateCode;
    }
    m_rtp->configure(param.encodeType, param.payloadType, static_cast<uint32_t>(rate), pair != nullptr ? pair[0] : 1,
                     param.clockRate);
    if (param.encodeType == encodeTypeMpeg4) {
        m_rtp->setParameterBytes(param.parameter1, param.parameterLength1);
    } else if (param.encodeType == encodeTypeH264 || param.encodeType == encodeTypeH264Svc) {
        m_rtp->setParameterSets(param.parameter1, param.parameterLength1, param.parameter2, param.parameterLength2);
    }
    m_rtp->setDropOnLoss(param.dropOnLoss != 0);
    m_builder.setSkipDataCheck(static_cast<uint32_t>(param.skipDataCheck));
    m_param = param;
    // By now the rest of the record is in force, so paramInvalid reports only that the AU header
    // lengths were refused.
    if (param.encodeType == encodeTypeAac && param.aacSizeLength != 0
        && m_rtp->setAacHeaderLengths(param.aacSizeLength, param.aacIndexLength, param.aacIndexDeltaLength) != 0) {
        STREAMSVR_LOG(this, Error, "aac au header lengths invalid: sizelength %d indexlength %d indexdeltalength %d\n",
                      param.aacSizeLength, param.aacIndexLength, param.aacIndexDeltaLength);
        return paramInvalid;
    }
    return 0;
}

int CStreamDecRtp::GetStatis(float& bitRate, float& frameRate)
{
    bitRate = m_statis.bitRate;
    frameRate = m_statis.m_frame_rate;
    return 0;
}

int CStreamDecRtp::GetStatis(RtpDecodeStatis& statis)
{
    // Cleared first, so without a reassembler the SSRC, sequence and gap fields read 0.
    statis = RtpDecodeStatis();
    GetStatis(statis.bitRate, statis.frameRate);
    if (m_rtp) {
        statis.lastSsrc = m_rtp->getLastSsrc();
        statis.lastSequence = m_rtp->getLastSequence();
        m_rtp->getGapCounters(statis.gapsSinceRead, statis.gapsTotal);
    }
    return 0;
}

void CStreamDecRtp::PrintInfo()
{
}

} // namespace StreamSvr
} // namespace Orvik
