/*
 * A byte buffer that owns no memory until first needed, then one malloc block with an Internal
 * header directly before the bytes. ensureBlock makes the first block; later enlargement goes
 * through grow, which copies into a new block and frees the old one. putBuffer and resize round
 * the grown capacity with stepCapacity, while reserve passes its exact length. Growth moves the
 * bytes, so pointers from getBuffer do not survive it; a failed growth leaves the old block and
 * its contents in place.
 */
#include "base/Memory/Buffer.h"

#include <cstdlib>
#include <cstring>

#include "base/Infra3/Print.h"

namespace Orvik {
namespace Memory {

using Infra::printInfo;

// Header and bytes share one heap block.
struct CBuffer::Internal {
    size_t size;
    size_t capacity;
    size_t step;

    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }

    static Internal* create(size_t capacity)
    {
        // Keeps the sum below from wrapping into a block smaller than the capacity it records.
        if (capacity > SIZE_MAX - sizeof(Internal)) {
            return nullptr;
        }
        Internal* block = static_cast<Internal*>(std::malloc(sizeof(Internal) + capacity));
        if (block != nullptr) {
            *block = Internal{0, capacity, 0};
        }
        return block;
    }
};

namespace {

// want rounded up to a multiple of step; false when that does not fit.
bool stepCapacity(size_t want, size_t step, size_t* capacity)
{
    if (step == 0) {
        *capacity = want;
        return true;
    }
    // Counting the remainder apart avoids the overflow of want + step - 1. For want 10 and step 4
    // this is 2 + 1 = 3 steps, so capacity 12.
    size_t steps = want / step + (want % step != 0 ? 1 : 0);
    if (steps > SIZE_MAX / step) {
        return false;
    }
    *capacity = steps * step;
    return true;
}

} // namespace

CBuffer::CBuffer() : m_internal(nullptr) {}

CBuffer::~CBuffer()
{
    clear();
}

void CBuffer::clear()
{
    // The growth step lives in the block and is lost with it; a later use starts again with step
    // 0.
    std::free(m_internal);
    m_internal = nullptr;
}

bool CBuffer::ensureBlock(size_t capacity, const char* failText)
{
    if (m_internal == nullptr) {
        m_internal = Internal::create(capacity);
        if (m_internal == nullptr) {
            printInfo("%s", failText);
            return false;
        }
    }
    return true;
}

bool CBuffer::grow(size_t newCapacity)
{
    // Needs an existing block and a newCapacity no smaller than the size in use, since that many
    // bytes are copied.
    Internal* block = Internal::create(newCapacity);
    if (block == nullptr) {
        return false;
    }
    *block = Internal{m_internal->size, newCapacity, m_internal->step};
    std::memcpy(block->bytes(), m_internal->bytes(), m_internal->size);
    std::free(m_internal);
    m_internal = block;
    return true;
}

size_t CBuffer::putBuffer(const void* data, size_t len)
{
    if (data == nullptr) {
        return 0;
    }
    if (!ensureBlock(len, " CBuffer putbuffer Malloc fail:\n")) {
        return 0;
    }
    // Size never exceeds capacity, so the subtraction cannot wrap. After a first append the block
    // fits exactly and this branch is skipped.
    if (m_internal->capacity - m_internal->size < len) {
        size_t newCapacity = 0;
        if (len > SIZE_MAX - m_internal->size ||
            !stepCapacity(m_internal->size + len, m_internal->step, &newCapacity) || !grow(newCapacity)) {
            printInfo("CBuffer putbuffer ReMalloc fail:\n");
            return 0;
        }
    }
    // data must not point into this buffer, because grow may just have freed the block it refers
    // to.
    std::memcpy(m_internal->bytes() + m_internal->size, data, len);
    m_internal->size += len;
    return len;
}

uint8_t* CBuffer::getBuffer() const
{
    return m_internal != nullptr && m_internal->size != 0 ? m_internal->bytes() : nullptr;
}

size_t CBuffer::size() const
{
    return m_internal != nullptr ? m_internal->size : 0;
}

size_t CBuffer::capacity() const
{
    return m_internal != nullptr ? m_internal->capacity : 0;
}

bool CBuffer::resize(size_t len)
{
    if (!ensureBlock(len, " CBuffer resize Malloc fail:\n")) {
        return false;
    }
    if (len > m_internal->capacity) {
        size_t newCapacity = 0;
        if (!stepCapacity(len, m_internal->step, &newCapacity) || !grow(newCapacity)) {
            printInfo(" CBuffer resize ReMalloc fail:\n");
            return false;
        }
    }
    // Shrinking changes only the size; the capacity stays for later appends.
    m_internal->size = len;
    return true;
}

bool CBuffer::reserve(size_t len)
{
    if (!ensureBlock(len, " CBuffer resize Malloc fail:\n")) {
        return false;
    }
    if (len > m_internal->capacity && !grow(len)) {
        printInfo(" CBuffer reserve Malloc fail:\n");
        return false;
    }
    return true;
}

bool CBuffer::setIncreasedSize(size_t step)
{
    // The step is stored in the block, so an unused buffer gets one here, with step bytes of
    // capacity.
    if (!ensureBlock(step, " CBuffer setIncreasedSize Malloc fail:\n")) {
        return false;
    }
    m_internal->step = step;
    return true;
}

} // namespace Memory
} // namespace Orvik
