/*
 * Holds one client's status callbacks in fixed slots and calls them with the lock released.
 * deliver counts a slot as running around each call, and detach can use that count to wait until
 * the callback has returned.
 */
#include "base/Component/ClientStatusList.h"

#include "base/Infra3/Thread.h"
#include "base/Infra3/ThreadId.h"

namespace Orvik {
namespace Component {

int CClientStatusList::attach(const IClient::StatusProc& proc)
{
    if (proc.empty()) {
        return errorEmpty;
    }
    Infra::CGuard guard(m_lock);
    // The whole table is searched for an equal callback before a slot is chosen, as a free slot
    // may come before the one holding it.
    for (const Slot& slot : m_slots) {
        if (slot.attached && slot.proc == proc) {
            return errorExists;
        }
    }
    for (Slot& slot : m_slots) {
        if (!slot.attached) {
            slot.proc = proc;
            slot.attached = true;
            return ++m_attached;
        }
    }
    return errorFull;
}

int CClientStatusList::detach(const IClient::StatusProc& proc, bool wait)
{
    if (proc.empty()) {
        return errorEmpty;
    }
    const int self = Infra::Detail::systemThreadId();
    Infra::CGuard guard(m_lock);
    for (int i = 0; i < slotCount; ++i) {
        Slot& slot = m_slots[i];
        if (!slot.attached || !(slot.proc == proc)) {
            continue;
        }
        // Without the thread test, a callback that detaches itself with wait would wait for its
        // own return.
        if (wait && slot.running != 0 && self != m_deliveringThread) {
            m_lock.unlock();
            Infra::CThread::sleepMs(10);
            m_lock.lock();
            // The slot may have changed meanwhile: look at it again.
            --i;
            continue;
        }
        slot.attached = false;
        slot.proc = IClient::StatusProc();
        return --m_attached;
    }
    return -1;
}

void CClientStatusList::deliver(void* data, const ClassID& id, const TComPtr<IClient>& client,
                                IClient::Status status, int reason)
{
    Infra::CGuard guard(m_lock);
    m_deliveringThread = Infra::Detail::systemThreadId();
    for (Slot& slot : m_slots) {
        if (!slot.attached) {
            continue;
        }
        // Copied because the slot can be cleared or reused while the lock is released for the
        // call.
        IClient::StatusProc proc = slot.proc;
        ++slot.running;
        m_lock.unlock();
        proc(data, id, client, status, reason);
        m_lock.lock();
        --slot.running;
    }
}

} // namespace Component
} // namespace Orvik
