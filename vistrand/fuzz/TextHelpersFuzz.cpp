// The text helpers on arbitrary input with small output buffers: nothing is
// read or written outside the given bounds, and outputs stay terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vistrand/Helpers.h"

// The first two bytes choose the parameters and the rest becomes the text, so each input replays
// the same calls. A failed check aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // Gives 1 to 24 bytes, never 0: a first byte of 30 gives 7.
    size_t outputSize = data[0] % 24 + 1;
    // At most the text's length, as substr needs: with size 2 the text is empty and the split is
    // 0.
    size_t split = data[1] % (size - 1);
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string first = text.substr(0, split);
    std::string second = text.substr(split);

    std::vector<char> output(outputSize);
    const char* codesets[] = { "UTF-8", "GB18030", "ISO-8859-1", "UTF-16LE" };
    // A first byte of 6 converts from entry 2 to entry 1.
    const char* from = codesets[data[0] % 4];
    const char* to = codesets[(data[0] / 4) % 4];
    size_t written = MobileApi::convertText(from, to, text.data(), text.size(), output.data(), output.size());
    // The bound is tested first, so that the terminator is not looked up outside the output.
    if (written >= outputSize || output[written] != '\0') {
        abort();
    }

    const char* found = MobileApi::textBetween(text.c_str(), first.c_str(), second.c_str(), output.data(),
                                               output.size());
    if (found != nullptr && strlen(output.data()) >= outputSize) {
        abort();
    }
    MobileApi::lastOccurrence(text.c_str(), first.c_str());
    MobileApi::utf8ToLocal(text.c_str(), 1, output.data(), static_cast<int>(output.size()));
    MobileApi::utf8ToLocal(text, output.data(), static_cast<int>(output.size()));
    MobileApi::localToUtf8(static_cast<int>(output.size()), static_cast<int>(text.size()), text.c_str(),
                           output.data());
    // Searches the raw input, including the two bytes used as parameters above.
    MobileApi::findModuleName(data, size);
    return 0;
}
