// Growable byte buffer with an optional growth step. One owner, no sharing,
// no lock: use it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvik {
namespace Memory {

class CBuffer {
public:
    CBuffer();
    ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    void clear();

    // Appends, growing as needed; the length, or 0 when memory runs out.
    size_t putBuffer(const void* data, size_t len);
    // Null without bytes in use.
    uint8_t* getBuffer() const;
    size_t size() const;
    size_t capacity() const;

    // Sets the size in use, growing to a multiple of the step when needed;
    // bytes beyond the old size are not initialised.
    bool resize(size_t len);
    // Grows the capacity to exactly len when it is smaller; keeps the size.
    bool reserve(size_t len);
    // Growth step; 0 grows exactly as far as needed.
    bool setIncreasedSize(size_t step);

private:
    struct Internal;
    // Makes the first block (size 0, no step) when there is none.
    bool ensureBlock(size_t capacity, const char* failText);
    bool grow(size_t newCapacity);

    Internal* m_internal;
};

} // namespace Memory
} // namespace Orvik
