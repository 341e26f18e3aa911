// The status callbacks of one client: eight slots, each with its callback,
// whether it is attached and how many deliveries run it now.
#pragma once

#include <cstdint>

#include "base/Component/Client.h"
#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace Component {

// Any thread. The lock guards the slots, the attached count and the
// delivering thread; callbacks run without it, so they may attach and detach.
class CClientStatusList {
public:
    enum { slotCount = 8, errorExists = -2, errorFull = -3, errorEmpty = -4 };

    // The lowest free slot takes the callback: the attached count, or
    // errorEmpty, errorExists (an equal callback is attached) or errorFull.
    int attach(const IClient::StatusProc& proc);
    // Frees the first slot holding an equal callback: the attached count
    // left, -1 when there is none, errorEmpty. With wait, a call of it
    // running on another thread than the delivering one is waited for
    // first, in steps of 10 ms.
    int detach(const IClient::StatusProc& proc, bool wait);
    // Calls every attached callback in slot order with the arguments.
    void deliver(void* data, const ClassID& id, const TComPtr<IClient>& client, IClient::Status status, int reason);

private:
    struct Slot {
        IClient::StatusProc proc;
        bool attached = false;
        uint8_t running = 0;
    };

    Infra::CSimpleMutex m_lock;
    Slot m_slots[slotCount];
    int m_attached = 0;
    // The thread that last started a delivery; -1 before the first.
    int m_deliveringThread = -1;
};

} // namespace Component
} // namespace Orvik
