#include "base/Infra3/NestedMutex.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/Infra3/ThreadId.h"

namespace Orvik {
namespace Infra {

struct CNestedMutex::Internal {
    std::mutex mutex;
    int32_t nest = 0;
    std::atomic<int> owner{0};
};

CNestedMutex::CNestedMutex() : m_internal(new Internal) {}
CNestedMutex::~CNestedMutex() = default;

bool CNestedMutex::lock()
{
    int self = Detail::systemThreadId();
    // Only the owner can find its own id here; others see 0 or another id.
    if (m_internal->owner.load(std::memory_order_relaxed) == self) {
        ++m_internal->nest;
        return true;
    }
    m_internal->mutex.lock();
    m_internal->owner.exchange(self);
    m_internal->nest = 1;
    return true;
}

bool CNestedMutex::unlock()
{
    if (--m_internal->nest == 0) {
        m_internal->owner.exchange(0);
        m_internal->mutex.unlock();
    }
    return true;
}

} // namespace Infra
} // namespace Orvik
