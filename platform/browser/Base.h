// What every object of the embedded browser stands on: the engine's
// reference counting, its UTF-16 text and its re-entrant lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

// Objects shared with the engine are counted; the last Release deletes them.
class CefBase {
public:
    // These three are left to IMPLEMENT_REFCOUNTING in the concrete class. A new object starts at
    // 0, not 1, so it belongs to nobody until the first CefRefPtr takes it.
    virtual int AddRef() = 0;
    virtual int Release() = 0;
    virtual int GetRefCt() = 0;

protected:
    // Protected, so that code outside cannot delete a counted object through this base and must go
    // through Release.
    virtual ~CefBase() = default;
};

// Holds one reference to a counted object.
template <class T>
class CefRefPtr {
public:
    CefRefPtr() = default;
    CefRefPtr(std::nullptr_t) {}
    // Adds a reference of its own. The count lives in the object, so several pointers may be made
    // from the same raw pointer, and a fresh object goes from 0 to 1 here.
    CefRefPtr(T* object) : m_object(object) { retain(); }
    CefRefPtr(const CefRefPtr& other) : m_object(other.m_object) { retain(); }
    // Turns a pointer to a derived class into one to its base. A template is never the copy
    // constructor, so the one above is needed as well.
    template <class U>
    CefRefPtr(const CefRefPtr<U>& other) : m_object(other.get())
    {
        retain();
    }
    // Takes over the other's reference without touching the count; the other is left null and its
    // destructor releases nothing.
    CefRefPtr(CefRefPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    ~CefRefPtr() { release(); }

    // The parameter already holds a reference to the new object, and after the swap its destructor
    // releases the old one. Assigning a pointer to itself goes from 1 to 2 and back, never through
    // 0.
    CefRefPtr& operator=(CefRefPtr other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(const CefRefPtr& other) const { return m_object == other.m_object; }
    bool operator!=(const CefRefPtr& other) const { return m_object != other.m_object; }

private:
    void retain()
    {
        if (m_object != nullptr) {
            m_object->AddRef();
        }
    }
    // Leaves m_object as it is, which is enough for the destructor, its one caller. Any other
    // caller would have to clear it, or the object would be released twice.
    void release()
    {
        if (m_object != nullptr) {
            m_object->Release();
        }
    }

    T* m_object = nullptr;
};

// The count behind IMPLEMENT_REFCOUNTING.
class CefRefCount {
public:
    int AddRef() { return ++m_count; }
    // Decrement and result are one atomic step: when two threads release a count of 2, one gets 1
    // and the other 0, so exactly one of them deletes.
    int Release() { return --m_count; }
    // A snapshot: another thread may change the count before the caller uses it.
    int GetRefCt() const { return m_count; }

private:
    std::atomic<int> m_count{0};
};

// Gives a class derived from CefBase its counting; the last Release deletes it.
#define IMPLEMENT_REFCOUNTING(ClassName)                                                                              \
public:                                                                                                                \
    int AddRef() override { return m_refct.AddRef(); }                                                                 \
    int Release() override                                                                                             \
    {                                                                                                                  \
        int count = m_refct.Release();                                                                                 \
        if (count == 0) {                                                                                              \
            delete this;                                                                                               \
        }                                                                                                              \
        return count;                                                                                                  \
    }                                                                                                                  \
    int GetRefCt() override { return m_refct.GetRefCt(); }                                                             \
                                                                                                                       \
private:                                                                                                               \
    CefRefCount m_refct

// The engine's text: UTF-16, converted from and to UTF-8 on request.
class CefString {
public:
    CefString() = default;
    CefString(const char* utf8);
    CefString(const std::string& utf8);
    // The pointer must not be null, and the text ends at the first zero unit.
    CefString(const char16_t* utf16) : m_text(utf16) {}
    CefString(std::u16string utf16) : m_text(std::move(utf16)) {}

    const char16_t* c_str() const { return m_text.c_str(); }
    // Counts UTF-16 units, so a character outside the basic plane, such as an emoji, counts as 2.
    size_t length() const { return m_text.length(); }
    bool empty() const { return m_text.empty(); }
    const std::u16string& ToString16() const { return m_text; }
    std::string ToString() const;

    bool operator==(const CefString& other) const { return m_text == other.m_text; }
    bool operator!=(const CefString& other) const { return m_text != other.m_text; }

private:
    std::u16string m_text;
};

// A lock that its owner may take again: the engine calls back into code that
// already holds it.
class CefCriticalSection {
public:
    // Every Lock needs its own Unlock on the same thread; after two locks, other threads wait
    // until the second unlock.
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Holds the section for a scope, so that an early return or an exception unlocks it too. Copying
// is ruled out because each copy would unlock once more.
class CefAutoLock {
public:
    explicit CefAutoLock(CefCriticalSection& section) : m_section(section) { m_section.Lock(); }
    ~CefAutoLock() { m_section.Unlock(); }
    CefAutoLock(const CefAutoLock&) = delete;
    CefAutoLock& operator=(const CefAutoLock&) = delete;

private:
    // Only a reference: the section has to outlive the lock.
    CefCriticalSection& m_section;
};
