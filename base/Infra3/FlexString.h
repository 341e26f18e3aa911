// The base library's by-value text: up to 31 characters are held inside the
// object, longer texts in an allocated block.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace Orvik {
namespace Infra {

class flex_string {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);
    static constexpr size_t inlineCapacity = 31;

    flex_string() { m_inline[0] = '\0'; }
    flex_string(const char* text) { assign(text, text != nullptr ? strlen(text) : 0); }
    flex_string(const char* text, size_t length) { assign(text, length); }
    flex_string(const std::string& text) { assign(text.data(), text.size()); }
    flex_string(const flex_string& other) { assign(other.data(), other.size()); }
    flex_string(flex_string&& other) noexcept { moveFrom(other); }
    ~flex_string() { freeHeap(); }

    flex_string& operator=(const flex_string& other)
    {
        if (this != &other) {
            assign(other.data(), other.size());
        }
        return *this;
    }
    flex_string& operator=(flex_string&& other) noexcept
    {
        if (this != &other) {
            freeHeap();
            moveFrom(other);
        }
        return *this;
    }
    flex_string& operator=(const char* text)
    {
        flex_string copy(text);
        return *this = std::move(copy);
    }

    // text may point into this string: it is copied before the old block goes.
    flex_string& append(const char* text, size_t length)
    {
        if (length == 0) {
            return *this;
        }
        size_t capacity = m_heap != nullptr ? m_capacity : inlineCapacity;
        if (m_size + length > capacity) {
            size_t grown = capacity * 2 > m_size + length ? capacity * 2 : m_size + length;
            char* block = new char[grown + 1];
            memcpy(block, data(), m_size);
            memcpy(block + m_size, text, length);
            freeHeap();
            m_heap = block;
            m_capacity = grown;
        } else {
            memmove(buffer() + m_size, text, length);
        }
        m_size += length;
        buffer()[m_size] = '\0';
        return *this;
    }
    flex_string& append(const char* text) { return append(text, strlen(text)); }
    flex_string& append(const flex_string& other) { return append(other.data(), other.size()); }
    flex_string& operator+=(const flex_string& other) { return append(other); }
    flex_string& operator+=(const char* text) { return append(text); }
    flex_string& operator+=(char c) { return append(&c, 1); }

    size_t find(char c, size_t from = 0) const
    {
        for (size_t i = from; i < m_size; ++i) {
            if (data()[i] == c) {
                return i;
            }
        }
        return npos;
    }

    char& operator[](size_t i) { return buffer()[i]; }
    const char& operator[](size_t i) const { return data()[i]; }

    const char* c_str() const { return data(); }
    const char* data() const { return m_heap != nullptr ? m_heap : m_inline; }
    size_t size() const { return m_size; }
    size_t length() const { return m_size; }
    bool empty() const { return m_size == 0; }
    bool isInline() const { return m_heap == nullptr; }

    int compare(const char* text, size_t length) const
    {
        size_t n = m_size < length ? m_size : length;
        int r = memcmp(data(), text, n);
        if (r != 0) {
            return r;
        }
        return m_size < length ? -1 : (m_size > length ? 1 : 0);
    }
    int compare(const flex_string& other) const { return compare(other.data(), other.size()); }
    int compare(const char* text) const { return compare(text, strlen(text)); }

private:
    char* buffer() { return m_heap != nullptr ? m_heap : m_inline; }

    void assign(const char* text, size_t length)
    {
        m_size = 0;
        buffer()[0] = '\0';
        append(text, length);
    }

    void freeHeap()
    {
        delete[] m_heap;
        m_heap = nullptr;
        m_capacity = 0;
    }

    void moveFrom(flex_string& other)
    {
        m_size = other.m_size;
        m_heap = other.m_heap;
        m_capacity = other.m_capacity;
        if (m_heap == nullptr) {
            memcpy(m_inline, other.m_inline, m_size + 1);
        }
        other.m_heap = nullptr;
        other.m_capacity = 0;
        other.m_size = 0;
        other.m_inline[0] = '\0';
    }

    char m_inline[inlineCapacity + 1] = {};
    char* m_heap = nullptr;
    size_t m_capacity = 0;
    size_t m_size = 0;
};

inline bool operator==(const flex_string& a, const flex_string& b) { return a.compare(b) == 0; }
inline bool operator!=(const flex_string& a, const flex_string& b) { return a.compare(b) != 0; }
inline bool operator<(const flex_string& a, const flex_string& b) { return a.compare(b) < 0; }
inline bool operator==(const flex_string& a, const char* b) { return a.compare(b) == 0; }
inline bool operator!=(const flex_string& a, const char* b) { return a.compare(b) != 0; }
inline bool operator==(const char* a, const flex_string& b) { return b.compare(a) == 0; }
inline bool operator!=(const char* a, const flex_string& b) { return b.compare(a) != 0; }

} // namespace Infra
} // namespace Orvik
