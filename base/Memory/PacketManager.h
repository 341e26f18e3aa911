// Source of the memory behind manager-made packets: the system allocator by
// default, or one preallocated pool run as a buddy system when configured so
// before first use. Any thread may allocate and release; the pool's free lists
// are guarded by the manager's own mutex, the system policy takes no lock.
#pragma once

#include <cstddef>

#include "base/Infra3/Function.h"

namespace Orvik {
namespace Memory {

class PacketManagerInternal;

class CPacketManager {
public:
    enum Policy {
        policySystem = 1,        // memory operators, no pool
        policyPool = 2,          // whole packet blocks from the pool
        policyPooledPayload = 3, // payloads from the pool, records from the system
        policyOperators = 4,     // memory operators, no pool; no packets can be made
    };

    struct MemoryOperator {
        MemoryOperator();
        Infra::TFunction1<void*, size_t> malloc;
        Infra::TFunction1<void, void*> free;
        Infra::TFunction3<void*, void*, const void*, size_t> memcpy;
    };

    struct PoolParameter {
        size_t totalSize = 2097152;
        size_t chunkSize = 1024;
        size_t alignSize = 4;
    };

    // The facade; creating it creates the manager, after which config refuses.
    static CPacketManager* instance();

    // Before first use only. A policy of 0 keeps the current one; null
    // operators or parameters keep the current ones. Invalid parameters or
    // empty operators are broken invariants.
    static void config(int policy, const MemoryOperator* memop, const PoolParameter* param);

    void* malloc(size_t size);
    void free(void* p);
    void* memcpy(void* dst, const void* src, size_t len);

    // Pool total and free bytes; 0 without a pool.
    size_t getBufferSize();
    size_t getFreeSize();
    void dump();

private:
    CPacketManager();
    CPacketManager(const CPacketManager&) = delete;
    CPacketManager& operator=(const CPacketManager&) = delete;

    PacketManagerInternal* m_internal;
};

} // namespace Memory
} // namespace Orvik
