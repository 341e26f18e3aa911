// The RTP writer (package type 9): every frame becomes RTP packets, each
// behind an optional caller prefix and a 16-bit length, ready for a TCP
// stream. H.264 goes as single NAL units or FU-A fragments, everything else
// in plain packet-sized pieces. Audio never shares the video's payload type
// and runs on its own clock, so that a receiver can tell the two apart.
#pragma once

#include <cstdint>
#include <vector>

#include "streampackage/core/Package.h"
#include "streampackage/core/SGBuffer.h"

namespace Orvik {
namespace StreamPackage {

class CRtpPacket : public CPackage {
public:
    // A frame's packets are built whole before any goes out; the buffer grows
    // to this much and refuses larger frames.
    enum : uint32_t { workBufferSize = 1048576, workBufferLimit = 16777216, defaultPacketSize = 1000 };

    CRtpPacket(int32_t type, const SG_CREATE_PARAM* param);
    ~CRtpPacket() override;

    int32_t Init() override { return 0; }
    int32_t Finish() override { return 0; }
    int32_t Start(const SG_START_PARAM* param, uint32_t) override { return param != nullptr ? 0 : SG_ERR_ARGUMENT; }
    // 0; 3 for a missing body, an unknown frame type or video codec; 4 for a
    // frame whose packets would pass 16 MiB or a packet size that leaves no
    // room for payload (nothing written then).
    int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) override;
    // The frame's packets as the caller packet's content (it must hold them:
    // 4 otherwise, nothing written); the output function gets them as well.
    int32_t InputFrameToPacket(const SG_FRAME_INFO* frame, void* packet) override;
    int32_t Flush(uint32_t reserved0, uint32_t) override { return reserved0 != 0 ? 0 : SG_ERR_ARGUMENT; }
    // The header extension carried by every packet.
    int32_t SetParam(const void* param, uint32_t length) override;
    int32_t GetParam(const void** param, uint32_t* length) override;

    int32_t SetRtpParam(const SG_RTP_PARAM& param);
    // The sequence number reads back as the one the next packet gets, so
    // that setting it again continues the numbering.
    void GetRtpParam(SG_RTP_PARAM& param) const;

private:
    struct Packet {
        uint32_t offset;
        uint32_t length;
    };

    uint32_t maxPacket() const { return m_maxPacketSize != 0 ? m_maxPacketSize : defaultPacketSize; }
    uint32_t headerSize() const
    {
        return 12 + (m_extension.empty() ? 0 : 4 + 4 * ((static_cast<uint32_t>(m_extension.size()) + 3) / 4));
    }
    // Prefix, length and header of one packet whose payload follows; false
    // when the buffer cannot take it.
    bool beginPacket(uint32_t payloadLength, uint8_t payloadType);
    bool putPayload(const void* data, uint32_t length);
    void endPacket(bool marker);
    int32_t packPlain(const uint8_t* body, uint32_t length, uint8_t payloadType);
    int32_t packH264(const uint8_t* body, uint32_t length);
    // The payload type of an audio frame of this encode type.
    uint8_t audioPayloadType(uint32_t encodeType) const;
    // The frame's packets in the work buffer; 0, or the refusal of InputFrame.
    int32_t pack(const SG_FRAME_INFO* frame);
    // Hands the packets at data (the work buffer's layout) to the output.
    void output(const uint8_t* data);

    CSGBuffer m_buffer;
    std::vector<Packet> m_packets;
    uint16_t m_sequence;
    uint32_t m_timestamp = 0;
    bool m_timestampSet = false;
    // The first frame's RTP timestamp and the milliseconds since that frame:
    // video and data count them at 90 kHz, audio at its clock rate.
    uint32_t m_timestampBase = 0;
    uint64_t m_elapsedMilliseconds = 0;
    uint32_t m_ssrc;
    uint32_t m_audioClockRate = 8000;
    uint32_t m_initialTimestamp = 0;
    uint32_t m_lastMilliseconds = 0;
    uint32_t m_payloadType = 96;
    uint32_t m_audioPayloadType = 0;
    uint32_t m_outputMode = 0;
    uint32_t m_maxPacketSize = 0;
    std::vector<uint8_t> m_extension;
    std::vector<uint8_t> m_prefix;
    uint32_t m_packetStart = 0;
};

} // namespace StreamPackage
} // namespace Orvik
