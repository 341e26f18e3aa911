// Counting semaphore; timed waits run on the monotonic clock.
// Results: 0 success, -1 failure or time-out.
#pragma once

#include <memory>

namespace Orvik {
namespace Infra {

class CSemaphore {
public:
    explicit CSemaphore(int initialCount = 0);
    ~CSemaphore();
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    int pend();
    int pend(unsigned int milliseconds);
    int tryPend();
    // Fails when the count would pass 0x7fffffff.
    int post();

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace Infra
} // namespace Orvik
