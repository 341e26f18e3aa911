// Small-block allocator for code on the reactor's threads: each pool thread
// keeps its own free lists by size class, so blocks of the common sizes are
// reused without a lock; a shared table under a lock serves other threads.
// Alloc and Free use the calling thread's table only (no lock); the shared
// table is guarded by the shared lock, the thread tables' set-up by the index
// lock.
#pragma once

#include <cstddef>

namespace Orvik {
namespace NetFramework {

struct NetMemTable;

class NetMemPool {
public:
    enum { classCount = 46 };
    // Larger requests always go to the system allocator.
    static const size_t maxPooledSize = 229376;

    // The class of a size of at least 1.
    static int SizeClass(size_t size);

    // Forgets the shared table (pool creation).
    static void Reset();
    // Gives the calling thread its own table; creates the shared one.
    static void InitThread();
    // Frees the calling thread's table and every block it keeps.
    static void ReleaseThread();
    // Frees the shared table (pool teardown).
    static void Shutdown();

    static void* Alloc(size_t size);
    static void Free(void* block);
    static void* AllocShared(size_t size);
    static void FreeShared(void* block);
    // With a given table; lock takes the shared lock around the work.
    static void* AllocFrom(NetMemTable* table, size_t size, bool lock);
    static void FreeTo(NetMemTable* table, void* block, bool lock);

    // Inspection: a block's class (-1 for one straight from the system), and
    // how many free blocks of a class the calling thread keeps.
    static int BlockClass(const void* block);
    static int CachedCount(int classIndex);
};

} // namespace NetFramework
} // namespace Orvik
