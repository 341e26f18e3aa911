// Byte stores of the parser's input: CSPBuffer grows and can keep the blocks
// it replaced readable, CSPByteArray is a plain owned array (keys, scratch
// copies). Neither locks: each belongs to one analyzer used by one thread at
// a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Orvik {
namespace StreamParser {

class CSPBuffer {
public:
    CSPBuffer() = default;
    CSPBuffer(const CSPBuffer&) = delete;
    CSPBuffer& operator=(const CSPBuffer&) = delete;

    // Empties the buffer; reallocates (zero-filled) only when capacity is
    // below n. 13 when that fails.
    int Reserve(uint32_t n);
    // Copies without growing: 6 null source, 12 no room, 13 no storage.
    int Append(const uint8_t* src, uint32_t n);
    // Replaces the block by a larger one holding the same bytes. With
    // keepOld the replaced block stays readable until Clear, together with
    // every block replaced before it, so that no pointer handed out since the
    // last Clear dangles.
    int Grow(bool keepOld);
    // Append, growing as often as needed (in one new block).
    int Write(const uint8_t* src, uint32_t n, bool keepOld);
    // Empties the buffer and frees the kept blocks; the storage stays.
    int Clear();
    // Exchanges content and storage with the other buffer.
    void Swap(CSPBuffer& other);

    uint8_t* data() const { return m_data.get(); }
    uint32_t used() const { return m_used; }
    uint32_t capacity() const { return m_capacity; }
    uint32_t oldLength() const { return m_oldLength; }

private:
    static uint64_t nextCapacity(uint64_t capacity);
    int growTo(uint64_t capacity, bool keepOld);

    std::unique_ptr<uint8_t[]> m_data;
    // Replaced blocks, the latest last.
    std::vector<std::unique_ptr<uint8_t[]>> m_oldData;
    uint32_t m_oldLength = 0;
    uint32_t m_capacity = 0;
    uint32_t m_used = 0;
};

class CSPByteArray {
public:
    CSPByteArray() = default;
    CSPByteArray(const CSPByteArray& other);
    CSPByteArray& operator=(const CSPByteArray& other);

    // Frees the old bytes and allocates n; 13 on failure.
    int Alloc(uint32_t n);
    // Allocates n first when empty; 6 when the array is shorter than n.
    int Assign(const uint8_t* src, uint32_t n);

    uint8_t* data() const { return m_data.get(); }
    uint32_t length() const { return m_length; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_length = 0;
};

} // namespace StreamParser
} // namespace Orvik
