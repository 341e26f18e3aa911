// The client's Base64 text (standard alphabet, "=" padding, no line breaks).
// The decoding table is built once on first use; GUI thread only.
#pragma once

#include <string>

namespace Base64 {

std::string Encode(const unsigned char* data, int count);
// Decodes the terminated text, skipping blanks and the bytes 9 to 13, into
// output; size holds the capacity and receives the bytes written. False,
// with a line on standard error, on an invalid character (also a group cut
// short by the end of the text) or when the output is too small.
bool Decode(const char* text, unsigned char* output, int* size);

} // namespace Base64
