// The parser's lock, recursive like the critical sections it stands for,
// and its scoped guard.
#pragma once

#include <mutex>

namespace Orvik {
namespace StreamParser {

class CSPMutex {
public:
    CSPMutex() = default;
    virtual ~CSPMutex() = default;
    CSPMutex(const CSPMutex&) = delete;
    CSPMutex& operator=(const CSPMutex&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Locks at construction; unlocks at destruction unless Unlock came first.
class CSPAutoMutexLock {
public:
    explicit CSPAutoMutexLock(CSPMutex* mutex)
        : m_mutex(mutex)
    {
        if (m_mutex != nullptr) {
            m_mutex->Lock();
            m_held = true;
        }
    }
    virtual ~CSPAutoMutexLock() { Unlock(); }
    CSPAutoMutexLock(const CSPAutoMutexLock&) = delete;
    CSPAutoMutexLock& operator=(const CSPAutoMutexLock&) = delete;

    void Unlock()
    {
        if (m_held) {
            m_held = false;
            m_mutex->Unlock();
        }
    }

private:
    CSPMutex* m_mutex;
    bool m_held = false;
};

} // namespace StreamParser
} // namespace Orvik
