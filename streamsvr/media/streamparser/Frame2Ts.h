// The transport-stream packer: one program (PAT, PMT of program 1 on PID
// 0x1001) with a video stream on PID 0x100 and an AAC stream on 0x101, or
// AAC alone; each frame becomes one PES with PTS, DTS and a PCR in its first
// packet. AAC frames without an ADTS header get one built from the track's
// configuration.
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
    // The AudioSpecificConfig fields of the AAC track (object type 0 for
    // none): raw AAC frames are refused without a configuration ADTS can
    // carry (object types 1 to 4, rate indexes 0 to 12, 1 to 7 channels).
    void setAacConfig(int objectType, int rateIndex, int channels);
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
    // prefix (an access unit delimiter or ADTS header) goes ahead of data.
    void putPes(int index, const uint8_t* prefix, size_t prefixLength, const uint8_t* data, size_t length,
                uint64_t timestamp);
    // The ADTS header for a raw AAC frame of length bytes; false when the
    // configuration or the length does not fit one.
    bool buildAdtsHeader(size_t length, uint8_t* header) const;

    std::vector<uint8_t> m_out;
    size_t m_cursor;
    int m_packetsPerOutput;
    uint32_t m_frameCounter;
    int m_streamCount;
    bool m_audioOnly;
    int m_pcrStream;
    Stream m_streams[2];
    uint8_t m_psiContinuity;
    int m_aacObjectType;
    int m_aacRateIndex;
    int m_aacChannels;
};

} // namespace StreamSvr
} // namespace Orvik
