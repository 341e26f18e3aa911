// Audio of a stream to G.711 A-law at 8000 Hz, for the program-stream
// packaging that carries A-law: 16-bit mono PCM at the target rate (any
// source mixed down and widened first), then A-law. Used by the one thread
// that drives its converter.
#pragma once

#include <cstdint>
#include <vector>

#include "streamconvertor/audio/AudioDecode.h"

namespace Orvik {
namespace StreamConvertor {

class CAudioToG711A {
public:
    CAudioToG711A() = default;
    ~CAudioToG711A() = default;
    CAudioToG711A(const CAudioToG711A&) = delete;
    CAudioToG711A& operator=(const CAudioToG711A&) = delete;

    // 1, or -1 with everything released.
    int init();
    // 1, or -1 when not initialised or the rate converter refuses.
    int setParam(int32_t encodeType, int32_t sampleRate, int32_t bits, int32_t channels, int32_t targetRate);
    // The A-law encoder's result (1) with the bytes at *output, or -1.
    int encode(const uint8_t* data, int32_t length, uint8_t** output, int32_t* outputLength);
    void release();

private:
    enum { areaSize = 131072 };

    CPcmFrontEnd m_frontEnd;
    bool m_ready = false;
    std::vector<int16_t> m_converted;
    std::vector<uint8_t> m_output;
};

} // namespace StreamConvertor
} // namespace Orvik
