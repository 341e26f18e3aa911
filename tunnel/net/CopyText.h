// Copies a text into a fixed field of the stack's records.
#pragma once

#include <cstddef>
#include <cstring>

namespace Orvik {
namespace NATTraver {

// At most size - 1 characters, always terminated.
inline void copyText(char* field, size_t size, const char* text)
{
    size_t length = strnlen(text, size - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

} // namespace NATTraver
} // namespace Orvik
