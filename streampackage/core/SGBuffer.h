// Growable byte buffer of the packager: bounded, its storage from the
// packager's allocation hooks.
#pragma once

#include <cstdint>

#include "streampackage/StreamPackageAPI.h"

namespace Orvik {
namespace StreamPackage {

// Allocation hooks with their defaults (plain arrays) filled in.
struct SGAllocator {
    SG_AllocFunc alloc = nullptr;
    SG_FreeFunc release = nullptr;

    void* Allocate(uint32_t size) const;
    void Release(void* buffer, uint32_t size) const;
};

class CSGBuffer {
public:
    // Results of the operations.
    enum { ok = 0, outOfMemory = 4, nullSource = 6 };

    explicit CSGBuffer(uint32_t limit = 0x40000000u, SGAllocator allocator = SGAllocator());
    ~CSGBuffer();
    CSGBuffer(const CSGBuffer&) = delete;
    CSGBuffer& operator=(const CSGBuffer&) = delete;

    // Drops the old storage, then n zero bytes of capacity, length 0.
    int Allocate(uint32_t n);
    // 16 KiB first, then doubling up to 256 000 bytes and 64 KiB steps beyond;
    // never past the limit. Contents are kept.
    int Grow();
    // Grows until n more bytes fit; on failure nothing changes.
    int Reserve(uint32_t n);
    // All n bytes or none.
    int Append(const void* data, uint32_t n);
    void Reset() { m_length = 0; }
    void Free();

    uint8_t* Data() const { return m_data; }
    uint32_t Length() const { return m_length; }
    uint32_t Capacity() const { return m_capacity; }

private:
    int resize(uint32_t capacity);

    uint8_t* m_data = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_length = 0;
    uint32_t m_limit;
    SGAllocator m_allocator;
};

} // namespace StreamPackage
} // namespace Orvik
