// Recycles the memory of the system policy's packet blocks, private to the
// Memory library. Each thread keeps some freed blocks per size class for its
// own reuse; blocks freed beyond that go to one shared return list per class,
// which an allocating thread with an empty list takes whole. A block made on
// a network thread and released on a player thread thus comes back to its
// maker without the system allocator or any lock.
// Any thread. The shared lists are lock-free: blocks are pushed one by one
// and only ever taken all at once, so a list head cannot be reused under a
// pusher's feet. The per-thread lists belong to their thread alone.
#pragma once

#include <cstddef>

namespace Orvik {
namespace Memory {

class CBlockCache {
public:
    // At least size bytes, 16-byte aligned; null when the system has none.
    static void* allocate(size_t size);
    // Any pointer from allocate, from any thread; null is ignored.
    static void release(void* p);
};

} // namespace Memory
} // namespace Orvik
