// The process-wide table of parser objects behind the handles. Any thread
// calls it; each slot's lock guards its kind and use count and every change
// of its object, and is held only for the look-up or release itself, never
// while the object works or is deleted (a deleted file analyzer joins a
// thread that may itself call into the table).
#pragma once

#include <atomic>
#include <cstdint>

#include "streamparser/core/SPMutex.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

enum SP_HANDLE_KIND : int32_t {
    SP_KIND_FREE = -1,
    SP_KIND_STREAM = 1,
    SP_KIND_FILE = 2,
};

class CHandleMgr {
public:
    enum { slotCount = 1024 };

    static CHandleMgr& Instance();
    ~CHandleMgr();
    CHandleMgr(const CHandleMgr&) = delete;
    CHandleMgr& operator=(const CHandleMgr&) = delete;

    // Ends an object whose last reference went; null deletes it.
    typedef void (*Destroy)(IGetError* object);

    // The first free slot (1 to 1023) now holding the object with one
    // reference; -1 when the table is full (the object stays the caller's).
    int32_t Create(IGetError* object, int32_t kind, Destroy destroy = nullptr);
    // The object with one more reference; null for a bad or free handle or
    // one of the other kind.
    IGetError* Lookup(int32_t handle, int32_t kind);
    // Drops one reference, deleting the object with the last; false for a
    // bad or free handle.
    bool Release(int32_t handle);
    // The object's last error without a reference; 1 for a bad or free
    // handle.
    int32_t GetLastError(int32_t handle);

private:
    CHandleMgr() = default;

    struct Slot {
        CSPMutex lock;
        // Also read without the lock, to skip busy or free slots quickly.
        std::atomic<IGetError*> object { nullptr };
        int32_t kind = SP_KIND_FREE;
        int32_t useCount = -1;
        Destroy destroy = nullptr;
    };

    static void end(IGetError* object, Destroy destroy);

    Slot* slotOf(int32_t handle);

    Slot m_slots[slotCount];
};

} // namespace StreamParser
} // namespace Orvik
