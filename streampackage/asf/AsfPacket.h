// The ASF writer: type 1 a seekable file (768-byte header, 2076-byte data
// packets, a simple index and the header rewritten at the flush), type 5 a
// broadcast stream whose header announces both streams and is never
// rewritten. Video on stream 1, audio with a WAVE format tag on stream 2.
#pragma once

#include <cstdint>
#include <vector>

#include "streampackage/core/Package.h"
#include "streampackage/core/RateGuess.h"
#include "streampackage/core/SGBuffer.h"

namespace Orvik {
namespace StreamPackage {

class CAsfPacket : public CPackage {
public:
    enum : uint32_t {
        workBufferSize = 2097152,
        headerSize = 768,
        dataHeaderSize = 50,
        packetSize = 2076,
        payloadSize = 2048,
        maxCodecData = 64,
    };

    CAsfPacket(int32_t type, const SG_CREATE_PARAM* param);
    ~CAsfPacket() override;

    int32_t Init() override { return 0; }
    int32_t Finish() override;
    int32_t Start(const SG_START_PARAM*, uint32_t) override { return 0; }
    // 3 without body or for other than video and audio; 3 as well for a
    // frame whose packets would not fit the work buffer and for an MPEG-4
    // configuration of more than 64 bytes (nothing written then).
    int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) override;
    int32_t Flush(uint32_t reserved0, uint32_t reserved1) override;

private:
    struct IndexEntry {
        uint32_t packet;
        uint16_t count;
    };

    int32_t inputVideo(const SG_FRAME_INFO& frame);
    int32_t inputAudio(const SG_FRAME_INFO& frame);
    // The header object and the data object header: 818 bytes at to.
    void buildHeader(uint8_t* to) const;
    // The frame's packets at to; their count.
    uint32_t buildPackets(uint8_t* to, const uint8_t* data, uint32_t length, uint8_t stream, uint8_t object,
                          uint32_t time) const;

    uint8_t* m_buffer = nullptr;
    bool m_headerWritten = false;
    CRateGuess m_rate;
    int32_t m_videoEncode = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_frameRate = 25;
    uint8_t m_codecData[maxCodecData] = {};
    uint32_t m_codecLength = 0;
    bool m_audioDeclared = false;
    uint16_t m_formatTag = 1;
    uint32_t m_sampleRate = 16000;
    uint32_t m_bits = 16;
    uint32_t m_channels = 1;
    uint64_t m_videoFrames = 0;
    uint64_t m_videoTime = 0;
    uint64_t m_audioTime = 0;
    uint8_t m_videoObject = 0;
    uint8_t m_audioObject = 0;
    uint32_t m_packets = 0;
    uint64_t m_dataSize = dataHeaderSize;
    uint64_t m_outputBytes = 0;
    uint64_t m_duration = 0;
    uint64_t m_creation = 0;
    uint32_t m_keyPacket = 0;
    uint16_t m_keyCount = 0;
    std::vector<IndexEntry> m_index;
};

} // namespace StreamPackage
} // namespace Orvik
