/*
 * Checks which block CBlockCache::allocate hands out after releases on the same thread, after
 * releases on another thread, and while many threads allocate and release at once. Reuse is
 * recognised by comparing addresses. The two tests that follow blocks from thread to thread go
 * through runInFreshProcess, since they count on no other free blocks of the class being around.
 * With AddressSanitizer a last test checks that released and unrequested bytes stay off limits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/Memory/BlockCache.h"
#include "base/tests/TestSupport.h"

using Orvik::Memory::CBlockCache;
using Orvik::Test::runInFreshProcess;

TEST(BlockCache, SameThreadReusesTheLastBlockOfItsClass)
{
    void* a = CBlockCache::allocate(1500);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    memset(a, 1, 1500);
    CBlockCache::release(a);
    void* b = CBlockCache::allocate(1700);
    EXPECT_EQ(b, a) << "1500 and 1700 bytes share a class";
    // b still holds the block, so a second request of the class must get a different one.
    void* c = CBlockCache::allocate(1500);
    EXPECT_NE(c, a);
    CBlockCache::release(b);
    // At this point b's block is free and c is still held, so a cache that served small requests
    // from larger classes would hand out a here.
    void* d = CBlockCache::allocate(300);
    EXPECT_NE(d, a) << "a smaller class does not take it";
    memset(d, 2, 300);
    CBlockCache::release(c);
    CBlockCache::release(d);
    CBlockCache::release(nullptr);

    // Beyond the largest class blocks come and go straight through the system.
    for (size_t size : {size_t(131072), size_t(1) << 20}) {
        void* big = CBlockCache::allocate(size);
        ASSERT_NE(big, nullptr);
        memset(big, 3, size);
        CBlockCache::release(big);
    }
    // So close to the top of size_t, adding anything to the size for rounding or bookkeeping would
    // wrap to a small number. The request has to end in null, not in a block that is too short.
    EXPECT_EQ(CBlockCache::allocate(SIZE_MAX - 8), nullptr);
}

TEST(BlockCache, BlocksReleasedOnAnotherThreadComeBack)
{
    runInFreshProcess([] {
        const int count = 300;
        std::vector<void*> made;
        for (int i = 0; i < count; ++i) {
            made.push_back(CBlockCache::allocate(1500));
        }
        // The releasing thread keeps some for itself until it ends, and hands
        // on the rest at once.
        std::thread([&made] {
            for (void* p : made) {
                CBlockCache::release(p);
            }
        }).join();
        // Erasing each address as it comes back proves two things: a block that is not one of the
        // 300 erases nothing, and so does one handed out a second time.
        std::set<void*> original(made.begin(), made.end());
        for (int i = 0; i < count; ++i) {
            made[i] = CBlockCache::allocate(1500);
            EXPECT_EQ(original.erase(made[i]), 1u) << i;
        }
        for (void* p : made) {
            CBlockCache::release(p);
        }
    });
}

// A thread that takes the shared list but releases nothing still hands the
// blocks it did not use back when it ends.
TEST(BlockCache, AThreadThatOnlyAllocatesHandsBackWhatItTook)
{
    runInFreshProcess([] {
        void* made[2] = {CBlockCache::allocate(1500), CBlockCache::allocate(1500)};
        // This thread ends before the next starts, so both blocks are free for others by then,
        // including those it had kept for itself.
        std::thread([&made] {
            CBlockCache::release(made[0]);
            CBlockCache::release(made[1]);
        }).join();
        void* used = nullptr;
        // The second thread takes one block and ends while still holding it. The other one must
        // come back to the main thread, whose next request has to return exactly that block; a
        // block lost with the thread would show as a new address.
        std::thread([&used] { used = CBlockCache::allocate(1500); }).join();
        ASSERT_TRUE(used == made[0] || used == made[1]);
        void* left = CBlockCache::allocate(1500);
        EXPECT_EQ(left, used == made[0] ? made[1] : made[0]);
        CBlockCache::release(used);
        CBlockCache::release(left);
    });
}

// Producers hand tagged blocks of every size to consumers, which check the
// tag before releasing: a block given to two owners at once would show.
TEST(BlockCache, ManyThreadsNeverShareALiveBlock)
{
    struct Item {
        uint32_t* block;
        size_t words;
        uint32_t tag;
    };
    std::mutex mutex;
    std::deque<Item> queue;
    std::atomic<int> producing{4};
    std::atomic<int> corrupt{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (uint32_t i = 0; i < 4000; ++i) {
                // About one block in 16 may have up to 40000 words, 160000 bytes, which is past
                // the largest class, so blocks straight from the system are mixed in. The others
                // have at most 600 words, 2400 bytes.
                size_t words = 1 + random() % (random() % 16 == 0 ? 40000 : 600);
                uint32_t* block = static_cast<uint32_t*>(CBlockCache::allocate(words * 4));
                // The thread number sits above bit 24 and i stays below 4000, so no two blocks
                // carry the same tag: t = 2 and i = 5 give 0x02000005.
                uint32_t tag = (uint32_t(t) << 24) | i;
                for (size_t w = 0; w < words; ++w) {
                    block[w] = tag;
                }
                if (random() % 4 == 0) {
                    CBlockCache::release(block); // some die where they were made
                    continue;
                }
                std::lock_guard<std::mutex> guard(mutex);
                queue.push_back(Item{block, words, tag});
            }
            // Lowered after the thread's last push. A consumer that finds the queue empty and this
            // at 0, both under the lock, can therefore end without leaving a block behind.
            --producing;
        });
        threads.emplace_back([&] {
            for (;;) {
                Item item{};
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    if (queue.empty()) {
                        if (producing == 0) {
                            return;
                        }
                        // Leaves the scope of the guard, so producers can take the lock before the
                        // next try.
                        continue;
                    }
                    item = queue.front();
                    queue.pop_front();
                }
                // Done without the lock: once taken off the queue, the block belongs to this
                // consumer alone until it is released.
                for (size_t w = 0; w < item.words; ++w) {
                    if (item.block[w] != item.tag) {
                        ++corrupt;
                        break;
                    }
                }
                CBlockCache::release(item.block);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(corrupt, 0);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(BlockCacheDeath, UseAfterReleaseIsStillCaught)
{
    // The threadsafe style runs the test anew in a child process for each expected death, which
    // does not depend on the threads earlier tests have started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char* p = static_cast<char*>(CBlockCache::allocate(1500));
    CBlockCache::release(p);
    EXPECT_DEATH(p[100] = 1, "use-after-poison");
    CBlockCache::release(CBlockCache::allocate(900));
    // Byte 600 lies past the 500 requested, so writing it must be caught even where the block
    // itself is large enough.
    char* q = static_cast<char*>(CBlockCache::allocate(500));
    EXPECT_DEATH(q[600] = 1, "use-after-poison") << "a reused block's bytes beyond the request stay poisoned";
    CBlockCache::release(q);
}
#endif
