// The VXAV frame writer (package types 3 and 19): every input frame becomes
// one self-contained frame of header, tagged extension area, payload and
// trailer; no file structure around them.
#pragma once

#include <cstdint>
#include <memory>

#include "streampackage/core/Aes.h"
#include "streampackage/core/Package.h"
#include "streampackage/core/SGBuffer.h"

namespace Orvik {
namespace StreamPackage {

class CVavPacket : public CPackage {
public:
    enum : uint32_t { headerSize = 24, trailerSize = 8, extensionRoom = 255, workBufferSize = 10240 };

    CVavPacket(int32_t type, const SG_CREATE_PARAM* param);
    ~CVavPacket() override;

    int32_t Init() override { return 0; }
    int32_t Finish() override { return 0; }
    int32_t Start(const SG_START_PARAM* param, uint32_t reserved) override;
    // 0; 3 for a refused frame; 4 when the frame does not fit the output
    // buffer (nothing is handed out then).
    int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) override;
    // The same frame as the packet's content (the packet must hold it: 4
    // otherwise, nothing written); the output function gets it as well.
    int32_t InputFrameToPacket(const SG_FRAME_INFO* frame, void* packet) override;
    int32_t Flush(uint32_t, uint32_t) override { return 0; }
    // Kind 0 with a key: AES on the frames' encrypted regions.
    int32_t SetEncrypt(int32_t kind, const uint8_t* key, uint32_t keyLength) override;

    uint64_t OutputBytes() const { return m_outputBytes; }

private:
    struct Video {
        int32_t encodeType = 0;
        uint32_t deinterlace = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t frameRate = 0;
    };
    struct Audio {
        int32_t encodeType = 0;
        uint32_t channels = 0;
        uint32_t sampleRate = 0;
        uint32_t bitsPerSample = 0;
        uint32_t audioBitRate = 0;
    };

    // Adds a tag when it still fits the area.
    void addTag(const uint8_t* tag, uint32_t length);
    void addExtension(const SG_FRAME_INFO& frame, const uint8_t* body, bool encrypted);
    // Encrypts the frame's region into the frame's copy in the output
    // buffer; whether it did.
    bool encryptRegion(const SG_FRAME_INFO& frame, uint8_t* body);
    // The whole frame in the output buffer at *start, *total bytes; 0, or
    // the refusal of InputFrame.
    int32_t build(const SG_FRAME_INFO* frame, const uint8_t** start, uint32_t* total);

    CSGBuffer m_buffer;
    Video m_video;
    bool m_videoKnown = false;
    Audio m_audio;
    uint64_t m_startClock = 0;
    uint64_t m_runningClock = 0;
    uint16_t m_lastMilliseconds = 0;
    uint32_t m_videoSequence = 1;
    uint32_t m_audioSequence = 1;
    uint8_t m_extension[extensionRoom + 1] = {};
    uint32_t m_extensionLength = 0;
    std::unique_ptr<IEncrypt> m_cipher;
    uint32_t m_encryptKind = 0;
    std::unique_ptr<uint8_t[]> m_work;
    uint32_t m_workSize = 0;
    uint64_t m_outputBytes = 0;
};

} // namespace StreamPackage
} // namespace Orvik
