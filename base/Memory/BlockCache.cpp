#include "base/Memory/BlockCache.h"

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace Orvik {
namespace Memory {

namespace {

// Size classes are powers of two from 256 bytes to 128 KiB (a large video
// frame); bigger blocks go straight to the system.
const int classCount = 10;
const int smallestClassShift = 8;
const uint32_t uncached = 0xffffffff;

// Bounds on what is kept idle, per class.
const size_t threadBytesPerClass = 256 * 1024;
const size_t sharedBytesPerClass = 2 * 1024 * 1024;

// Sits in front of every block; keeps the caller's bytes 16-byte aligned.
struct BlockHeader {
    BlockHeader* next; // while the block waits in a list
    uint32_t sizeClass;
    uint32_t spare;
};
static_assert(sizeof(BlockHeader) == 16, "the header keeps blocks 16-byte aligned");

size_t classSize(int sizeClass)
{
    return size_t(1) << (sizeClass + smallestClassShift);
}

size_t threadLimit(int sizeClass)
{
    size_t blocks = threadBytesPerClass / classSize(sizeClass);
    return blocks > 4 ? blocks : 4;
}

size_t sharedLimit(int sizeClass)
{
    size_t blocks = sharedBytesPerClass / classSize(sizeClass);
    return blocks > 16 ? blocks : 16;
}

// Smallest class that holds total bytes, or -1.
int classOf(size_t total)
{
    if (total > classSize(classCount - 1)) {
        return -1;
    }
    if (total <= classSize(0)) {
        return 0;
    }
    return 64 - __builtin_clzll(static_cast<unsigned long long>(total - 1)) - smallestClassShift;
}

struct SharedList {
    std::atomic<BlockHeader*> head{nullptr};
    std::atomic<size_t> count{0}; // approximate while pushes and takes overlap
};

// Never destroyed: blocks may be released while the process exits.
SharedList s_shared[classCount];

// Trivially destructible, so that releases during thread or process exit can
// still read it; closed once the thread's lists have been handed back.
struct ThreadLists {
    BlockHeader* head[classCount];
    size_t count[classCount];
    bool exitRegistered;
    bool closed;
};
thread_local ThreadLists t_lists;

// Waiting blocks are poisoned for address-sanitizer builds (header excepted),
// so that a packet used after its release is still caught there.
void poisonBody(BlockHeader* block)
{
    ASAN_POISON_MEMORY_REGION(block + 1, classSize(static_cast<int>(block->sizeClass)) - sizeof(BlockHeader));
}

void unpoisonBody(BlockHeader* block, size_t size)
{
    ASAN_UNPOISON_MEMORY_REGION(block + 1, size);
}

void freeToSystem(BlockHeader* block)
{
    unpoisonBody(block, classSize(static_cast<int>(block->sizeClass)) - sizeof(BlockHeader));
    std::free(block);
}

void pushShared(BlockHeader* block)
{
    SharedList& list = s_shared[block->sizeClass];
    if (list.count.fetch_add(1, std::memory_order_relaxed) >= sharedLimit(static_cast<int>(block->sizeClass))) {
        list.count.fetch_sub(1, std::memory_order_relaxed);
        freeToSystem(block);
        return;
    }
    block->next = list.head.load(std::memory_order_relaxed);
    while (!list.head.compare_exchange_weak(block->next, block, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
}

// Hands a finishing thread's blocks to the shared lists.
struct ThreadExit {
    bool armed = false;
    ~ThreadExit()
    {
        ThreadLists& lists = t_lists;
        lists.closed = true;
        for (int sizeClass = 0; sizeClass < classCount; ++sizeClass) {
            while (BlockHeader* block = lists.head[sizeClass]) {
                lists.head[sizeClass] = block->next;
                pushShared(block);
            }
            lists.count[sizeClass] = 0;
        }
    }
};
thread_local ThreadExit t_exit;

// Called before the thread's lists first hold a block, whether released here
// or taken from a shared list: a thread that only allocates must hand back
// what it took as well.
void armExit(ThreadLists& lists)
{
    if (!lists.exitRegistered) {
        lists.exitRegistered = true;
        t_exit.armed = true; // first use in this thread registers its destructor
    }
}

// Moves the whole shared list of a class to this thread's empty list.
void takeShared(ThreadLists& lists, int sizeClass)
{
    SharedList& list = s_shared[sizeClass];
    if (list.head.load(std::memory_order_relaxed) == nullptr) {
        return;
    }
    BlockHeader* taken = list.head.exchange(nullptr, std::memory_order_acquire);
    size_t count = 0;
    for (BlockHeader* block = taken; block != nullptr; block = block->next) {
        ++count;
    }
    list.count.fetch_sub(count, std::memory_order_relaxed);
    armExit(lists);
    lists.head[sizeClass] = taken;
    lists.count[sizeClass] = count;
}

} // namespace

void* CBlockCache::allocate(size_t size)
{
    if (size > SIZE_MAX - sizeof(BlockHeader)) {
        return nullptr;
    }
    const int sizeClass = classOf(size + sizeof(BlockHeader));
    if (sizeClass < 0) {
        BlockHeader* block = static_cast<BlockHeader*>(std::malloc(size + sizeof(BlockHeader)));
        if (block == nullptr) {
            return nullptr;
        }
        block->sizeClass = uncached;
        return block + 1;
    }
    ThreadLists& lists = t_lists;
    if (lists.head[sizeClass] == nullptr && !lists.closed) {
        takeShared(lists, sizeClass);
    }
    BlockHeader* block = lists.head[sizeClass];
    if (block != nullptr) {
        lists.head[sizeClass] = block->next;
        --lists.count[sizeClass];
        unpoisonBody(block, size);
        return block + 1;
    }
    block = static_cast<BlockHeader*>(std::malloc(classSize(sizeClass)));
    if (block == nullptr) {
        return nullptr;
    }
    block->sizeClass = static_cast<uint32_t>(sizeClass);
    return block + 1;
}

void CBlockCache::release(void* p)
{
    if (p == nullptr) {
        return;
    }
    BlockHeader* block = static_cast<BlockHeader*>(p) - 1;
    if (block->sizeClass == uncached) {
        std::free(block);
        return;
    }
    const int sizeClass = static_cast<int>(block->sizeClass);
    ThreadLists& lists = t_lists;
    if (lists.closed || lists.count[sizeClass] >= threadLimit(sizeClass)) {
        poisonBody(block);
        pushShared(block);
        return;
    }
    armExit(lists);
    poisonBody(block);
    block->next = lists.head[sizeClass];
    lists.head[sizeClass] = block;
    ++lists.count[sizeClass];
}

} // namespace Memory
} // namespace Orvik
