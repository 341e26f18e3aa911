/*
 * Stores input bytes in a buffer that grows by replacing its block, and in a simple owned array.
 * Write tries Append first; when that fails it works out a capacity with nextCapacity and has
 * growTo swap the block, then appends again. growTo parks the old block in m_oldData, copies from
 * there, and leaves it there only when keepOld asks for it.
 */
#include "streamparser/core/SPBuffer.h"

#include <cstring>
#include <new>
#include <utility>

#include "streamparser/core/ResultCode.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum : uint32_t {
    firstCapacity = 16384,
    doublingLimit = 256000,
    linearStep = 65536,
};

} // namespace

int CSPBuffer::Reserve(uint32_t n)
{
    m_used = 0;
    if (m_capacity < n) {
        m_data.reset(new (std::nothrow) uint8_t[n]());
        m_capacity = n;
        if (m_data == nullptr) {
            return SP_ERR_MEMORY;
        }
    }
    return SP_OK;
}

int CSPBuffer::Append(const uint8_t* src, uint32_t n)
{
    if (src == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Summed in 64 bits, as a 32-bit sum could wrap and seem to fit.
    if (static_cast<uint64_t>(m_used) + n > m_capacity) {
        return SP_ERR_BUFFER_FULL;
    }
    // A failed Reserve leaves a capacity without a block, which the room check alone would accept.
    if (m_data == nullptr) {
        return SP_ERR_MEMORY;
    }
    memcpy(m_data.get() + m_used, src, n);
    m_used += n;
    return SP_OK;
}

// The capacity one growth step reaches.
uint64_t CSPBuffer::nextCapacity(uint64_t capacity)
{
    if (capacity == 0) {
        return firstCapacity;
    }
    // Successive steps from empty give 16384, 32768, 65536, 131072, 262144, then 327680: doubling
    // stops once the capacity exceeds 256000.
    return capacity > doublingLimit ? capacity + linearStep : capacity * 2;
}

int CSPBuffer::Grow(bool keepOld)
{
    return growTo(nextCapacity(m_capacity), keepOld);
}

int CSPBuffer::growTo(uint64_t capacity, bool keepOld)
{
    // Without a block there is nothing to copy or keep, so Reserve makes the first one.
    if (m_capacity == 0 || m_data == nullptr) {
        return capacity <= UINT32_MAX ? Reserve(static_cast<uint32_t>(capacity)) : SP_ERR_MEMORY;
    }
    // The old block leaves m_data before the new one is allocated. If that allocation fails, the
    // buffer ends with no storage and zero used bytes; the old bytes survive only in m_oldData,
    // and only with keepOld.
    m_oldLength = m_used;
    m_oldData.push_back(std::move(m_data));
    m_used = 0;
    m_capacity = 0;
    if (capacity <= UINT32_MAX) {
        m_data.reset(new (std::nothrow) uint8_t[capacity]);
    }
    if (m_data == nullptr) {
        if (!keepOld) {
            m_oldData.pop_back();
        }
        return SP_ERR_MEMORY;
    }
    m_capacity = static_cast<uint32_t>(capacity);
    memcpy(m_data.get(), m_oldData.back().get(), m_oldLength);
    m_used = m_oldLength;
    if (!keepOld) {
        m_oldData.pop_back();
    }
    return SP_OK;
}

int CSPBuffer::Write(const uint8_t* src, uint32_t n, bool keepOld)
{
    if (src == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (n == 0) {
        return SP_OK;
    }
    while (Append(src, n) != SP_OK) {
        // One new block of the size the growth steps would reach, so that a
        // large write replaces one block, not one per step.
        uint64_t capacity = m_capacity;
        // With 10000 bytes used of 16384, writing 100000 more needs 110000, so the steps run
        // through 32768 and 65536 to 131072 and only that last size is allocated.
        do {
            capacity = nextCapacity(capacity);
        } while (capacity < uint64_t { m_used } + n);
        if (growTo(capacity, keepOld) != SP_OK) {
            return SP_ERR_MEMORY;
        }
    }
    return SP_OK;
}

int CSPBuffer::Clear()
{
    m_used = 0;
    m_oldData.clear();
    m_oldLength = 0;
    return SP_OK;
}

void CSPBuffer::Swap(CSPBuffer& other)
{
    std::swap(m_data, other.m_data);
    std::swap(m_oldData, other.m_oldData);
    std::swap(m_oldLength, other.m_oldLength);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_used, other.m_used);
}

CSPByteArray::CSPByteArray(const CSPByteArray& other)
{
    *this = other;
}

CSPByteArray& CSPByteArray::operator=(const CSPByteArray& other)
{
    // Assigning to itself would otherwise free the bytes about to be copied. If allocation fails,
    // the copy is left empty with no error reported, so callers must check length.
    if (this != &other) {
        m_data.reset();
        m_length = 0;
        if (other.m_length > 0 && Alloc(other.m_length) == SP_OK) {
            memcpy(m_data.get(), other.m_data.get(), m_length);
        }
    }
    return *this;
}

int CSPByteArray::Alloc(uint32_t n)
{
    m_data.reset(new (std::nothrow) uint8_t[n]);
    if (m_data == nullptr) {
        m_length = 0;
        return SP_ERR_MEMORY;
    }
    m_length = n;
    return SP_OK;
}

int CSPByteArray::Assign(const uint8_t* src, uint32_t n)
{
    if (m_data == nullptr && Alloc(n) != SP_OK) {
        return SP_ERR_MEMORY;
    }
    if (m_length < n || src == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    memcpy(m_data.get(), src, n);
    // The length shrinks to n, so after 16 bytes go into a 32-byte array, a later Assign of 32 is
    // refused until Alloc runs again.
    m_length = n;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
