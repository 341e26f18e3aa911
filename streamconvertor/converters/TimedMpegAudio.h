// The sound of the transport- and program-stream muxers as MPEG audio Layer
// II with the PTS of each piece: re-encoded at 16 kHz (Layer II as it is),
// the first sound placed by its own time against the first key frame's, the
// rest following by its samples. Used by the one thread that drives its
// converter.
#pragma once

#include <cstdint>
#include <memory>

#include "streamconvertor/audio/AudioToMpeg2.h"
#include "streamparser/core/FrameInfo.h"

namespace Orvik {
namespace StreamConvertor {

class CTimedMpegAudio {
public:
    // The first key frame's milliseconds and the PTS it was given (90 kHz);
    // later calls change nothing.
    void picture(int32_t stamp, uint64_t pts);
    // The frame's Layer II bytes and the PTS of their first sample (33
    // bits); false when there is nothing to write: the encoder's set-up
    // failed (tried again at the next frame), it is still collecting
    // samples, or the frame is Layer II that began before the first picture.
    bool encode(const StreamParser::SP_FRAME_INFO& frame, const uint8_t** data, int32_t* length, uint64_t* pts);

    enum : int32_t { targetRate = 16000 };

private:
    bool begin(const StreamParser::SP_FRAME_INFO& frame, bool passed);

    std::unique_ptr<CAudioToMpeg2> m_mpeg;
    bool m_pictured = false;
    int32_t m_pictureStamp = 0;
    uint64_t m_picturePts = 0;
    bool m_begun = false;
    uint64_t m_pts = 0;
    // Layer II bytes made so far: 288 of them hold 1152 samples (6480 ticks).
    uint64_t m_bytes = 0;
};

} // namespace StreamConvertor
} // namespace Orvik
