// Base64 text (RFC 4648 alphabet, "=" padding, no line breaks). Stateless;
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvik {
namespace Utils {

// Room for the text of count bytes and its terminator.
size_t base64EncodedSize(size_t count);

// Writes the text and a terminator into output, which must hold
// base64EncodedSize(count) bytes; returns the text length plus 1.
int32_t encodeBase64(char* output, const uint8_t* data, int32_t count);

// Room for decoding the text's leading alphabet characters and a 0 byte.
size_t base64DecodedSize(const char* text);

// Decodes the leading alphabet characters of the terminated text: decoding
// stops at the first other character ("=", a line break, the terminator), and
// a single character left over after the groups of four yields nothing.
// output must hold base64DecodedSize(text) bytes; returns the bytes written,
// which are followed by one 0 byte.
int32_t decodeBase64(uint8_t* output, const char* text);

} // namespace Utils
} // namespace Orvik
