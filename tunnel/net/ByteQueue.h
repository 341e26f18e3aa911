// A growable byte buffer with read and write positions; multi-byte values
// go in network order unless the queue was made in host order. The PhonyTcp
// connect options are written and read with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace Orvik {
namespace NATTraver {

// One thread at a time.
class CByteQueue {
public:
    enum Order { orderNetwork = 0, orderHost = 1 };
    // (read position, version); a saved position is valid while the
    // version holds, so nothing has moved the bytes since.
    typedef std::pair<size_t, uint32_t> ReadPosition;

    explicit CByteQueue(int order = orderNetwork);
    CByteQueue(const void* data, size_t length, int order = orderNetwork);
    explicit CByteQueue(const char* text);
    ~CByteQueue();
    CByteQueue(const CByteQueue&) = delete;
    CByteQueue& operator=(const CByteQueue&) = delete;

    size_t length() const { return m_writePos - m_readPos; }
    size_t capacity() const { return m_capacity; }
    const uint8_t* data() const { return m_data + m_readPos; }

    bool readUInt8(uint8_t* value);
    bool readUInt16(uint16_t* value);
    bool readUInt24(uint32_t* value);
    bool readUInt32(uint32_t* value);
    bool readUInt64(uint64_t* value);
    bool readBytes(void* destination, size_t n);
    // Appends n bytes to the text.
    bool readString(std::string* text, size_t n);
    bool consume(size_t n);

    void writeUInt8(uint8_t value);
    void writeUInt16(uint16_t value);
    // The low 24 bits.
    void writeUInt24(uint32_t value);
    void writeUInt32(uint32_t value);
    void writeUInt64(uint64_t value);
    void writeBytes(const void* source, size_t n);
    void writeString(const std::string& text);
    // n bytes at the old end for the caller to fill.
    uint8_t* reserveWrite(size_t n);

    ReadPosition getReadPosition() const { return ReadPosition(m_readPos, m_version); }
    bool setReadPosition(const ReadPosition& saved);
    void clear();

private:
    bool readValue(uint64_t* value, size_t bytes);
    void writeValue(uint64_t value, size_t bytes);
    void makeRoom(size_t n);

    uint8_t* m_data;
    size_t m_capacity;
    size_t m_readPos = 0;
    size_t m_writePos = 0;
    uint32_t m_version = 0;
    int m_order;
};

} // namespace NATTraver
} // namespace Orvik
