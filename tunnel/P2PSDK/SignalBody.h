// Bodies of signalling messages: a flat XML document with a root "body"
// and one child element per key, held in the program as a key/value map.
#pragma once

#include <map>
#include <string>

namespace Orvik {
namespace Tou {

// Ordered by the key's bytes. The empty key holds a body text sent as is.
typedef std::map<std::string, std::string> SignalBody;

// Writes the XML text of the body; keys and values are escaped, so a value
// cannot add elements of its own.
void buildSignalBody(std::string& text, const SignalBody& body);
// Adds the known keys found in the text; a null or empty text does nothing.
void onXmlParse(const char* text, SignalBody& body);

// Standard Base64 text with "=" padding and a terminator; output must hold
// 4 * ceil(length / 3) + 1 bytes. 0, or -1 for a null pointer or length < 1.
int base64Encode(const unsigned char* data, int length, char* output);

} // namespace Tou
} // namespace Orvik
