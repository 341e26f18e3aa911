// The base library's by-value text: Loki's flex_string with small-string
// storage over allocator storage, which holds up to 31 characters inside the
// object and longer texts in a block from the standard allocator.
#pragma once

// The Loki headers use memcpy without including its header.
#include <cstring>
#include <memory>
#include <string>

// g++ warns that the allocator storage frees its shared static empty text;
// it never does, as it frees only a block with room for characters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#include <loki/flex/flex_string.h>
#pragma GCC diagnostic pop

namespace Orvik {
namespace Infra {

typedef ::flex_string<char, std::char_traits<char>, std::allocator<char>,
                      SmallStringOpt<AllocatorStringStorage<char, std::allocator<char>>, 31>>
    flex_string;

} // namespace Infra
} // namespace Orvik
