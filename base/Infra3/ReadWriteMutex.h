// Reader/writer lock of the client program's tunnel stack: many readers or
// one writer. Priority 0 lets a writer that has arrived hold back new readers
// while it waits for the current ones to leave; priority 1 also hands the
// lock from writer to waiting writer directly and lets readers in only when
// no writer waits. Neither is re-entrant.
#pragma once

namespace Orvik {
namespace Infra {

// Any thread may call every operation; the internal lock guards the counts.
class CReadWriteMutex {
public:
    enum RWPriority { priorityDefault = 0, priorityWriteFirst = 1 };

    CReadWriteMutex();
    explicit CReadWriteMutex(RWPriority priority);
    ~CReadWriteMutex();
    CReadWriteMutex(const CReadWriteMutex&) = delete;
    CReadWriteMutex& operator=(const CReadWriteMutex&) = delete;

    bool enterReading();
    bool enterWriting();
    // Gives up one hold, a reader's or the writer's; false when nothing is held.
    bool leave();

private:
    struct Internal;
    Internal* m_internal;
};

class CReadLockGuard {
public:
    explicit CReadLockGuard(CReadWriteMutex& mutex) : m_mutex(mutex) { m_mutex.enterReading(); }
    ~CReadLockGuard() { m_mutex.leave(); }
    CReadLockGuard(const CReadLockGuard&) = delete;
    CReadLockGuard& operator=(const CReadLockGuard&) = delete;

private:
    CReadWriteMutex& m_mutex;
};

class CWriteLockGuard {
public:
    explicit CWriteLockGuard(CReadWriteMutex& mutex) : m_mutex(mutex) { m_mutex.enterWriting(); }
    ~CWriteLockGuard() { m_mutex.leave(); }
    CWriteLockGuard(const CWriteLockGuard&) = delete;
    CWriteLockGuard& operator=(const CWriteLockGuard&) = delete;

private:
    CReadWriteMutex& m_mutex;
};

} // namespace Infra
} // namespace Orvik
