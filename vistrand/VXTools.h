// Exported reference counting and locks of the video component.
#pragma once

#include <atomic>
#include <cstdint>

#include "vistrand/Export.h"

namespace VXTools {

// A counter shared by any threads.
class VISTRAND_API AtomicCount {
public:
    AtomicCount();
    ~AtomicCount();
    AtomicCount(const AtomicCount&) = delete;
    AtomicCount& operator=(const AtomicCount&) = delete;

    // Increments; true unless the new value is 0.
    bool ref();
    // Decrements; true when the new value is 0.
    bool deref();

private:
    std::atomic<int32_t>* m_count;
};

// Base of objects shared through CBaseReferablePtr. Counts change atomically
// on any thread; a copy starts a count of its own.
class VISTRAND_API IReferable {
public:
    IReferable();
    IReferable(const IReferable& other);
    // Leaves the count alone.
    IReferable& operator=(const IReferable& other);
    virtual ~IReferable();

    int32_t AddRef();
    // At 0 the object deletes itself.
    int32_t Release();

private:
    std::atomic<int32_t>* m_refCount;
};

// Holds one reference of an IReferable. One thread uses a holder at a time.
class VISTRAND_API CBaseReferablePtr {
public:
    CBaseReferablePtr(IReferable* object = nullptr);
    CBaseReferablePtr(const CBaseReferablePtr& other);
    ~CBaseReferablePtr();
    CBaseReferablePtr& operator=(IReferable* object);
    CBaseReferablePtr& operator=(const CBaseReferablePtr& other);

    bool IsEmpty() const;
    IReferable* operator->();
    const IReferable* operator->() const;

private:
    IReferable* m_object;
};

// A lock its holder may take again. Taken with owner false, it keeps no
// owner, so any thread may unlock it (and the holder cannot take it again).
class VISTRAND_API Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock(bool owner = true);
    // Waits as long as needed; always true.
    bool TryLock(int milliseconds);
    void Unlock();

private:
    struct Internal;
    Internal* m_internal;
};

// Readers share, a writer excludes everyone; waiting writers do not hold
// back new readers. Readers hold the write lock without an owner, so the
// last reader may release it from any thread.
class VISTRAND_API CReadWriteMutex {
public:
    CReadWriteMutex();
    virtual ~CReadWriteMutex();
    CReadWriteMutex(const CReadWriteMutex&) = delete;
    CReadWriteMutex& operator=(const CReadWriteMutex&) = delete;

    virtual void UnRead();
    virtual void Read(bool owner = true);
    virtual void Write(bool owner = true);
    virtual void UnWrite();

private:
    struct Internal;
    Internal* m_internal;
};

// Scoped read or write hold of a CReadWriteMutex. One thread uses it.
class VISTRAND_API CReadWriteMutexLock {
public:
    CReadWriteMutexLock(CReadWriteMutex& mutex, bool write = false, bool lockNow = true, bool owner = true);
    virtual ~CReadWriteMutexLock();
    CReadWriteMutexLock(const CReadWriteMutexLock&) = delete;
    CReadWriteMutexLock& operator=(const CReadWriteMutexLock&) = delete;

    virtual void Lock();
    // true takes it for writing, false for reading; nothing while held.
    virtual void Lock(bool write);
    // Nothing while not held.
    virtual void Unlock();

private:
    CReadWriteMutex& m_mutex;
    bool m_write;
    bool m_held;
};

} // namespace VXTools
