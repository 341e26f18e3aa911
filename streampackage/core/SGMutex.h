// The packager library's lock and its scoped holder.
#pragma once

#include <memory>
#include <new>

#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace StreamPackage {

// Recursive for its holder; when the mutex could not be made, locking does
// nothing.
class CSGMutex {
public:
    CSGMutex() : m_mutex(new (std::nothrow) Infra::CSimpleMutex) {}
    void Lock()
    {
        if (m_mutex) {
            m_mutex->lock();
        }
    }
    void Unlock()
    {
        if (m_mutex) {
            m_mutex->unlock();
        }
    }

private:
    std::unique_ptr<Infra::CSimpleMutex> m_mutex;
};

class CSGAutoMutexLock {
public:
    explicit CSGAutoMutexLock(CSGMutex& mutex) : m_mutex(mutex)
    {
        m_mutex.Lock();
        m_locked = true;
    }
    ~CSGAutoMutexLock()
    {
        if (m_locked) {
            m_mutex.Unlock();
            m_locked = false;
        }
    }
    CSGAutoMutexLock(const CSGAutoMutexLock&) = delete;
    CSGAutoMutexLock& operator=(const CSGAutoMutexLock&) = delete;

private:
    CSGMutex& m_mutex;
    bool m_locked = false;
};

} // namespace StreamPackage
} // namespace Orvik
