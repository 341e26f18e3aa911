// What the audio transcoders share: the frame decoders that turn a frame's
// body into 16-bit PCM, the channel and width conversions, and the front end
// that brings any source to 16-bit mono PCM at a target rate. Each object is
// used by the one thread that drives its converter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/core/FrameInfo.h"
#include "streampackage/audio/AudioResampler.h"

namespace Orvik {
namespace StreamConvertor {

class IDecode {
public:
    virtual ~IDecode() = default;
    // 0 with *outputLength bytes of PCM; -1 for a code it does not take or a
    // frame whose PCM would pass `capacity` bytes (refused whole: the buffers
    // are fixed and a cut frame would lose its end silently).
    virtual int decode(const StreamParser::SP_FRAME_INFO& frame, int16_t* output, int32_t capacity,
        int32_t* outputLength)
        = 0;
};

// The body copied unchanged.
class CPCMDecode : public IDecode {
public:
    int decode(const StreamParser::SP_FRAME_INFO& frame, int16_t* output, int32_t capacity,
        int32_t* outputLength) override;
};

// A-law (14) and mu-law (22) bodies expanded, two bytes per body byte.
class CG711Decode : public IDecode {
public:
    int decode(const StreamParser::SP_FRAME_INFO& frame, int16_t* output, int32_t capacity,
        int32_t* outputLength) override;
};

// 7 and 16: CPCMDecode; 14 and 22: CG711Decode; others none.
std::unique_ptr<IDecode> createDecode(int32_t encodeType);

// Each sample frame of `channels` samples becomes their sum limited to 16
// bits, in place; the new byte count.
int32_t mixToMono(int16_t* samples, int32_t byteCount, int32_t channels);

// Sources of any channel count and of 8 or 16 bits, brought to 16-bit mono
// at the target rate: what the Layer II and A-law transcoders encode.
class CPcmFrontEnd {
public:
    CPcmFrontEnd() = default;
    ~CPcmFrontEnd();
    CPcmFrontEnd(const CPcmFrontEnd&) = delete;
    CPcmFrontEnd& operator=(const CPcmFrontEnd&) = delete;

    // false when memory runs out.
    bool init();
    void release();
    // false when not initialised or the rate converter refuses the rates.
    bool setParam(int32_t encodeType, int32_t sampleRate, int32_t bits, int32_t channels, int32_t targetRate);
    // The frame's PCM at the target rate into `output`; false for a code
    // without PCM, a frame larger than the decoding area, or output that
    // would pass `room`.
    bool convert(const uint8_t* data, int32_t length, uint8_t* output, int32_t room, int32_t* outputLength);

    // Bytes of decoded PCM one frame may hold.
    enum { decodedArea = 131072 };

private:
    AudioResampler* m_resampler = nullptr;
    std::vector<int16_t> m_decoded;
    int32_t m_encodeType = 0;
    int32_t m_sampleRate = 0;
    int32_t m_bits = 16;
    int32_t m_channels = 1;
};

} // namespace StreamConvertor
} // namespace Orvik
