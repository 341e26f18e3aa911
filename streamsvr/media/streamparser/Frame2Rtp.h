// The RTP packer: cuts a frame with its codec's cutter and writes the RTP
// header (and header extension) in front of each payload.
#pragma once

#include <cstdint>
#include <vector>

#include "streamsvr/media/streamparser/RtpPacketList.h"
#include "streamsvr/media/streamparser/StreamEnc.h"

namespace Orvik {
namespace StreamSvr {

// Used by the one thread of its encoder.
class CFrame2Rtp : public IFrame2Packet {
public:
    CFrame2Rtp();

    int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeMs, int frameType) override;
    int GetPacketCount() override;
    // Sizes include the RTP header and any header extension.
    int GetPacketSize() override;
    int GetPacket(uint8_t* destination) override;
    // 0 while packets remain, -1 after the last.
    int NextPacket() override;
    int GetLeftSize() override;

    void setRtpParam(
        uint32_t ssrc, uint8_t payloadType, uint16_t firstSequence, uint32_t firstTimestamp, uint32_t clockRate);
    // Flags of RtpPackParam; with flagExtension the 16 bytes are copied.
    void setExtension(uint32_t flags, const uint8_t* extension);
    // SSRC, payload type, next sequence, time stamp of the current frame, clock.
    void getRtpParam(
        uint32_t& ssrc, uint8_t& payloadType, uint16_t& sequence, uint32_t& timestamp, uint32_t& clockRate) const;

private:
    // The cutter of an encode type, by its place in the table of the source.
    typedef int (CFrame2Rtp::*Cutter)(const uint8_t* data, int length, int frameType);
    // Null for a type no cutter takes.
    static Cutter cutterOf(int encodeType);
    int cutH264(const uint8_t* data, int length, int frameType);
    int cutMpeg4(const uint8_t* data, int length, int frameType);
    int cutJpeg(const uint8_t* data, int length, int frameType);
    int cutTs(const uint8_t* data, int length, int frameType);
    int cutAssistFrame(const uint8_t* data, int length, int frameType);
    int cutH265(const uint8_t* data, int length, int frameType);
    int cutMpa(const uint8_t* data, int length, int frameType);
    int cutAac(const uint8_t* data, int length, int frameType);
    int cutL16(const uint8_t* data, int length, int frameType);
    int cutPlain(const uint8_t* data, int length, int frameType);
    uint32_t currentTimestamp() const;
    // Bytes of the header extension this packer adds to every packet.
    int extensionSize() const;
    int packetSize(const RtpPacketNode* node) const;

    uint32_t m_ssrc;
    uint8_t m_payloadType;
    uint16_t m_sequence;
    uint32_t m_baseTimestamp;
    uint32_t m_clockRate;
    bool m_hasFirstTime;
    uint64_t m_firstTime;
    int64_t m_timeOffset; // ms since the first frame
    uint32_t m_flags;
    uint8_t m_extension[16];
    uint8_t m_assistHeader[8];
    int32_t m_encodeType;
    int32_t m_frameType;
    CRtpPacketList m_nodes;
    int32_t m_packetCount;
    RtpPacketNode* m_cursor;
    int32_t m_index;
    // L16 samples turned into network order.
    std::vector<uint8_t> m_samples;
    uint8_t m_errorCount;
};

} // namespace StreamSvr
} // namespace Orvik
