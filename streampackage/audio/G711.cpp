/*
 * Codes 16-bit PCM to G.711 bytes by calculation and decodes it by table lookup. The exported
 * encoders check their arguments and run a compress function over the samples through encode; the
 * decoders pass a 256-entry table, filled once from the matching expand function, to decode, which
 * does the checking.
 */
#include "streampackage/audio/G711.h"

#include <array>

namespace {

// Finds the segment by halving the magnitude until it fits 5 bits. 1000 gives 62, halved once to
// 31 in segment 2, so 31 - 16 + 32 = 0x2F; with the sign bit and the final XOR this is 0xFA, which
// alawExpand turns into 1008.
uint8_t alawCompress(int16_t sample)
{
    // 13-bit magnitude, ones' complement for negatives, as the reference
    // compressor does.
    int16_t ix = static_cast<int16_t>(sample < 0 ? (~sample) >> 4 : sample >> 4);
    if (ix > 15) {
        int16_t segment = 1;
        while (ix > 31) {
            ix = static_cast<int16_t>(ix >> 1);
            ++segment;
        }
        ix = static_cast<int16_t>(ix - 16 + (segment << 4));
    }
    if (sample >= 0) {
        ix = static_cast<int16_t>(ix | 0x80);
    }
    return static_cast<uint8_t>(ix ^ 0x55);
}

// The bias of 33 makes each segment begin at a power of two. 1000 gives 250 + 33 = 283, segno 4,
// high 4 and low 14, so the code is 0xCE, which mulawExpand turns into 988.
uint8_t mulawCompress(int16_t sample)
{
    const int16_t absno = static_cast<int16_t>(sample < 0 ? ((~sample) >> 2) + 33 : (sample >> 2) + 33);
    // Without the limit 32767 would reach 8224, and segno 9 would make high negative.
    const int16_t limited = absno > 0x1FFF ? 0x1FFF : absno;
    int16_t i = static_cast<int16_t>(limited >> 6);
    int16_t segno = 1;
    while (i != 0) {
        ++segno;
        i = static_cast<int16_t>(i >> 1);
    }
    const int16_t high = static_cast<int16_t>(8 - segno);
    const int16_t low = static_cast<int16_t>(0x0F - ((limited >> segno) & 0x0F));
    int16_t code = static_cast<int16_t>((high << 4) | low);
    if (sample >= 0) {
        code = static_cast<int16_t>(code | 0x80);
    }
    return static_cast<uint8_t>(code);
}

// Adds half a step so that the value lies mid-interval; there is no zero, the smallest results are
// 8 and -8.
int16_t alawExpand(uint8_t byte)
{
    const int value = byte ^ 0x55;
    const int mantissa = value & 0x0F;
    const int segment = (value & 0x70) >> 4;
    int magnitude = segment == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (segment - 1);
    return static_cast<int16_t>((value & 0x80) != 0 ? magnitude : -magnitude);
}

// All bits are stored inverted, so a set top bit means negative after the inversion. The 0x84 is
// the encoder's bias at 16-bit scale and is taken off after the shift.
int16_t mulawExpand(uint8_t byte)
{
    const int value = ~byte & 0xFF;
    const int magnitude = ((((value & 0x0F) << 3) + 0x84) << ((value & 0x70) >> 4)) - 0x84;
    return static_cast<int16_t>((value & 0x80) != 0 ? -magnitude : magnitude);
}

template <int16_t (*expand)(uint8_t)>
const std::array<int16_t, 256>& expansionTable()
{
    // Each expand function gets its own table, built on first use; the language makes this
    // initialisation happen once even when threads race.
    static const std::array<int16_t, 256> table = [] {
        std::array<int16_t, 256> values {};
        for (int i = 0; i < 256; ++i) {
            values[i] = expand(static_cast<uint8_t>(i));
        }
        return values;
    }();
    return table;
}

int32_t encode(uint8_t (*compress)(int16_t), const int16_t* pcm, uint8_t* output, int32_t n, int32_t* outputLength)
{
    // n counts bytes: 320 bytes hold 160 samples and give 160 output bytes.
    for (int32_t i = 0; i < n / 2; ++i) {
        output[i] = compress(pcm[i]);
    }
    *outputLength = n / 2;
    return 1;
}

int32_t decode(const std::array<int16_t, 256>& table, const uint8_t* input, int16_t* pcm, int32_t n,
    int32_t* outputLength)
{
    if (input == nullptr || pcm == nullptr || outputLength == nullptr) {
        return -1;
    }
    if (n <= 0) {
        return -2;
    }
    for (int32_t i = 0; i < n; ++i) {
        pcm[i] = table[input[i]];
    }
    *outputLength = 2 * n;
    return 1;
}

} // namespace

int32_t G711_ALawEncode(const int16_t* pcm, uint8_t* output, int32_t n, int32_t* outputLength)
{
    if (pcm == nullptr || output == nullptr || outputLength == nullptr) {
        return -1;
    }
    if (n <= 0 || n % 2 != 0) {
        return -2;
    }
    return encode(alawCompress, pcm, output, n, outputLength);
}

int32_t G711_MuLawEncode(const int16_t* pcm, uint8_t* output, int32_t n, int32_t* outputLength)
{
    if (pcm == nullptr || output == nullptr || outputLength == nullptr) {
        return -1;
    }
    if (n <= 0) {
        return -2;
    }
    return encode(mulawCompress, pcm, output, n, outputLength);
}

int32_t G711_ALawDecode(const uint8_t* input, int16_t* pcm, int32_t n, int32_t* outputLength)
{
    return decode(expansionTable<alawExpand>(), input, pcm, n, outputLength);
}

int32_t G711_MuLawDecode(const uint8_t* input, int16_t* pcm, int32_t n, int32_t* outputLength)
{
    return decode(expansionTable<mulawExpand>(), input, pcm, n, outputLength);
}
