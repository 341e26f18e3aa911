// The base library's by-value text: Loki's flex_string with small-string
// storage, which holds up to 31 characters inside the object and longer
// texts in a vector. (Its other storages share one static empty text, which
// g++ takes for a freed non-heap object in every user of the type.)
#pragma once

// The Loki headers use memcpy without including its header.
#include <cstring>
#include <memory>
#include <string>

#include <loki/flex/flex_string.h>

namespace Orvik {
namespace Infra {

typedef ::flex_string<char, std::char_traits<char>, std::allocator<char>,
                      SmallStringOpt<VectorStringStorage<char, std::allocator<char>>, 31>>
    flex_string;

} // namespace Infra
} // namespace Orvik
