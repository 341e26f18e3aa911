/*
 * Keeps a count under a mutex: the pend calls take one from it, waiting on a condition variable or
 * giving up while it is not above zero, and post adds one and wakes a single waiter.
 */
#include "base/Infra3/Semaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Orvik {
namespace Infra {

namespace {
const int semaphoreMax = 0x7fffffff;
}

struct CSemaphore::Internal {
    std::mutex mutex;
    std::condition_variable cond;
    int count = 0;
};

CSemaphore::CSemaphore(int initialCount) : m_internal(new Internal)
{
    // A negative start is stored as given: from -1, two posts are needed before a pend succeeds.
    m_internal->count = initialCount;
}

CSemaphore::~CSemaphore() = default;

int CSemaphore::pend()
{
    std::unique_lock<std::mutex> lock(m_internal->mutex);
    m_internal->cond.wait(lock, [this] { return m_internal->count > 0; });
    --m_internal->count;
    return 0;
}

// The count is tested before the time-out, so 0 milliseconds still succeeds when a unit is
// available.
int CSemaphore::pend(unsigned int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_internal->mutex);
    // condition_variable::wait_for measures on the steady clock.
    if (!m_internal->cond.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [this] { return m_internal->count > 0; })) {
        return -1;
    }
    --m_internal->count;
    return 0;
}

int CSemaphore::tryPend()
{
    std::lock_guard<std::mutex> lock(m_internal->mutex);
    if (m_internal->count <= 0) {
        return -1;
    }
    --m_internal->count;
    return 0;
}

int CSemaphore::post()
{
    {
        std::lock_guard<std::mutex> lock(m_internal->mutex);
        if (m_internal->count >= semaphoreMax) {
            return -1;
        }
        ++m_internal->count;
    }
    // Signalled after the mutex is released, so the woken thread does not block on it at once.
    m_internal->cond.notify_one();
    return 0;
}

} // namespace Infra
} // namespace Orvik
