// Audio of a stream to MPEG-1/2 Audio Layer II at 16000 Hz, for the program-
// and transport-stream converters: 16-bit mono PCM at the target rate (any
// source mixed down and widened first), collected into 1152-sample chunks
// across frames. Used by the one thread that drives its converter.
#pragma once

#include <cstdint>
#include <vector>

#include "streamconvertor/audio/AudioDecode.h"
#include "streampackage/audio/Mp2Encoder.h"

namespace Orvik {
namespace StreamConvertor {

class CAudioToMpeg2 {
public:
    CAudioToMpeg2() = default;
    ~CAudioToMpeg2();
    CAudioToMpeg2(const CAudioToMpeg2&) = delete;
    CAudioToMpeg2& operator=(const CAudioToMpeg2&) = delete;

    // 1, or -1 with everything released.
    int init();
    // 1, or -1 when not initialised or a helper refuses the parameters.
    int setParam(int32_t encodeType, int32_t sampleRate, int32_t bits, int32_t channels, int32_t targetRate);
    // 1 with the Layer II bytes of this call (possibly none) at *output; -1
    // otherwise. Layer II input (31) is reported as its own output, with -1.
    int encode(const uint8_t* data, int32_t length, uint8_t** output, int32_t* outputLength);
    void release();
    // Samples at the target rate taken in and not yet encoded: the next
    // output begins with them.
    int32_t pendingSamples() const { return m_pendingLength / 2; }
    // The next `samples` at the target rate are dropped before encoding.
    void skip(int32_t samples) { m_skip = samples > 0 ? samples : 0; }

    // Samples by which Layer II's analysis and synthesis filters delay the
    // sound (512 - 32 + 1): a decoder's output lags its frame's time so much.
    enum { codecDelay = 481 };

private:
    enum { areaSize = 131072 };

    CPcmFrontEnd m_frontEnd;
    Mp2Encoder* m_encoder = nullptr;
    int32_t m_encodeType = 0;
    int32_t m_targetRate = 0;
    std::vector<uint8_t> m_pending;
    int32_t m_pendingLength = 0;
    int32_t m_skip = 0;
    std::vector<uint8_t> m_output;
};

} // namespace StreamConvertor
} // namespace Orvik
