/*
 * Packs media frames into RTP, TS or PS packets, or into TS packets carried in RTP. Input strips a
 * VXAV header, chooses the encode type and gives the payload to the packer; Output then takes the
 * packets out singly or all in one buffer, with an interleave header before each if configured.
 * For TS over RTP a second packer runs first and its output becomes the RTP packer's payload. The
 * SetParam overloads store their records, which Input and Output consult, and pass on what the
 * packers need. Packets should be drained before the next Input, which replaces the bytes they
 * point into.
 */
#include "streamsvr/media/streamparser/StreamEnc.h"

#include <cstring>
#include <vector>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Ps.h"
#include "streamsvr/media/streamparser/Frame2Rtp.h"
#include "streamsvr/media/streamparser/Frame2Ts.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

// Translates encode types into the stream codes that setStreams of the TS and PS packers takes; a
// value not listed goes through unchanged.
int muxCodeOf(int encodeType)
{
    switch (encodeType) {
    case encodeTypeH264:
        return 2;
    case encodeTypeMpeg4:
        return 1;
    case encodeTypeH265:
        return 5;
    case encodeTypeAudio:
        return 6;
    case encodeTypeMpa:
        return 7;
    case encodeTypeAac:
        return 8;
    default:
        return encodeType;
    }
}

// Measures frame rate and bit rate over windows of at least 1000 ms. The rates change only when a
// window closes, so readers see the last full measurement.
void StreamStatis::update(uint64_t timeMs, uint32_t sequence, int32_t size)
{
    if (windowStart == 0) {
        windowStart = timeMs;
        // The frame that opens the window ends up counted as 0, so frames counts intervals: 26
        // frames at 40 ms spacing span 1000 ms and give 25 frames per second.
        frames = -1;
    }
    ++frames;
    bytes += size;
    bool gap = hasSequence && sequence != lastSequence + 1;
    // A clock running backwards or a break in the sequence would spoil the average, so the window
    // starts again at this frame and the earlier rates stay.
    if (timeMs < windowStart || gap) {
        frames = 0;
        bytes = 0;
        windowStart = timeMs;
    } else if (timeMs - windowStart >= 1000) {
        uint64_t span = timeMs - windowStart;
        m_frame_rate = static_cast<float>(frames * 1000.0 / span);
        // Bytes per millisecond times 8000 are bits per second: 125000 bytes in 1000 ms give
        // 1000000.
        bitRate = static_cast<float>(static_cast<uint64_t>(bytes) * 8000 / static_cast<double>(span));
        frames = 0;
        bytes = 0;
        windowStart = timeMs;
        // Users of the rate cut it to an integer, so a rate below 1 is raised by 1 to keep it from
        // reading as 0: 0.5 becomes 1.5.
        if (static_cast<int32_t>(m_frame_rate) == 0) {
            m_frame_rate += 1.0f;
        } else {
            // Carries the fraction lost by cutting into the next window. A steady 12.5 is first
            // read as 12 with 0.5 carried; the next window gives 12.5 + 12.5 * 0.5 / 12, about
            // 13.02, read as 13, so the integers average out near the true rate.
            if (lastIntegerRate != 0) {
                m_frame_rate += m_frame_rate * carried / lastIntegerRate;
            }
            lastIntegerRate = static_cast<int32_t>(m_frame_rate);
            carried = m_frame_rate - lastIntegerRate;
        }
    }
    lastSequence = sequence;
    hasSequence = true;
}

// TS over RTP gets two packers: m_packer makes the RTP packets that Output takes, m_tsPacker the
// stage before it. For the other destinations m_tsPacker stays null.
CStreamEnc::CStreamEnc(int, int dst)
    : m_dstType(dst),
      m_interleave(),
      m_rtpParam(),
      m_tsParam{ 0, 0, 7, 0, 0, 0 },
      m_psParam{ 0, 0, 8000, 0 },
      m_packer(createPacker(dst == packetTypeTsOverRtp ? packetTypeRtp : dst)),
      m_tsPacker(dst == packetTypeTsOverRtp ? createPacker(packetTypeTs) : nullptr),
      m_statis(),
      m_frameType(0)
{
}

CStreamEnc::~CStreamEnc() = default;

std::unique_ptr<IFrame2Packet> CStreamEnc::createPacker(int dst)
{
    switch (dst) {
    case packetTypeRtp:
        return std::make_unique<CFrame2Rtp>();
    case packetTypeTs:
        return std::make_unique<CFrame2Ts>();
    case packetTypePs:
        return std::make_unique<CFrame2Ps>();
    default:
        STREAMSVR_LOG(nullptr, Error, "CStreamEnc: no packer for [%s]\n", packetTypeName(dst));
        return nullptr;
    }
}

CStreamParser* CStreamEnc::New(int src, int dst)
{
    if (src != packetTypeFrameAuto) {
        STREAMSVR_LOG(nullptr, Error, "CStreamEnc::Create src_type[%s] unsupported!\n", packetTypeName(src));
        return nullptr;
    }
    if (dst != packetTypeRtp && dst != packetTypeTs && dst != packetTypePs && dst != packetTypeTsOverRtp) {
        STREAMSVR_LOG(nullptr, Error, "CStreamEnc::Create dst_type[%s] unsupported!\n", packetTypeName(dst));
        return nullptr;
    }
    STREAMSVR_LOG(nullptr, Info, "CStreamEnc::Create [%s] -> [%s]\n", packetTypeName(src), packetTypeName(dst));
    return new CStreamEnc(src, dst);
}

// Chooses the encode type by destination and frame type. frameType is also an output: for assist
// frames over RTP it is replaced by the type read from the frame, and Input passes that on to the
// packer.
int CStreamEnc::encodeTypeOf(const uint8_t* frame, int& frameType) const
{
    switch (m_dstType) {
    case packetTypeRtp:
        if (m_rtpParam.encodeType == encodeTypeAssistFrame) {
            frameType = getAssistFrameType(frame);
            return frameType == 'M' ? encodeTypeAppData : encodeTypeAssistFrame;
        }
        return m_rtpParam.encodeType;
    case packetTypeTs:
    case packetTypeTsOverRtp:
        // The TS stage carries video and audio: the RTP encode type is the
        // stream's own, MP2T, and would put audio frames in the video stream.
        return frameType == 'A' ? m_tsParam.audioEncodeType : m_tsParam.videoEncodeType;
    default:
        return frameType == 'A' ? m_psParam.audioEncodeType : m_psParam.videoEncodeType;
    }
}

// Packs one frame and answers inputOutputReady when its packets can be taken. Data without a VXAV
// header is packed as it stands.
int CStreamEnc::Input(CMediaFrame& frame)
{
    const uint8_t* data = frame.valid() ? frame.getBuffer() : nullptr;
    int length = static_cast<int>(frame.valid() ? frame.size() : 0);
    if (data == nullptr || length == 0) {
        return inputEmpty;
    }
    // Transport stream in RTP needs both stages.
    if (!m_packer || (m_dstType == packetTypeTsOverRtp && !m_tsPacker)) {
        return inputNoPacker;
    }
    const uint8_t* payload = data;
    int payloadLength = length;
    if (length >= 4 && memcmp(data, "VXAV", 4) == 0) {
        int offset = getVxavPayloadOffset(data, length, payloadLength);
        if (offset == 0) {
            return inputPackFailed;
        }
        payload = data + offset;
    }
    m_frameType = frame.getType();
    // Gets data, not payload, because the assist type is read from the frame as it came in.
    int encodeType = encodeTypeOf(data, m_frameType);
    // Runs after the header was skipped and the type chosen, and overrides both: the frame travels
    // with its VXAV header, as private audio for type 'A' and private video otherwise.
    if ((m_rtpParam.flags & RtpPackParam::flagWholeFrame) != 0) {
        payload = data;
        payloadLength = length;
        encodeType = m_frameType == 'A' ? encodeTypeVxavAudio : encodeTypeVxavVideo;
    }
    uint64_t timeMs = static_cast<uint64_t>(frame.getTimestamp());
    if (m_dstType == packetTypeTsOverRtp) {
        if (m_tsPacker->PutFrame(payload, payloadLength, encodeType, timeMs, m_frameType) != 0) {
            STREAMSVR_LOG(this, Error, "CStreamEnc::Input parse frame error\n");
            return inputPackFailed;
        }
        // Sized for all TS packets before the first is written, so the buffer does not move during
        // the loop. It is a member because the RTP packets point into it until Output has taken
        // them.
        m_tsOutput.resize(static_cast<size_t>(m_tsPacker->GetLeftSize()));
        size_t written = 0;
        for (int count = m_tsPacker->GetPacketCount(); count > 0; --count) {
            written += static_cast<size_t>(m_tsPacker->GetPacket(m_tsOutput.data() + written));
            m_tsPacker->NextPacket();
        }
        if (m_packer->PutFrame(m_tsOutput.data(), static_cast<int>(written), encodeTypeMp2t, timeMs, m_frameType) !=
            0) {
            return inputPackFailed;
        }
    } else if (m_packer->PutFrame(payload, payloadLength, encodeType, timeMs, m_frameType) != 0) {
        return inputPackFailed;
    }
    // Keeps the input frame with the encoder while the packer's packets may still point into its
    // bytes.
    m_frame = frame;
    m_statis.update(timeMs, static_cast<uint32_t>(frame.getSequence()), length);
    return inputOutputReady;
}

CMediaFrame CStreamEnc::Output()
{
    if (!m_packer) {
        return CMediaFrame();
    }
    return m_interleave.allAtOnce != 0 ? out_put_all() : out_put_one();
}

namespace {

// Writes the four bytes before a packet, with the length big-endian and without these four bytes:
// 1404 becomes 05 7C (hex). Two bytes hold lengths up to 65535.
void putInterleaveHeader(uint8_t* at, const InterleaveParam& interleave, int length)
{
    at[0] = interleave.magic;
    at[1] = interleave.channel;
    at[2] = static_cast<uint8_t>(length >> 8);
    at[3] = static_cast<uint8_t>(length);
}

} // namespace

CMediaFrame CStreamEnc::out_put_one()
{
    int size = m_packer->GetPacketSize();
    // An empty frame tells the caller that the packets of this input are used up.
    if (size < 1) {
        return CMediaFrame();
    }
    size_t header = m_interleave.interleave != 0 ? 4 : 0;
    CMediaFrame out(header + static_cast<size_t>(size), CMediaFrame::memoryPacket);
    if (!out.valid()) {
        STREAMSVR_LOG(this, Error, "CStreamEnc::Output frame alloc failed!\n");
        // Returns before NextPacket, so the packet stays current and the next call can try it
        // again.
        return CMediaFrame();
    }
    if (header != 0) {
        putInterleaveHeader(out.getBuffer(), m_interleave, size);
    }
    m_packer->GetPacket(out.getBuffer() + header);
    m_packer->NextPacket();
    return out;
}

CMediaFrame CStreamEnc::out_put_all()
{
    // Read before the loop, together with the total size, because NextPacket moves the packer on.
    int count = m_packer->GetPacketCount();
    int total = m_packer->GetLeftSize();
    if (total < 1) {
        return CMediaFrame();
    }
    // The packer's sizes include the header extensions it writes.
    size_t header = m_interleave.interleave != 0 ? 4 : 0;
    // Three packets of 4000 bytes in total with interleave headers need 4000 + 3 * 4 = 4012 bytes.
    size_t length = static_cast<size_t>(total) + static_cast<size_t>(count) * header;
    CMediaFrame out(length, CMediaFrame::memoryPacket);
    if (!out.valid()) {
        STREAMSVR_LOG(this, Error, "CStreamEnc::Output frame alloc failed!\n");
        return CMediaFrame();
    }
    uint8_t* at = out.getBuffer();
    for (; count > 0; --count) {
        if (header != 0) {
            // The size must be asked before NextPacket, while the packer still stands at this
            // packet.
            putInterleaveHeader(at, m_interleave, m_packer->GetPacketSize());
        }
        at += header + static_cast<size_t>(m_packer->GetPacket(at + header));
        m_packer->NextPacket();
    }
    // Sets the length to the bytes really written.
    out.resize(static_cast<size_t>(at - out.getBuffer()));
    return out;
}

int CStreamEnc::SetParam(PsPackParam& param)
{
    // With another kind of packer the cast gives null and the record is only stored. encodeTypeOf
    // later reads the stored encode types, which are not translated to stream codes.
    if (CFrame2Ps* packer = dynamic_cast<CFrame2Ps*>(m_packer.get())) {
        packer->setStreams(muxCodeOf(param.videoEncodeType), muxCodeOf(param.audioEncodeType), param.pesPayloadSize,
                           param.bitRate);
    }
    m_psParam = param;
    return 0;
}

int CStreamEnc::SetParam(TsPackParam& param)
{
    // The TS stage: the packer, or the stage before the RTP packer.
    IFrame2Packet* stage = m_dstType == packetTypeTsOverRtp ? m_tsPacker.get() : m_packer.get();
    if (CFrame2Ts* packer = dynamic_cast<CFrame2Ts*>(stage)) {
        packer->setStreams(muxCodeOf(param.videoEncodeType), muxCodeOf(param.audioEncodeType),
                           param.packetsPerOutput);
        packer->setAacConfig(param.aacObjectType, param.aacRateIndex, param.aacChannels);
    }
    m_tsParam = param;
    return 0;
}

int CStreamEnc::SetParam(RtpPackParam& param)
{
    if (auto* rtp = dynamic_cast<CFrame2Rtp*>(m_packer.get())) {
        // A record with flagExtension sets the header extension alone and leaves the packer's
        // SSRC, sequence and timestamp as they are.
        if ((param.flags & RtpPackParam::flagExtension) != 0) {
            rtp->setExtension(param.flags, param.extension);
        } else {
            rtp->setRtpParam(param.ssrc, param.payloadType, param.firstSequence, param.firstTimestamp,
                             param.clockRate);
        }
    }
    // Replaces the whole record in either case, so an extension record also has to carry the
    // encode type and flags that Input reads from here.
    m_rtpParam = param;
    return 0;
}

int CStreamEnc::SetParam(InterleaveParam& param)
{
    m_interleave = param;
    return 0;
}

int CStreamEnc::GetParam(RtpPackParam& param)
{
    param = m_rtpParam;
    // The packer's own values replace the stored ones; without an RTP packer the record comes back
    // as it was set.
    if (auto* rtp = dynamic_cast<CFrame2Rtp*>(m_packer.get())) {
        rtp->getRtpParam(param.ssrc, param.payloadType, param.firstSequence, param.firstTimestamp, param.clockRate);
    }
    return 0;
}

int CStreamEnc::GetStatis(float& bitRate, float& frameRate)
{
    bitRate = m_statis.bitRate;
    frameRate = m_statis.m_frame_rate;
    return 0;
}

void CStreamEnc::PrintInfo()
{
}

} // namespace StreamSvr
} // namespace Orvik
