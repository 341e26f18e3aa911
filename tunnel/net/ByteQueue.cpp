/*
 * A byte buffer that appends at the write position and takes from the read position. The typed
 * reads go through readValue and the typed writes through writeValue, which apply the byte order
 * chosen at construction; raw bytes and strings are copied as they are. Writes get their space
 * from makeRoom, which may slide or reallocate the bytes. A version number raised there and in
 * clear lets setReadPosition refuse a position saved before such a change.
 */
#include "tunnel/net/ByteQueue.h"

#include <cstring>

namespace Orvik {
namespace NATTraver {

namespace {

const size_t defaultCapacity = 4096;

} // namespace

CByteQueue::CByteQueue(int order)
    : m_data(new uint8_t[defaultCapacity]()), m_capacity(defaultCapacity), m_order(order)
{
}

// An empty input still gets one allocated byte while the capacity stays 0, so the first write goes
// through makeRoom and grows it.
CByteQueue::CByteQueue(const void* data, size_t length, int order)
    : m_data(new uint8_t[length > 0 ? length : 1]()), m_capacity(length), m_writePos(length), m_order(order)
{
    if (length > 0) {
        std::memcpy(m_data, data, length);
    }
}

CByteQueue::CByteQueue(const char* text) : CByteQueue(text, text != nullptr ? std::strlen(text) : 0, orderNetwork)
{
}

CByteQueue::~CByteQueue()
{
    delete[] m_data;
}

bool CByteQueue::readValue(uint64_t* value, size_t bytes)
{
    // Checked before anything moves, so a short queue leaves both the read position and the
    // caller's value as they were.
    if (value == nullptr || length() < bytes) {
        return false;
    }
    const uint8_t* p = m_data + m_readPos;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) {
        // The most significant byte is fetched first in either order: in host order the bytes 01
        // 02 03 are taken from index 2 down, giving 0x030201.
        size_t at = m_order == orderNetwork ? i : bytes - 1 - i;
        v = v << 8 | p[at];
    }
    m_readPos += bytes;
    *value = v;
    return true;
}

bool CByteQueue::readUInt8(uint8_t* value)
{
    uint64_t v;
    if (value == nullptr || !readValue(&v, 1)) {
        return false;
    }
    *value = static_cast<uint8_t>(v);
    return true;
}

bool CByteQueue::readUInt16(uint16_t* value)
{
    uint64_t v;
    if (value == nullptr || !readValue(&v, 2)) {
        return false;
    }
    *value = static_cast<uint16_t>(v);
    return true;
}

bool CByteQueue::readUInt24(uint32_t* value)
{
    uint64_t v;
    if (value == nullptr || !readValue(&v, 3)) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

bool CByteQueue::readUInt32(uint32_t* value)
{
    uint64_t v;
    if (value == nullptr || !readValue(&v, 4)) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

bool CByteQueue::readUInt64(uint64_t* value)
{
    return readValue(value, 8);
}

bool CByteQueue::readBytes(void* destination, size_t n)
{
    if (destination == nullptr || length() < n) {
        return false;
    }
    std::memcpy(destination, m_data + m_readPos, n);
    m_readPos += n;
    return true;
}

bool CByteQueue::readString(std::string* text, size_t n)
{
    if (text == nullptr || length() < n) {
        return false;
    }
    text->append(reinterpret_cast<const char*>(m_data + m_readPos), n);
    m_readPos += n;
    return true;
}

bool CByteQueue::consume(size_t n)
{
    if (length() < n) {
        return false;
    }
    m_readPos += n;
    return true;
}

void CByteQueue::makeRoom(size_t n)
{
    size_t readable = length();
    // The space behind the read position decides. With capacity 4096, read position 4000 and 90
    // readable bytes, 20 more need 110 but only 96 are there, so the bytes move to the front and
    // no allocation follows.
    if (m_capacity - m_readPos >= readable + n) {
        return;
    }
    // Moving the bytes makes every saved read position stale.
    std::memmove(m_data, m_data + m_readPos, readable);
    ++m_version;
    m_readPos = 0;
    m_writePos = readable;
    size_t needed = readable + n;
    if (m_capacity < needed) {
        // Growing by half keeps repeated small writes from reallocating each time: 4096 becomes
        // 6144 unless more is needed.
        size_t grown = m_capacity * 3 / 2;
        size_t size = grown > needed ? grown : needed;
        uint8_t* data = new uint8_t[size]();
        std::memcpy(data, m_data, readable);
        delete[] m_data;
        m_data = data;
        m_capacity = size;
    }
}

// The pointer holds only until the next write, since makeRoom may move the bytes or free the
// block.
uint8_t* CByteQueue::reserveWrite(size_t n)
{
    makeRoom(n);
    uint8_t* at = m_data + m_writePos;
    m_writePos += n;
    return at;
}

void CByteQueue::writeValue(uint64_t value, size_t bytes)
{
    uint8_t* p = reserveWrite(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        size_t at = m_order == orderNetwork ? bytes - 1 - i : i;
        p[at] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void CByteQueue::writeUInt8(uint8_t value)
{
    writeValue(value, 1);
}

void CByteQueue::writeUInt16(uint16_t value)
{
    writeValue(value, 2);
}

void CByteQueue::writeUInt24(uint32_t value)
{
    writeValue(value & 0xFFFFFF, 3);
}

void CByteQueue::writeUInt32(uint32_t value)
{
    writeValue(value, 4);
}

void CByteQueue::writeUInt64(uint64_t value)
{
    writeValue(value, 8);
}

void CByteQueue::writeBytes(const void* source, size_t n)
{
    if (source == nullptr || n == 0) {
        return;
    }
    std::memcpy(reserveWrite(n), source, n);
}

void CByteQueue::writeString(const std::string& text)
{
    writeBytes(text.data(), text.size());
}

bool CByteQueue::setReadPosition(const ReadPosition& saved)
{
    // An equal version means the bytes stand where they stood, so going back reads the same data
    // again.
    if (saved.second != m_version || saved.first > m_writePos) {
        return false;
    }
    m_readPos = saved.first;
    return true;
}

void CByteQueue::clear()
{
    std::memset(m_data, 0, m_capacity);
    ++m_version;
    m_readPos = 0;
    m_writePos = 0;
}

} // namespace NATTraver
} // namespace Orvik
