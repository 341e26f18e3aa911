/*
 * Checks how the pool maps request sizes to classes, where its blocks come from and where freed
 * ones go. Alloc and Free work on the calling thread's table, so the tests that use them hold a
 * PooledThread, apart from the one that shows what a thread without a table gets. AllocShared and
 * FreeShared form a separate pair, and a block goes back through the call that matches the one
 * that gave it. BlockClass returns -1 for a block from the system, and CachedCount tells how many
 * freed blocks of a class the calling thread holds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/NetFramework/NetMemPool.h"

using Orvik::NetFramework::NetMemPool;

namespace {

// A thread with its own table for the length of a test.
struct PooledThread {
    // Both calls act on the calling thread, so the object has to be a local of the thread that
    // uses the table.
    PooledThread() { NetMemPool::InitThread(); }
    ~PooledThread() { NetMemPool::ReleaseThread(); }
};

} // namespace

TEST(NetMemPool, SizeClasses)
{
    // Pairs of request size and expected class, taken around the class edges. Up to 128 bytes a
    // class spans 8 bytes, so 9 gives 1 and 128 gives 15. Above 65536 it spans 16384, so 81920 is
    // still 35, 81921 is 36 and 229376 gives 44.
    const size_t sizes[][2] = {{1, 0},      {8, 0},      {9, 1},      {128, 15},   {129, 16},    {256, 16},
                               {257, 17},   {512, 17},   {513, 18},   {1500, 18},  {1501, 19},   {4096, 19},
                               {4097, 20},  {8192, 20},  {8193, 21},  {65536, 34}, {65537, 35},  {81920, 35},
                               {81921, 36}, {98305, 37}, {229376, 44}};
    for (const auto& s : sizes) {
        EXPECT_EQ(NetMemPool::SizeClass(s[0]), static_cast<int>(s[1])) << s[0];
    }
}

// Every block, pooled or not, is aligned for any type: 8-byte and atomic
// members of pooled objects must not straddle.
TEST(NetMemPool, BlocksAreAlignedForAnyType)
{
    PooledThread pooled;
    std::vector<void*> blocks;
    for (size_t size : {1, 7, 12, 24, 100, 1500, 5000, 70000, 300000}) {
        // Three blocks of a size are held at once, so the check covers neighbours and not one
        // block reused.
        for (int i = 0; i < 3; ++i) {
            void* block = NetMemPool::Alloc(size);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
            std::atomic<uint64_t>* counter = new (block) std::atomic<uint64_t>(0);
            counter->fetch_add(1);
            blocks.push_back(block);
        }
    }
    for (void* block : blocks) {
        NetMemPool::Free(block);
    }
    void* again = NetMemPool::AllocShared(40);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(again) % alignof(std::max_align_t), 0u);
    NetMemPool::FreeShared(again);
}

TEST(NetMemPool, LargeBlocksComeFromTheSystem)
{
    PooledThread pooled;
    void* block = NetMemPool::Alloc(229377);
    EXPECT_EQ(NetMemPool::BlockClass(block), -1);
    memset(block, 1, 229377);
    NetMemPool::Free(block);
    void* pooledBlock = NetMemPool::Alloc(229376);
    EXPECT_EQ(NetMemPool::BlockClass(pooledBlock), 44);
    NetMemPool::Free(pooledBlock);
    // Only the pooled block was kept; the system block freed earlier adds nothing to the count.
    EXPECT_EQ(NetMemPool::CachedCount(44), 1);
}

// Sizes too large for any block plus its header fail like malloc instead of
// wrapping to a tiny block.
TEST(NetMemPool, ImpossibleSizesFail)
{
    PooledThread pooled;
    for (size_t size : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 15}) {
        EXPECT_EQ(NetMemPool::Alloc(size), nullptr) << size;
        EXPECT_EQ(NetMemPool::AllocShared(size), nullptr) << size;
    }
}

TEST(NetMemPool, FreedBlocksAreReusedUpToTheLimit)
{
    PooledThread pooled;
    const int cls = NetMemPool::SizeClass(64);
    std::vector<void*> blocks;
    // One block more than a class keeps, so the last Free finds the class full and the count stops
    // at 2048.
    for (int i = 0; i < 2049; ++i) {
        blocks.push_back(NetMemPool::Alloc(64));
    }
    for (void* block : blocks) {
        NetMemPool::Free(block);
    }
    EXPECT_EQ(NetMemPool::CachedCount(cls), 2048);
    // Freed blocks come back in the order they were freed.
    EXPECT_EQ(NetMemPool::Alloc(60), blocks[0]);
    // 60 bytes shares class 7 with 64, so the request was served from the same cached blocks and
    // took one away.
    EXPECT_EQ(NetMemPool::CachedCount(cls), 2047);
    NetMemPool::Free(blocks[0]);
}

TEST(NetMemPool, BlockFreedOnAnotherThreadServesThatThread)
{
    void* block = nullptr;
    std::thread a([&] {
        PooledThread pooled;
        block = NetMemPool::Alloc(1000);
    });
    a.join();
    std::thread b([&] {
        PooledThread pooled;
        NetMemPool::Free(block);
        EXPECT_EQ(NetMemPool::CachedCount(18), 1);
        // 1400 and 1000 both fall in class 18 (513 to 1500), so the cached block fits.
        EXPECT_EQ(NetMemPool::Alloc(1400), block);
        NetMemPool::Free(block);
    });
    b.join();
}

TEST(NetMemPool, ThreadWithoutTableUsesTheSystem)
{
    std::thread t([] {
        void* block = NetMemPool::Alloc(64);
        EXPECT_EQ(NetMemPool::BlockClass(block), -1);
        NetMemPool::Free(block);
        EXPECT_EQ(NetMemPool::CachedCount(7), 0);
    });
    t.join();
}

// Threads without a table of their own share one under a lock: a block is
// never handed to two threads at once, keeps what its holder wrote, comes
// from the shared table's classes and goes back to it for reuse.
TEST(NetMemPool, SharedTableServesManyThreads)
{
    {
        PooledThread pooled; // makes the shared table
    }
    std::mutex liveLock;
    std::set<void*> live;
    std::set<void*> everGiven;
    std::atomic<int> twice{0};
    std::atomic<int> damaged{0};
    std::atomic<int> unpooled{0};
    auto take = [&](size_t size, uint8_t mark) {
        void* block = NetMemPool::AllocShared(size);
        if (NetMemPool::BlockClass(block) != NetMemPool::SizeClass(size)) {
            ++unpooled;
        }
        {
            std::lock_guard<std::mutex> guard(liveLock);
            if (!live.insert(block).second) {
                ++twice;
            }
            everGiven.insert(block);
        }
        memset(block, mark, size);
        return block;
    };
    auto give = [&](void* block, size_t size, uint8_t mark) {
        const uint8_t* bytes = static_cast<const uint8_t*>(block);
        for (size_t i = 0; i < size; ++i) {
            if (bytes[i] != mark) {
                ++damaged;
                break;
            }
        }
        {
            // The block must leave the live set before it is freed. In the other order another
            // thread could be given it and insert it first, which would count as a false double
            // hand-out.
            std::lock_guard<std::mutex> guard(liveLock);
            live.erase(block);
        }
        NetMemPool::FreeShared(block);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &take, &give] {
            struct Held {
                void* block;
                size_t size;
                uint8_t mark;
            };
            std::vector<Held> held;
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 8 to 507, so the threads keep meeting in the same classes.
                size_t size = static_cast<size_t>(8 + (i * 7 + t) % 500);
                uint8_t mark = static_cast<uint8_t>(t * 31 + i);
                held.push_back({take(size, mark), size, mark});
                // Returning the oldest block on every third pass mixes frees with allocations
                // while the held list still grows to 1333 blocks.
                if (i % 3 == 0) {
                    give(held.front().block, held.front().size, held.front().mark);
                    held.erase(held.begin());
                }
            }
            for (const Held& h : held) {
                give(h.block, h.size, h.mark);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(twice.load(), 0) << "a block was handed out twice";
    EXPECT_EQ(damaged.load(), 0) << "a block changed under its holder";
    EXPECT_EQ(unpooled.load(), 0) << "blocks came from the system, not the shared table";
    // Addresses are never removed from everGiven, so a block reused from the loop must be found
    // there.
    void* again = NetMemPool::AllocShared(100);
    EXPECT_EQ(everGiven.count(again), 1u) << "a freed block is reused";
    NetMemPool::FreeShared(again);
    NetMemPool::Shutdown();
}
