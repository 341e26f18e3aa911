// Parses arbitrary text with each pattern family and formats the result back.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/Infra3/Print.h"
#include "base/Infra3/Time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const patterns[] = {"yyyy-MM-dd HH:mm:ss", "MM/dd/yyyy hh:mm:ss t", "dd.MM.yyyy HH:mm:ss",
                                           "M-d-yyyy h:m:s t"};
    Orvik::Infra::setPrintLevel(0);
    // An empty input has no byte to choose a pattern with, and size - 1 below would wrap around.
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the pattern: 6 gives 6 % 4 = 2, the dotted one. The text is the rest,
    // read up to its first 0 byte because c_str() passes it on.
    const char* pattern = patterns[data[0] % 4];
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Orvik::Infra::CTime t;
    if (t.parse(text.c_str(), pattern)) {
        char out[128];
        t.format(out, pattern, Orvik::Infra::CTime::formatOrderFromPattern | Orvik::Infra::CTime::format12HourFromPattern);
        Orvik::Infra::CTime back;
        if (!back.parse(out, pattern) || back != t) {
            __builtin_trap();
        }
    }
    return 0;
}
