// The WAV writer (package type 16): a 44-byte RIFF/WAVE header at offset 0,
// then the audio bytes as they come; the header is rewritten with the real
// sizes at the first frame and at the flush.
#pragma once

#include <cstdint>

#include "streampackage/core/Package.h"

namespace Orvik {
namespace StreamPackage {

class CWavPacket : public CPackage {
public:
    enum : uint32_t { headerSize = 44 };

    CWavPacket(int32_t type, const SG_CREATE_PARAM* param);

    int32_t Init() override { return 0; }
    int32_t Finish() override { return 0; }
    int32_t Start(const SG_START_PARAM* param, uint32_t reserved) override;
    // 3 without body, before Start or for other than audio; 7 when the frame
    // would take the file past the 32-bit sizes (nothing written then);
    // audio other than A-law and PCM is dropped with 0.
    int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) override;
    int32_t Flush(uint32_t reserved0, uint32_t reserved1) override;

private:
    void writeHeader();

    bool m_headerWritten = false;
    bool m_firstFrameSeen = false;
    uint64_t m_total = 0;
    // Until the first frame says otherwise: 16-bit PCM, mono, 8000 Hz.
    uint16_t m_format = 1;
    uint16_t m_channels = 1;
    uint32_t m_sampleRate = 8000;
    uint16_t m_bits = 16;
};

} // namespace StreamPackage
} // namespace Orvik
