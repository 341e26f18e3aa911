// Mutex that counts its owner's nested locking itself: a nested lock by the
// owner never touches the underlying mutex.
#pragma once

#include <memory>

namespace Orvik {
namespace Infra {

class CNestedMutex {
public:
    CNestedMutex();
    ~CNestedMutex();
    CNestedMutex(const CNestedMutex&) = delete;
    CNestedMutex& operator=(const CNestedMutex&) = delete;

    bool lock();
    // Only the owner may unlock, as often as it locked.
    bool unlock();

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace Infra
} // namespace Orvik
