/*
 * Wraps std::recursive_mutex, so only the holding thread may unlock, and lock blocks until it
 * succeeds and then returns true.
 */
#include "base/Infra3/SimpleMutex.h"

#include <mutex>

namespace Orvik {
namespace Infra {

struct CSimpleMutex::Internal {
    std::recursive_mutex mutex;
};

CSimpleMutex::CSimpleMutex() : m_internal(new Internal) {}
// Defined here because unique_ptr needs the complete Internal to delete it.
CSimpleMutex::~CSimpleMutex() = default;

bool CSimpleMutex::lock()
{
    m_internal->mutex.lock();
    return true;
}

bool CSimpleMutex::tryLock()
{
    return m_internal->mutex.try_lock();
}

bool CSimpleMutex::unlock()
{
    m_internal->mutex.unlock();
    return true;
}

} // namespace Infra
} // namespace Orvik
