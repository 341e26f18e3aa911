// The encoder: complete frames (raw or VXAV) in, RTP packets, transport
// stream, program stream or transport stream in RTP out, through a packer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamsvr/media/streamparser/StreamParser.h"

namespace Orvik {
namespace StreamSvr {

// Cuts one frame into packets. Used by the one thread of its encoder.
class IFrame2Packet {
public:
    virtual ~IFrame2Packet() = default;
    // 0 on success, -1 on failure.
    virtual int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeMs, int frameType) = 0;
    virtual int GetPacketCount() = 0;
    // Size of the current packet.
    virtual int GetPacketSize() = 0;
    // Writes the current packet; answers its bytes.
    virtual int GetPacket(uint8_t* destination) = 0;
    virtual int NextPacket() = 0;
    // Bytes of the current and the following packets.
    virtual int GetLeftSize() = 0;
};

// The codec code the TS and PS packers take for an encode type.
int muxCodeOf(int encodeType);

// Frame and bit rate over windows of at least one second without a gap in
// the frame sequence.
struct StreamStatis {
    float m_frame_rate;
    float bitRate;
    uint64_t windowStart; // ms
    int32_t frames;
    int32_t bytes;
    uint32_t lastSequence;
    int32_t lastIntegerRate;
    float carried;
    bool hasSequence;

    void update(uint64_t timeMs, uint32_t sequence, int32_t size);
};

// Used by one thread at a time: the transformat of its track.
class CStreamEnc : public CStreamParser {
public:
    enum {
        inputNoPacker = 2,
        inputEmpty = 3,
        inputPackFailed = 4,
    };

    // The source is always "Frame Auto": New refuses any other.
    CStreamEnc(int src, int dst);
    ~CStreamEnc() override;

    int Input(CMediaFrame& frame) override;
    CMediaFrame Output() override;
    int SetParam(PsPackParam& param) override;
    int SetParam(TsPackParam& param) override;
    int SetParam(RtpPackParam& param) override;
    int SetParam(InterleaveParam& param) override;
    int GetParam(RtpPackParam& param) override;
    int GetStatis(float& bitRate, float& frameRate) override;
    void PrintInfo() override;

    // Source "Frame Auto", destination RTP, TS, PS or TS over RTP; null otherwise.
    static CStreamParser* New(int src, int dst);

private:
    // The packer of a kind; null while the packers are missing.
    static std::unique_ptr<IFrame2Packet> createPacker(int dst);
    int encodeTypeOf(const uint8_t* frame, int& frameType) const;
    CMediaFrame out_put_one();
    CMediaFrame out_put_all();

    int32_t m_dstType;
    CMediaFrame m_frame;
    InterleaveParam m_interleave;
    RtpPackParam m_rtpParam;
    TsPackParam m_tsParam;
    PsPackParam m_psParam;
    std::unique_ptr<IFrame2Packet> m_packer;
    std::unique_ptr<IFrame2Packet> m_tsPacker;
    // The TS stage's output for the current frame: the RTP packer's packets
    // point into it until the next frame.
    std::vector<uint8_t> m_tsOutput;
    StreamStatis m_statis;
    int32_t m_frameType;
};

} // namespace StreamSvr
} // namespace Orvik
