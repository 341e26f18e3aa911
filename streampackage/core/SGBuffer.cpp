/*
 * Keeps appended bytes in one contiguous block that grows in steps up to a limit. Append goes
 * through Reserve, and both Reserve and Grow hand the new size to resize, which moves the
 * contents. Pointers from Data() therefore do not outlast a growth.
 */
#include "streampackage/core/SGBuffer.h"

#include <cstring>
#include <new>

namespace Orvik {
namespace StreamPackage {

namespace {

uint64_t nextCapacity(uint64_t capacity)
{
    // From empty the steps run 16384, 32768, 65536, 131072, 262144, then 327680.
    return capacity == 0 ? 16384 : capacity <= 256000 ? capacity * 2 : capacity + 65536;
}

} // namespace

// The hooks work as a pair: a block from alloc must go back through release, so set both or
// neither.
void* SGAllocator::Allocate(uint32_t size) const
{
    if (alloc != nullptr) {
        return alloc(size);
    }
    return new (std::nothrow) uint8_t[size];
}

void SGAllocator::Release(void* buffer, uint32_t size) const
{
    if (buffer == nullptr) {
        return;
    }
    if (release != nullptr) {
        release(buffer, size);
    } else {
        delete[] static_cast<uint8_t*>(buffer);
    }
}

CSGBuffer::CSGBuffer(uint32_t limit, SGAllocator allocator) : m_limit(limit), m_allocator(allocator) {}

CSGBuffer::~CSGBuffer()
{
    Free();
}

int CSGBuffer::Allocate(uint32_t n)
{
    // The old storage goes first, so even a refused n leaves the buffer empty.
    Free();
    if (n > m_limit) {
        return outOfMemory;
    }
    m_data = static_cast<uint8_t*>(m_allocator.Allocate(n));
    if (m_data == nullptr) {
        return outOfMemory;
    }
    memset(m_data, 0, n);
    m_capacity = n;
    return ok;
}

int CSGBuffer::resize(uint32_t capacity)
{
    // The new block is obtained before the old one is released, so a failure leaves the contents
    // in place.
    uint8_t* data = static_cast<uint8_t*>(m_allocator.Allocate(capacity));
    if (data == nullptr) {
        return outOfMemory;
    }
    if (m_length > 0) {
        memcpy(data, m_data, m_length);
    }
    m_allocator.Release(m_data, m_capacity);
    m_data = data;
    m_capacity = capacity;
    return ok;
}

int CSGBuffer::Grow()
{
    uint64_t next = nextCapacity(m_capacity);
    if (next > m_limit) {
        next = m_limit;
    }
    if (next <= m_capacity) {
        return outOfMemory;
    }
    return resize(static_cast<uint32_t>(next));
}

int CSGBuffer::Reserve(uint32_t n)
{
    uint64_t needed = uint64_t(m_length) + n;
    if (needed > m_limit) {
        return outOfMemory;
    }
    uint64_t capacity = m_capacity;
    // Needing 40000 bytes from empty steps up to 65536 but allocates only once.
    while (capacity < needed) {
        capacity = nextCapacity(capacity);
    }
    if (capacity > m_limit) {
        capacity = m_limit;
    }
    return capacity == m_capacity ? ok : resize(static_cast<uint32_t>(capacity));
}

int CSGBuffer::Append(const void* data, uint32_t n)
{
    if (n == 0) {
        return ok;
    }
    if (data == nullptr) {
        return nullSource;
    }
    // Reserve may release the old block, so data must not point into this buffer.
    int result = Reserve(n);
    if (result != ok) {
        return result;
    }
    memcpy(m_data + m_length, data, n);
    m_length += n;
    return ok;
}

void CSGBuffer::Free()
{
    m_allocator.Release(m_data, m_capacity);
    m_data = nullptr;
    m_capacity = 0;
    m_length = 0;
}

} // namespace StreamPackage
} // namespace Orvik
