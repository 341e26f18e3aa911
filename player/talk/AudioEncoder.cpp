/*
 * Codes little-endian 16-bit PCM into a buffer the encoder owns, either unchanged or as one G.711
 * byte per sample. open allocates the buffer, encode checks the fit and leaves the coding to the
 * subclass's code, and close frees the buffer. The G.711 codes come from tables that are filled on
 * first use from positive values; a negative sample takes its magnitude's code with the top bit
 * cleared.
 */
#include "player/talk/AudioEncoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace Orvik {
namespace Player {

namespace {

// G.711 codes of positive 16-bit values, by the segment rules: A-law over
// 13-bit magnitudes (segments 0 and 1 step 2, then doubling), the even bits
// and the sign bit inverted; mu-law over 14-bit magnitudes biased by 33,
// all bits inverted.
uint8_t alawOfPositive(int value)
{
    // For 1000 the magnitude is 125, which passes 31 and 63 but not 127, so the segment is 2. 125
    // >> 2 leaves 15 in the low four bits, and 0x2F ^ 0xD5 gives 0xFA.
    int magnitude = value >> 3;
    int segment = 0;
    while (segment < 8 && magnitude > (0x20 << segment) - 1) {
        ++segment;
    }
    if (segment >= 8) {
        return 0x7F ^ 0xD5;
    }
    const int step = segment < 2 ? 1 : segment;
    return static_cast<uint8_t>(((segment << 4) | ((magnitude >> step) & 0x0F)) ^ 0xD5);
}

uint8_t mulawOfPositive(int value)
{
    // The clip puts the largest input at 8192, one past segment 7, and the branch below codes it
    // as 0x80. For 1000, 250 + 33 = 283 falls in segment 3, 283 >> 4 leaves 1, and 0x31 ^ 0xFF
    // gives 0xCE.
    const int biased = std::min(value >> 2, 8159) + 33;
    int segment = 0;
    while (segment < 8 && biased > (0x40 << segment) - 1) {
        ++segment;
    }
    if (segment >= 8) {
        return 0x7F ^ 0xFF;
    }
    return static_cast<uint8_t>(((segment << 4) | ((biased >> (segment + 1)) & 0x0F)) ^ 0xFF);
}

// Indexed by m >> 4.
const std::array<uint8_t, 2048>& alawTable()
{
    static const std::array<uint8_t, 2048> table = [] {
        std::array<uint8_t, 2048> codes{};
        for (int i = 0; i < 2048; ++i) {
            codes[static_cast<size_t>(i)] = alawOfPositive(i << 4);
        }
        return codes;
    }();
    return table;
}

// Indexed by (m - 4) >> 3: mu-law's finest step starts at 4.
const std::array<uint8_t, 4096>& mulawTable()
{
    static const std::array<uint8_t, 4096> table = [] {
        std::array<uint8_t, 4096> codes{};
        for (int i = 0; i < 4096; ++i) {
            codes[static_cast<size_t>(i)] = mulawOfPositive(4 + (i << 3));
        }
        return codes;
    }();
    return table;
}

// -32768 counts as 32767.
int magnitudeOf(int16_t sample)
{
    return sample == INT16_MIN ? 32767 : (sample < 0 ? -sample : sample);
}

template <uint8_t (*codeOf)(int16_t)>
void codeSamples(const unsigned char* input, int inputLength, unsigned char* output)
{
    for (int i = 0; i < inputLength / 2; ++i) {
        // Put together from bytes, so neither the host's byte order nor the input's alignment
        // matters: E8 03 gives 1000.
        const auto sample = static_cast<int16_t>(input[2 * i] | input[2 * i + 1] << 8);
        output[i] = codeOf(sample);
    }
}

} // namespace

int CAudioEncoder::open(int, int, int, int)
{
    // A second open keeps the buffer; after a close it allocates again.
    if (m_buffer) {
        return 0;
    }
    m_buffer.reset(new (std::nothrow) unsigned char[kBufferSize]);
    return m_buffer ? 0 : -1;
}

int CAudioEncoder::encode(const unsigned char* input, int inputLength, unsigned char** output, int headerRoom,
                          int* outputLength)
{
    if (!m_buffer || input == nullptr || inputLength < 0 || headerRoom < 0 || output == nullptr ||
        outputLength == nullptr) {
        return -1;
    }
    const int coded = codedLength(inputLength);
    // With header room 28, at most 8192 - 8 - 28 = 8156 coded bytes fit. Header room beyond 8184
    // makes the right side negative, which refuses even an empty block.
    if (coded > kBufferSize - kTrailerSize - headerRoom) {
        return -1;
    }
    code(input, inputLength, m_buffer.get() + headerRoom);
    *output = m_buffer.get();
    *outputLength = coded;
    return 0;
}

int CAudioEncoder::close()
{
    // The pointer that encode handed out is invalid from here on.
    m_buffer.reset();
    return 0;
}

void CRawPcmEncoder::code(const unsigned char* input, int inputLength, unsigned char* output) const
{
    memcpy(output, input, static_cast<size_t>(inputLength));
}

uint8_t CG711AAudioEncoder::codeOf(int16_t sample)
{
    const uint8_t code = alawTable()[static_cast<size_t>(magnitudeOf(sample) >> 4)];
    return sample < 0 ? static_cast<uint8_t>(code & 0x7F) : code;
}

void CG711AAudioEncoder::code(const unsigned char* input, int inputLength, unsigned char* output) const
{
    codeSamples<&CG711AAudioEncoder::codeOf>(input, inputLength, output);
}

uint8_t CG711UAudioEncoder::codeOf(int16_t sample)
{
    const int magnitude = magnitudeOf(sample);
    // Below 4 the table index would be negative, so the codes of zero are returned directly.
    if (magnitude < 4) {
        return sample < 0 ? 0x7F : 0xFF;
    }
    const uint8_t code = mulawTable()[static_cast<size_t>((magnitude - 4) >> 3)];
    return sample < 0 ? static_cast<uint8_t>(code & 0x7F) : code;
}

void CG711UAudioEncoder::code(const unsigned char* input, int inputLength, unsigned char* output) const
{
    codeSamples<&CG711UAudioEncoder::codeOf>(input, inputLength, output);
}

} // namespace Player
} // namespace Orvik
