/*
 * Caches freed memory blocks by size class, in one table per thread and one shared table under a
 * lock. A header in front of the returned pointer holds the block's class, so releasing needs no
 * size and a block may go to another table than the one it came from. allocate takes the block
 * cached longest or asks malloc, and release queues the block until its class is full. A thread
 * calls InitThread first and ReleaseThread at its end; without a table, requests go straight to
 * malloc and free.
 */
#include "net/NetFramework/NetMemPool.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NETMEMPOOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NETMEMPOOL_ASAN 1
#endif
#if defined(NETMEMPOOL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace Orvik {
namespace NetFramework {

namespace {

// The header keeps the memory after it aligned for any type, so that 8-byte
// and atomic data in pooled blocks stay aligned on 64-bit.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    int32_t classIndex; // -1: straight from the system allocator
    uint32_t blockSize;
    BlockHeader* next;  // null while the block is in use
};
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0, "block header breaks alignment");

struct SizeClassEntry {
    uint16_t limit;
    uint16_t count;
    uint32_t blockSize;
    BlockHeader* head;
    BlockHeader* tail;
};

const int systemClass = -1;

// Freed pooled blocks are poisoned, so a use after Free still shows under
// the address sanitizer.
void poison(BlockHeader* header)
{
#if defined(NETMEMPOOL_ASAN)
    // Only the memory after the header is poisoned, since the free list still reads and writes the
    // header's link.
    ASAN_POISON_MEMORY_REGION(header + 1, header->blockSize);
#else
    (void)header;
#endif
}

void unpoison(BlockHeader* header)
{
#if defined(NETMEMPOOL_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(header + 1, header->blockSize);
#else
    (void)header;
#endif
}

} // namespace

// SizeClass computes indexes into this table by arithmetic, so the order and sizes built here must
// stay in step with it: 0 to 15 hold 8 to 128 bytes, 19 to 34 hold 4096 to 65536, and 37 to 44
// hold 114688 to 229376.
struct NetMemTable {
    SizeClassEntry entries[NetMemPool::classCount];

    NetMemTable()
    {
        int index = 0;
        auto add = [&index, this](uint32_t size, uint16_t limit) {
            entries[index++] = SizeClassEntry{limit, 0, size, nullptr, nullptr};
        };
        for (uint32_t size = 8; size <= 128; size += 8) {
            add(size, 2048);
        }
        add(256, 2048);
        add(512, 2048);
        add(1500, 4096);
        add(4096, 2048);
        add(8192, 2048);
        for (uint32_t size = 12288; size <= 65536; size += 4096) {
            add(size, 128);
        }
        add(81920, 128);
        add(98304, 128);
        for (uint32_t size = 114688; size <= 229376; size += 16384) {
            add(size, 64);
        }
        add(0, 0);
    }

    // Frees cached blocks only. Blocks in use stay valid and are cached or freed by whichever
    // table they are released to.
    ~NetMemTable()
    {
        for (SizeClassEntry& entry : entries) {
            while (entry.head != nullptr) {
                BlockHeader* block = entry.head;
                entry.head = block->next;
                unpoison(block);
                std::free(block);
            }
            entry.tail = nullptr;
            entry.count = 0;
        }
    }
};

namespace {

// A plain pointer, so thread exit does not delete the table; ReleaseThread has to run on the
// thread that called InitThread.
thread_local NetMemTable* t_table = nullptr;

std::mutex& indexLock()
{
    static std::mutex lock;
    return lock;
}

std::mutex& sharedLock()
{
    static std::mutex lock;
    return lock;
}

NetMemTable* s_shared = nullptr;

void* systemBlock(size_t size, int classIndex, uint32_t blockSize)
{
    // The header must not wrap the request to a tiny block.
    if (size > SIZE_MAX - sizeof(BlockHeader)) {
        return nullptr;
    }
    BlockHeader* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) {
        return nullptr;
    }
    header->classIndex = classIndex;
    header->blockSize = blockSize;
    header->next = nullptr;
    return header + 1;
}

void* allocate(NetMemTable* table, size_t size)
{
    if (size == 0) {
        // SizeClass subtracts 1, and a size of 0 would wrap around there.
        size = 1;
    }
    if (size > NetMemPool::maxPooledSize || table == nullptr) {
        return systemBlock(size, systemClass, static_cast<uint32_t>(size > UINT32_MAX ? 0 : size));
    }
    int index = NetMemPool::SizeClass(size);
    SizeClassEntry& entry = table->entries[index];
    if (entry.head != nullptr) {
        BlockHeader* block = entry.head;
        unpoison(block);
        entry.head = block->next;
        if (entry.head == nullptr) {
            entry.tail = nullptr;
        }
        block->next = nullptr;
        --entry.count;
        return block + 1;
    }
    // Allocates the full class size, not the request, because the block may later serve any size
    // of its class: 100 bytes fall in class 12 and get 104.
    return systemBlock(entry.blockSize, index, entry.blockSize);
}

void release(NetMemTable* table, void* memory)
{
    if (memory == nullptr) {
        return;
    }
    BlockHeader* block = static_cast<BlockHeader*>(memory) - 1;
    if (block->classIndex == systemClass || table == nullptr) {
        std::free(block);
        return;
    }
    SizeClassEntry& entry = table->entries[block->classIndex];
    // The class of 4096 bytes keeps up to 2048 blocks, 8 MiB; the next one released goes back to
    // the system.
    if (entry.count >= entry.limit) {
        std::free(block);
        return;
    }
    block->next = nullptr;
    if (entry.tail != nullptr) {
        entry.tail->next = block;
    } else {
        entry.head = block;
    }
    entry.tail = block;
    ++entry.count;
    poison(block);
}

} // namespace

// Expects a size from 1 to maxPooledSize and rounds up to the class that holds it: 5000 gives 4999
// / 4096 + 19 = 20, the 8192 class, and 70000 gives 69999 / 16384 + 31 = 35, the 81920 class.
int NetMemPool::SizeClass(size_t size)
{
    if (size <= 128) {
        return static_cast<int>((size - 1) / 8);
    }
    if (size <= 256) {
        return 16;
    }
    if (size <= 512) {
        return 17;
    }
    if (size <= 1500) {
        return 18;
    }
    if (size <= 65536) {
        return static_cast<int>((size - 1) / 4096 + 19);
    }
    return static_cast<int>((size - 1) / 16384 + 31);
}

void NetMemPool::Reset()
{
    // The index lock comes before the shared lock, as in InitThread; taking them in opposite
    // orders could deadlock.
    std::lock_guard<std::mutex> index(indexLock());
    std::lock_guard<std::mutex> shared(sharedLock());
    delete s_shared;
    s_shared = nullptr;
}

void NetMemPool::InitThread()
{
    std::lock_guard<std::mutex> index(indexLock());
    // A repeated call frees the thread's cached blocks and starts with an empty table.
    delete t_table;
    t_table = new NetMemTable;
    std::lock_guard<std::mutex> shared(sharedLock());
    if (s_shared == nullptr) {
        s_shared = new NetMemTable;
    }
}

void NetMemPool::ReleaseThread()
{
    delete t_table;
    t_table = nullptr;
}

void NetMemPool::Shutdown()
{
    Reset();
}

void* NetMemPool::Alloc(size_t size)
{
    return allocate(t_table, size);
}

void NetMemPool::Free(void* block)
{
    release(t_table, block);
}

void* NetMemPool::AllocShared(size_t size)
{
    // Taken before s_shared is read, so Reset cannot delete the table between the read and its
    // use.
    std::lock_guard<std::mutex> shared(sharedLock());
    return allocate(s_shared, size);
}

void NetMemPool::FreeShared(void* block)
{
    std::lock_guard<std::mutex> shared(sharedLock());
    release(s_shared, block);
}

void* NetMemPool::AllocFrom(NetMemTable* table, size_t size, bool lock)
{
    // Without the lock, the caller must be the table's only user during the call.
    if (!lock) {
        return allocate(table, size);
    }
    std::lock_guard<std::mutex> shared(sharedLock());
    return allocate(table, size);
}

void NetMemPool::FreeTo(NetMemTable* table, void* block, bool lock)
{
    if (!lock) {
        release(table, block);
        return;
    }
    std::lock_guard<std::mutex> shared(sharedLock());
    release(table, block);
}

// Reads the header in front of the block, so the pointer must have come from this pool; -1 means a
// block that is never cached.
int NetMemPool::BlockClass(const void* block)
{
    return (static_cast<const BlockHeader*>(block) - 1)->classIndex;
}

int NetMemPool::CachedCount(int classIndex)
{
    if (t_table == nullptr || classIndex < 0 || classIndex >= classCount) {
        return 0;
    }
    return t_table->entries[classIndex].count;
}

} // namespace NetFramework
} // namespace Orvik
