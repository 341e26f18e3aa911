/*
 * Gives each copy its own heap block, so growth of the vector moves only the owning pointers, not
 * the bytes whose addresses were handed out.
 */
#include "streamparser/core/SPDataList.h"

#include <cstring>
#include <new>

namespace Orvik {
namespace StreamParser {

uint8_t* CSPDataList::AddCopy(const uint8_t* source, int length)
{
    if (source == nullptr || length <= 0) {
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
    if (block == nullptr) {
        return nullptr;
    }
    memcpy(block.get(), source, static_cast<size_t>(length));
    // If the vector cannot grow, the local owner still frees the copy.
    try {
        m_blocks.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return m_blocks.back().get();
}

void CSPDataList::Clear()
{
    m_blocks.clear();
}

} // namespace StreamParser
} // namespace Orvik
