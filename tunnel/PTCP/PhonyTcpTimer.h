// The process-wide clock of every PhonyTcp stream: one thread that calls
// each attached callback about every 10 ms with the monotonic time.
#pragma once

#include <cstdint>
#include <vector>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"

namespace Orvik {
namespace Tou {

// Low and high 32-bit halves of the monotonic millisecond time.
typedef Infra::TFunction2<void, uint32_t, uint32_t> PhonyTcpClockProc;

// Any thread attaches and detaches; the callbacks run on "Phony Tcp Timer".
// m_timerLock (re-entrant) is held for a whole round and by attach and
// detach, so a detach returns only after a round in progress has ended;
// m_tableLock guards the table and is released around each call.
class CPhonyTcpTimer : public Infra::CThread {
public:
    static CPhonyTcpTimer* instance();

    // False for an empty callback or one already attached. The table grows,
    // so every stream gets its clock.
    bool attach(const PhonyTcpClockProc& callback);
    bool detach(const PhonyTcpClockProc& callback);
    int attachedCount();

    void threadProc() override;

private:
    struct Entry {
        PhonyTcpClockProc proc;
        int state = 0; // 1 attached, 0 free
        uint8_t running = 0;
        uint64_t durationUs = 0;
    };

    CPhonyTcpTimer();
    ~CPhonyTcpTimer() override;

    std::vector<Entry> m_table;
    Infra::CSimpleMutex m_tableLock;
    int m_attached = 0;
    Infra::CSimpleMutex m_timerLock;
};

} // namespace Tou
} // namespace Orvik
