// The program-stream packer: each frame goes out as a pack header, a system
// header, the program stream map and the frame's PES packets, one output
// packet each.
#pragma once

#include <cstdint>
#include <vector>

#include "streamsvr/media/streamparser/StreamEnc.h"

namespace Orvik {
namespace StreamSvr {

// Used by the one thread of its encoder.
class CFrame2Ps : public IFrame2Packet {
public:
    CFrame2Ps();

    // Encode types in; 0, or -1 for a frame that cannot be packed.
    int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeMs, int frameType) override;
    // Mux codes, 0 or -1 for none; the PES payload size is kept within
    // 1000..65000 bytes, the bit rate is in bits per second.
    void setStreams(int videoCode, int audioCode, int pesPayloadSize, int bitRate);
    int GetPacketCount() override;
    int GetPacketSize() override;
    int GetPacket(uint8_t* destination) override;
    int NextPacket() override;
    int GetLeftSize() override;

private:
    struct Stream {
        int muxCode;
        uint8_t streamId;
    };

    uint8_t* appendPiece(size_t size);
    void putPackHeader(uint64_t scr);
    void putSystemHeader();
    void putStreamMap();

    std::vector<uint8_t> m_out;
    std::vector<size_t> m_pieces;
    size_t m_piece;
    size_t m_cursor;
    uint32_t m_muxRate;
    size_t m_pesPayloadSize;
    std::vector<Stream> m_streams;
};

} // namespace StreamSvr
} // namespace Orvik
