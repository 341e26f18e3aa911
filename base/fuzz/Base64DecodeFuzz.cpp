// Base64 decoding of arbitrary text: never writes beyond the announced size,
// never reads past the terminator, and what it decodes encodes and decodes
// back to the same bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/Utils/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exactly sized terminated copy, so reads past the end are caught.
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';

    using namespace Orvik::Utils;
    const size_t room = base64DecodedSize(text.get());
    std::unique_ptr<uint8_t[]> decoded(new uint8_t[room]);
    const int32_t count = decodeBase64(decoded.get(), text.get());
    if (count < 0 || static_cast<size_t>(count) >= room || decoded[count] != 0) {
        __builtin_trap();
    }

    std::unique_ptr<char[]> encoded(new char[base64EncodedSize(static_cast<size_t>(count))]);
    encodeBase64(encoded.get(), decoded.get(), count);
    std::unique_ptr<uint8_t[]> again(new uint8_t[base64DecodedSize(encoded.get())]);
    if (decodeBase64(again.get(), encoded.get()) != count || memcmp(again.get(), decoded.get(), count) != 0) {
        __builtin_trap();
    }
    return 0;
}
