// G.711 A-law and mu-law coding of 16-bit PCM. Stateless; any thread.
#pragma once

#include <cstdint>

extern "C" {

// Encoders: n input bytes (n / 2 samples) into n / 2 bytes; 1, -1 for null,
// -2 for a bad count (A-law refuses an odd n, mu-law ignores the odd byte).
int32_t G711_ALawEncode(const int16_t* pcm, uint8_t* output, int32_t n, int32_t* outputLength);
int32_t G711_MuLawEncode(const int16_t* pcm, uint8_t* output, int32_t n, int32_t* outputLength);
// Decoders: n bytes into n samples (2n bytes); 1, -1 for null, -2 for n <= 0.
int32_t G711_ALawDecode(const uint8_t* input, int16_t* pcm, int32_t n, int32_t* outputLength);
int32_t G711_MuLawDecode(const uint8_t* input, int16_t* pcm, int32_t n, int32_t* outputLength);

} // extern "C"
