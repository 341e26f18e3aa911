// What the stream parser's fuzz targets share: a broken invariant traps, and
// every byte handed out is read, so that a bad pointer or length shows.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamParser {
namespace Fuzz {

inline void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

inline volatile uint8_t sink;

inline void touch(const uint8_t* bytes, int length)
{
    uint8_t sum = 0;
    for (int i = 0; bytes != nullptr && i < length; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    sink = sum;
}

} // namespace Fuzz
} // namespace StreamParser
} // namespace Orvik
