// The transport-stream packer: one program (PAT, PMT of program 1 on PID
// 0x1001) with a video stream on PID 0x100 and an AAC stream on 0x101, or
// AAC alone; each frame becomes one PES with PTS, DTS and a PCR in its first
// packet.
#pragma once

#include <cstdint>
#include <vector>

#include "streamsvr/media/streamparser/StreamEnc.h"

namespace Orvik {
namespace StreamSvr {

// Used by the one thread of its encoder.
class CFrame2Ts : public IFrame2Packet {
public:
    CFrame2Ts();

    // Encode types in; 0, or -1 for a frame that cannot be packed.
    int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeMs, int frameType) override;
    // Mux codes, -1 or 0 for none; only AAC is carried as audio.
    void setStreams(int videoCode, int audioCode, int packetsPerOutput);
    int GetPacketCount() override;
    int GetPacketSize() override;
    int GetPacket(uint8_t* destination) override;
    int NextPacket() override;
    int GetLeftSize() override;

private:
    struct Stream {
        int muxCode;
        uint8_t continuity;
    };

    uint8_t* appendPacket(uint16_t pid, bool unitStart, uint8_t continuity, size_t payload, const uint64_t* pcr);
    void putPsi();
    void putPes(int index, const uint8_t* data, size_t length, bool withAud, uint64_t timestamp);

    std::vector<uint8_t> m_out;
    size_t m_cursor;
    int m_packetsPerOutput;
    uint32_t m_frameCounter;
    int m_streamCount;
    bool m_audioOnly;
    int m_pcrStream;
    Stream m_streams[2];
    uint8_t m_psiContinuity;
};

} // namespace StreamSvr
} // namespace Orvik
