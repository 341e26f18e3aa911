// The talk encoders: PCM copied unchanged, G.711 A-law and mu-law.
// Each is used by one thread at a time and holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "player/talk/IAudioEncoder.h"

namespace Orvik {
namespace Player {

class CAudioEncoder : public IAudioEncoder {
public:
    // What the buffer holds: header room, the coded bytes and the trailer.
    static constexpr int kBufferSize = 8192;
    static constexpr int kTrailerSize = 8;

    int open(int sampleDepth, int sampleRate, int bitRate, int channels) override;
    int encode(const unsigned char* input, int inputLength, unsigned char** output, int headerRoom,
               int* outputLength) override;
    int close() override;

protected:
    // Bytes coded from length input bytes.
    virtual int codedLength(int inputLength) const = 0;
    virtual void code(const unsigned char* input, int inputLength, unsigned char* output) const = 0;

private:
    std::unique_ptr<unsigned char[]> m_buffer;
};

class CRawPcmEncoder : public CAudioEncoder {
protected:
    int codedLength(int inputLength) const override { return inputLength; }
    void code(const unsigned char* input, int inputLength, unsigned char* output) const override;
};

// One byte per little-endian sample; an odd last byte is ignored.
class CG711AAudioEncoder : public CAudioEncoder {
public:
    static uint8_t codeOf(int16_t sample);

protected:
    int codedLength(int inputLength) const override { return inputLength / 2; }
    void code(const unsigned char* input, int inputLength, unsigned char* output) const override;
};

class CG711UAudioEncoder : public CAudioEncoder {
public:
    static uint8_t codeOf(int16_t sample);

protected:
    int codedLength(int inputLength) const override { return inputLength / 2; }
    void code(const unsigned char* input, int inputLength, unsigned char* output) const override;
};

} // namespace Player
} // namespace Orvik
