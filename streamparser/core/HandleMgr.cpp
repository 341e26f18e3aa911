/*
 * Maps small integer handles to reference-counted parser objects. Create stores an object with one
 * reference, each successful Lookup adds one that the caller must give back through Release, and
 * the Release that takes the count to 0 empties the slot and ends the object. Slots are first
 * tested without their lock and tested again under it, since another thread may fill or empty them
 * in between.
 */
#include "streamparser/core/HandleMgr.h"

#include "streamparser/core/ResultCode.h"

namespace Orvik {
namespace StreamParser {

CHandleMgr& CHandleMgr::Instance()
{
    static CHandleMgr table;
    return table;
}

CHandleMgr::~CHandleMgr()
{
    for (int32_t handle = 1; handle < slotCount; ++handle) {
        Slot& slot = m_slots[handle];
        CSPAutoMutexLock guard(&slot.lock);
        IGetError* object = slot.object.exchange(nullptr);
        Destroy destroy = slot.destroy;
        slot.kind = SP_KIND_FREE;
        slot.useCount = -1;
        slot.destroy = nullptr;
        // The lock is dropped before the object ends, as in Release.
        guard.Unlock();
        end(object, destroy);
    }
}

CHandleMgr::Slot* CHandleMgr::slotOf(int32_t handle)
{
    // Slot 0 is not used, so handle 0 counts as bad.
    return handle >= 1 && handle < slotCount ? &m_slots[handle] : nullptr;
}

void CHandleMgr::end(IGetError* object, Destroy destroy)
{
    if (object == nullptr) {
        return;
    }
    if (destroy != nullptr) {
        destroy(object);
    } else {
        delete object;
    }
}

int32_t CHandleMgr::Create(IGetError* object, int32_t kind, Destroy destroy)
{
    for (int32_t handle = 1; handle < slotCount; ++handle) {
        Slot& slot = m_slots[handle];
        if (slot.object.load() != nullptr) {
            continue;
        }
        CSPAutoMutexLock guard(&slot.lock);
        if (slot.object.load() == nullptr) {
            slot.kind = kind;
            slot.useCount = 1;
            slot.destroy = destroy;
            // Stored last, so a thread that sees the slot as busy without the lock does not get
            // ahead of the other fields.
            slot.object.store(object);
            return handle;
        }
    }
    return -1;
}

IGetError* CHandleMgr::Lookup(int32_t handle, int32_t kind)
{
    Slot* slot = slotOf(handle);
    if (slot == nullptr || slot->object.load() == nullptr) {
        return nullptr;
    }
    CSPAutoMutexLock guard(&slot->lock);
    IGetError* object = slot->object.load();
    if (object == nullptr || slot->kind != kind) {
        return nullptr;
    }
    ++slot->useCount;
    return object;
}

bool CHandleMgr::Release(int32_t handle)
{
    Slot* slot = slotOf(handle);
    if (slot == nullptr || slot->object.load() == nullptr) {
        return false;
    }
    CSPAutoMutexLock guard(&slot->lock);
    if (slot->object.load() == nullptr) {
        return false;
    }
    // A count of 2 after one Lookup drops to 1 and the object stays; the next Release reaches 0
    // and goes on to unlink it.
    if (--slot->useCount >= 1) {
        return true;
    }
    // Unlinked under the lock, deleted after it: the object's destructor may
    // wait for a thread that calls into this slot.
    IGetError* doomed = slot->object.exchange(nullptr);
    // Copied while still locked, because the slot may be taken by a new Create as soon as the lock
    // is free.
    Destroy destroy = slot->destroy;
    slot->kind = SP_KIND_FREE;
    slot->useCount = -1;
    slot->destroy = nullptr;
    guard.Unlock();
    end(doomed, destroy);
    return true;
}

int32_t CHandleMgr::GetLastError(int32_t handle)
{
    Slot* slot = slotOf(handle);
    if (slot == nullptr) {
        return SP_ERR_HANDLE;
    }
    CSPAutoMutexLock guard(&slot->lock);
    IGetError* object = slot->object.load();
    // The held lock stands in for a reference: Release needs it to unlink the object, so the
    // object cannot be deleted during this call.
    return object != nullptr ? object->GetLastError() : SP_ERR_HANDLE;
}

} // namespace StreamParser
} // namespace Orvik
