// The FLV writer (package types 4 and 8): H.264 video and linear PCM audio.
// Output begins at the first key frame with the file head; type 4 rewrites
// the head with the final values at the flush, type 8 is open-ended.
#pragma once

#include <cstdint>

#include "streampackage/core/Package.h"
#include "streampackage/core/SGBuffer.h"

namespace Orvik {
namespace StreamPackage {

class CFlvPacket : public CPackage {
public:
    // A frame's tags are built whole before they go out; the buffer grows to
    // this much and refuses larger frames.
    enum : uint32_t { workBufferSize = 2097152, workBufferLimit = 16777216 };

    CFlvPacket(int32_t type, const SG_CREATE_PARAM* param);

    int32_t Init() override { return 0; }
    int32_t Finish() override { return 0; }
    int32_t Start(const SG_START_PARAM*, uint32_t) override { return 0; }
    // 0; 3 for a missing body or a frame type other than video and audio;
    // 4 for a frame whose tags do not fit 16 MiB (nothing written then).
    int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) override;
    int32_t Flush(uint32_t reserved0, uint32_t reserved1) override;

    uint64_t OutputBytes() const { return m_outputBytes; }

private:
    int32_t inputVideo(const SG_FRAME_INFO& frame);
    int32_t inputAudio(const SG_FRAME_INFO& frame);
    // Appends the file head (header, metadata, sequence header) or only
    // header and metadata.
    bool putHead(bool withSequenceHeader);
    bool putTagHeader(uint8_t type, uint32_t dataSize, uint32_t timestamp);
    bool putPreviousSize(uint32_t dataSize);
    uint32_t videoTime() const;

    CSGBuffer m_buffer;
    bool m_videoStarted = false;
    bool m_audioPresent = false;
    uint32_t m_videoFrames = 0;
    uint32_t m_lastVideoTime = 0;
    // The last picture's own milliseconds (0: none given), which sound with
    // its own is timed against.
    uint32_t m_lastVideoStamp = 0;
    uint64_t m_audioBytes = 0;
    uint8_t m_sps[256] = {};
    uint32_t m_spsLength = 0;
    uint8_t m_pps[256] = {};
    uint32_t m_ppsLength = 0;
    double m_duration = 0;
    double m_width = 0;
    double m_height = 0;
    double m_frameRate = 0;
    double m_audioSampleRate = 0;
    double m_audioSampleSize = 0;
    bool m_stereo = false;
    double m_fileSize = 0;
    uint64_t m_outputBytes = 0;
};

} // namespace StreamPackage
} // namespace Orvik
