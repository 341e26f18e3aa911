// Mutex that its holder may enter again (every lock needs its own unlock),
// and the scoped lock over it.
#pragma once

#include <memory>

namespace Orvik {
namespace Infra {

class CSimpleMutex {
public:
    CSimpleMutex();
    ~CSimpleMutex();
    CSimpleMutex(const CSimpleMutex&) = delete;
    CSimpleMutex& operator=(const CSimpleMutex&) = delete;

    bool lock();
    bool tryLock();
    bool unlock();

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

class CGuard {
public:
    explicit CGuard(CSimpleMutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~CGuard() { m_mutex.unlock(); }
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;

private:
    CSimpleMutex& m_mutex;
};

} // namespace Infra
} // namespace Orvik
