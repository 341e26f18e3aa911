// Audio of a recording to 16-bit PCM at a fixed rate, for the WAV, ASF and
// FLV converters. Rate-converter history carries over between frames. Used
// by the one thread that drives its converter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamconvertor/audio/AudioDecode.h"

namespace Orvik {
namespace StreamConvertor {

class CPcmTranscoder {
public:
    CPcmTranscoder();
    ~CPcmTranscoder();
    CPcmTranscoder(const CPcmTranscoder&) = delete;
    CPcmTranscoder& operator=(const CPcmTranscoder&) = delete;

    // -1 when already created; else the rate converter's creation result.
    int create();
    // -1 when not created; else the rate converter's result.
    int setParam(int32_t inputRate, int32_t outputRate, int32_t bits, int32_t channels);
    // 0 with the converted bytes in `output` (room `capacity`), -1 when
    // nothing came out or the frame was refused.
    int convert(const StreamParser::SP_FRAME_INFO& frame, uint8_t* output, int32_t capacity, int32_t* outputLength);

    enum { pcmBufferSize = 1048576 };

private:
    // From the frame's channel count to the stored one; the new byte count.
    int32_t convertChannels(int32_t byteCount, int32_t channels);

    bool m_created = false;
    bool m_pickedDecoder = false;
    std::unique_ptr<IDecode> m_decode;
    AudioResampler* m_resampler = nullptr;
    std::vector<int16_t> m_pcm;
    int32_t m_inputRate = 0;
    int32_t m_outputRate = 0;
    int32_t m_bits = 0;
    int32_t m_channels = 0;
};

} // namespace StreamConvertor
} // namespace Orvik
