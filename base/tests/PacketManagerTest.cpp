/*
 * Checks the packet memory manager, first its internal class and then the public facade. With a
 * pool, memory is cut into blocks of 2^order chunks that are split on allocation and merged with
 * their neighbours on release; without one, requests go straight to the memory operators. The
 * tests see the free lists and the pool's base address by capturing and parsing what the manager
 * prints, so they depend on that wording. The facade is a single instance per process, which is
 * why tests that need their own configuration run in a fresh process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Memory/Packet.h"
#include "base/Memory/PacketManager.h"
#include "base/Memory/PacketManagerInternal.h"
#include "base/tests/TestSupport.h"

using Orvik::Memory::CPacket;
using Orvik::Memory::CPacketManager;
using Orvik::Memory::PacketManagerInternal;
using Orvik::Test::CPrintCapture;
using Orvik::Test::runInFreshProcess;

namespace {

typedef std::map<int, std::vector<int>> FreeLists; // order -> first chunk of each free block

CPacketManager::PoolParameter poolParameter(size_t total, size_t chunk = 1024, size_t align = 4)
{
    CPacketManager::PoolParameter param;
    param.totalSize = total;
    param.chunkSize = chunk;
    param.alignSize = align;
    return param;
}

// The free lists as the manager's dump prints them.
FreeLists freeLists(PacketManagerInternal& manager)
{
    // The capture has to be active before the dump, since the lists are read back from the printed
    // text.
    CPrintCapture capture;
    manager.dump();
    FreeLists lists;
    std::string text = capture.text();
    // One entry is printed per free block, holding its order and first chunk; the id between them
    // is skipped. Searching on from pos + 1 steps past the entry just read.
    for (size_t pos = text.find("bufflist("); pos != std::string::npos; pos = text.find("bufflist(", pos + 1)) {
        int order = -1;
        int index = -1;
        EXPECT_EQ(sscanf(text.c_str() + pos, "bufflist(%d)id: %*d, realIdx(%d)", &order, &index), 2);
        lists[order].push_back(index);
    }
    // Sorting makes two states comparable whatever order the blocks are linked in.
    for (auto& entry : lists) {
        std::sort(entry.second.begin(), entry.second.end());
    }
    return lists;
}

// Pool base as printed when the pool is made.
char* poolBase(const std::string& creationText)
{
    void* base = nullptr;
    size_t pos = creationText.find("AddrRange(");
    EXPECT_NE(pos, std::string::npos);
    EXPECT_EQ(sscanf(creationText.c_str() + pos, "AddrRange(%p-", &base), 1);
    return static_cast<char*>(base);
}

// A manager together with its base address. The base is parsed from the text printed during
// construction, so the manager is made while the output is captured.
struct Pool {
    explicit Pool(const CPacketManager::PoolParameter& param, int policy = CPacketManager::policyPool)
    {
        CPrintCapture capture;
        manager.reset(new PacketManagerInternal(policy, CPacketManager::MemoryOperator(), param));
        creationText = capture.text();
        base = poolBase(creationText);
    }
    std::unique_ptr<PacketManagerInternal> manager;
    std::string creationText;
    char* base = nullptr;
};

} // namespace

TEST(PacketManagerPool, DefaultPoolSplitsFromTheTopAndMergesBack)
{
    Pool pool{CPacketManager::PoolParameter()};
    EXPECT_NE(pool.creationText.find("malloc total(2097152) pagesize(1024)blockCount (2048)"), std::string::npos)
        << pool.creationText;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.base) % 1024, 0u);
    // 2097152 bytes are 2048 chunks of 1024, and 2048 is 2^11, so a fresh pool is one free block
    // of order 11 at chunk 0.
    EXPECT_EQ(freeLists(*pool.manager), (FreeLists{{11, {0}}}));
    EXPECT_EQ(pool.manager->freeSize(), 2097152u);
    EXPECT_EQ(pool.manager->bufferSize(), 2097152u);

    size_t realSize = 0;
    char* p = static_cast<char*>(pool.manager->allocate(1, &realSize));
    EXPECT_EQ(p, pool.base + 2047 * 1024);
    EXPECT_EQ(realSize, 1024u);
    FreeLists expected;
    // Taking one chunk halves the block eleven times. The upper half is split further each time
    // and the lower half stays free, so order 10 starts at chunk 0, order 9 at 1024 and order 0 at
    // 2046, which leaves chunk 2047 for the caller.
    for (int order = 0; order <= 10; ++order) {
        expected[order] = {2048 - (2 << order)};
    }
    EXPECT_EQ(freeLists(*pool.manager), expected);
    EXPECT_EQ(pool.manager->freeSize(), 2097152u - 1024);

    // The chunk merges with its free partner at each order in turn, back to the single block.
    pool.manager->release(p);
    EXPECT_EQ(freeLists(*pool.manager), (FreeLists{{11, {0}}}));
    EXPECT_EQ(pool.manager->freeSize(), 2097152u);
}

TEST(PacketManagerPool, RequestsTakeTheSmallestOrderThatHoldsThem)
{
    const size_t total = 2097152;
    // A request is rounded up to whole chunks and then to a power of two of them: 2049 bytes need
    // 3 chunks and get 4, and 100000 bytes need 98 and get 128, which is 131072 bytes. A request
    // of 0 still takes one chunk, and one byte more than the pool is refused.
    struct Case {
        size_t request;
        size_t realSize; // 0: refused
    } cases[] = {
        {0, 1024},         {1, 1024},         {512, 1024},     {1024, 1024},      {1025, 2048},
        {2048, 2048},      {2049, 4096},      {100000, 131072}, {total, total}, {total + 1, 0},
    };
    for (const Case& c : cases) {
        Pool pool{poolParameter(total)};
        CPrintCapture capture;
        size_t realSize = 0;
        void* p = pool.manager->allocate(c.request, &realSize);
        if (c.realSize == 0) {
            EXPECT_EQ(p, nullptr) << c.request;
            EXPECT_TRUE(capture.contains("CPacket No Free Space\n"));
            continue;
        }
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(realSize, c.realSize) << c.request;
        EXPECT_EQ(pool.manager->freeSize(), total - c.realSize);
        // A block of 2^k chunks starts on a multiple of its own size.
        EXPECT_EQ(static_cast<size_t>(static_cast<char*>(p) - pool.base) % c.realSize, 0u) << c.request;
        pool.manager->release(p);
        EXPECT_EQ(pool.manager->freeSize(), total);
    }
}

TEST(PacketManagerPool, InitialListsCoverAnyBlockCount)
{
    // The chunk count is split into powers of two, largest first: 7 chunks give blocks of 4, 2 and
    // 1 at chunks 0, 4 and 6, and 20 chunks give 16 and 4 at chunks 0 and 16.
    struct Case {
        size_t total;
        size_t chunk;
        FreeLists lists;
    } cases[] = {
        {1024, 1024, {{0, {0}}}},
        {3 * 1024, 1024, {{1, {0}}, {0, {2}}}},
        {7 * 1024, 1024, {{2, {0}}, {1, {4}}, {0, {6}}}},
        {20 * 4096, 4096, {{4, {0}}, {2, {16}}}},
        {2 * 8 * 1024, 8 * 1024, {{1, {0}}}},
    };
    for (const Case& c : cases) {
        Pool pool{poolParameter(c.total, c.chunk)};
        EXPECT_EQ(freeLists(*pool.manager), c.lists) << c.total << "/" << c.chunk;
        EXPECT_EQ(pool.manager->freeSize(), c.total);
    }
}

// Random allocations until the pool runs dry, then releases in random order:
// blocks never overlap, stay inside the pool, and the lists come back whole.
TEST(PacketManagerPool, RandomUseNeverOverlapsAndMergesBackWhole)
{
    // The second pool has 13 chunks, which start as blocks of 8, 4 and 1, so merging must also
    // stop at the right places when the pool is no single block.
    for (size_t total : {size_t(2097152), size_t(13 * 1024)}) {
        Pool pool{poolParameter(total)};
        const FreeLists initial = freeLists(*pool.manager);
        std::mt19937 random(42);
        for (int round = 0; round < 4; ++round) {
            std::map<char*, size_t> blocks;
            size_t used = 0;
            int refusals = 0;
            CPrintCapture capture;
            // Refusals are counted over the whole round, not in a row, so allocation goes on for a
            // while in a nearly full pool.
            while (refusals < 20) {
                // About one request in four may be as large as 70000 bytes and the rest stay
                // within 3000, which mixes high and low orders.
                size_t request = 1 + random() % (random() % 4 == 0 ? 70000 : 3000);
                size_t realSize = 0;
                char* p = static_cast<char*>(pool.manager->allocate(request, &realSize));
                if (p == nullptr) {
                    ++refusals;
                    continue;
                }
                ASSERT_GE(realSize, request);
                ASSERT_GE(p, pool.base);
                ASSERT_LE(p + realSize, pool.base + total);
                // The map is ordered by address, so checking the two neighbours is enough: the
                // next block must not start before this one ends, and the previous one must end at
                // or before p. A block handed out twice is found as next and fails too.
                auto next = blocks.lower_bound(p);
                ASSERT_TRUE(next == blocks.end() || p + realSize <= next->first);
                ASSERT_TRUE(next == blocks.begin() || std::prev(next)->first + std::prev(next)->second <= p);
                blocks[p] = realSize;
                used += realSize;
                ASSERT_EQ(pool.manager->freeSize(), total - used);
                // Free one now and then, so splits and merges interleave.
                if (random() % 3 == 0) {
                    // The map holds at least the block just added, so the modulus is not zero.
                    // That block may itself be the victim.
                    auto victim = blocks.begin();
                    std::advance(victim, random() % blocks.size());
                    pool.manager->release(victim->first);
                    used -= victim->second;
                    blocks.erase(victim);
                }
            }
            EXPECT_TRUE(capture.contains("CPacket No Free Space\n"));
            std::vector<char*> order;
            for (auto& block : blocks) {
                order.push_back(block.first);
            }
            std::shuffle(order.begin(), order.end(), random);
            for (char* p : order) {
                pool.manager->release(p);
            }
            // The pool is reused for the next round, so a merge missed here would also show up as
            // lost space later on.
            EXPECT_EQ(freeLists(*pool.manager), initial) << "round " << round;
            EXPECT_EQ(pool.manager->freeSize(), total);
        }
    }
}

TEST(PacketManagerPool, ConcurrentUseKeepsTheListsWhole)
{
    Pool pool{poolParameter(1024 * 1024)};
    // Swallows the messages printed when a request is refused.
    CPrintCapture quiet;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            std::mt19937 random(t);
            std::vector<void*> mine;
            for (int i = 0; i < 20000; ++i) {
                size_t realSize = 0;
                // A thread holds at most 16 blocks. Otherwise it gives back its newest one, so
                // allocations and releases from all threads interleave.
                if (mine.size() < 16 && random() % 2 == 0) {
                    void* p = pool.manager->allocate(1 + random() % 9000, &realSize);
                    if (p != nullptr) {
                        // Fills the real size rather than the request, because the rounded-up rest
                        // belongs to the caller as well.
                        memset(p, t, realSize);
                        mine.push_back(p);
                    }
                } else if (!mine.empty()) {
                    pool.manager->release(mine.back());
                    mine.pop_back();
                }
            }
            for (void* p : mine) {
                pool.manager->release(p);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 1024 chunks are 2^10, so once all threads have released their blocks one block of order 10
    // must remain.
    EXPECT_EQ(freeLists(*pool.manager), (FreeLists{{10, {0}}}));
}

TEST(PacketManagerPool, CopyUsesTheOperatorOnlyInsideThePool)
{
    // Static because the lambda is turned into a plain function pointer and therefore cannot
    // capture a local.
    static std::atomic<int> copies{0};
    CPacketManager::MemoryOperator memop;
    memop.memcpy = +[](void* dst, const void* src, size_t len) -> void* {
        ++copies;
        return memcpy(dst, src, len);
    };
    CPrintCapture quiet;
    PacketManagerInternal manager(CPacketManager::policyPool, memop, poolParameter(8 * 1024));
    size_t realSize = 0;
    char* a = static_cast<char*>(manager.allocate(10, &realSize));
    char* b = static_cast<char*>(manager.allocate(10, &realSize));
    char outside[16] = "outside";
    // The source lies outside the pool, so the bytes must arrive without the custom operator being
    // called.
    manager.copy(b, outside, 8);
    EXPECT_EQ(copies, 0);
    EXPECT_STREQ(b, "outside");
    // Both ends are pool blocks now, so this copy goes through the operator.
    manager.copy(a, b, 8);
    EXPECT_EQ(copies, 1);
    EXPECT_STREQ(a, "outside");
    manager.release(a);
    manager.release(b);
}

TEST(PacketManagerPool, StorageComesFromAndGoesBackToTheOperators)
{
    static std::vector<size_t> requests;
    static std::vector<void*> given;
    static std::vector<void*> freed;
    requests.clear();
    given.clear();
    freed.clear();
    CPacketManager::MemoryOperator memop;
    memop.malloc = +[](size_t size) -> void* {
        requests.push_back(size);
        given.push_back(malloc(size));
        return given.back();
    };
    memop.free = +[](void* p) {
        freed.push_back(p);
        free(p);
    };
    // With a pool, one chunk more than its size is asked for: 5 * 2048 bytes for 4 * 2048 usable
    // ones. The sizes reported by the manager count only the usable part.
    struct Case {
        int policy;
        size_t storage; // 0: no pool
    } cases[] = {
        {CPacketManager::policySystem, 0},
        {CPacketManager::policyPool, 5 * 2048},
        {CPacketManager::policyPooledPayload, 5 * 2048},
        {CPacketManager::policyOperators, 0},
    };
    for (const Case& c : cases) {
        requests.clear();
        {
            // The manager lives only in this inner scope, so that its destructor has run before
            // the freed list is checked below.
            CPrintCapture quiet;
            PacketManagerInternal manager(c.policy, memop, poolParameter(4 * 2048, 2048));
            EXPECT_EQ(manager.bufferSize(), c.storage != 0 ? 4 * 2048u : 0u) << c.policy;
            EXPECT_EQ(manager.freeSize(), c.storage != 0 ? 4 * 2048u : 0u) << c.policy;
            if (c.storage != 0) {
                EXPECT_EQ(requests, std::vector<size_t>{c.storage}) << c.policy;
            } else {
                // Without a pool every allocation goes straight to the operator.
                size_t realSize = 0;
                void* p = manager.allocate(333, &realSize);
                EXPECT_EQ(realSize, 333u);
                EXPECT_EQ(requests, std::vector<size_t>{333});
                manager.release(p);
                EXPECT_EQ(freed.back(), p);
            }
        }
        if (c.storage != 0) {
            EXPECT_EQ(freed.back(), given.front()) << "storage given back when the manager goes";
        }
        // Emptied after each policy, so the front entry is that policy's own storage.
        given.clear();
    }
}

TEST(PacketManagerPool, AlignmentIsTheLargestPowerOfTwoNotAbove)
{
    // 6 lies between 4 and 8 and gives 4; 1000 falls short of 1024 and gives 512.
    struct Case {
        size_t alignSize;
        size_t alignment;
    } cases[] = {{4, 4}, {6, 4}, {8, 8}, {16, 16}, {1000, 512}};
    for (const Case& c : cases) {
        PacketManagerInternal manager(CPacketManager::policyOperators, CPacketManager::MemoryOperator(),
                                      poolParameter(4096, 1024, c.alignSize));
        EXPECT_EQ(manager.alignment(), c.alignment) << c.alignSize;
    }
}

TEST(PacketManagerPool, DumpByPolicy)
{
    // The pooled payload policy has a pool but prints the same line as the system policy, and the
    // operators policy prints nothing.
    struct Case {
        int policy;
        const char* text; // null: nothing printed
    } cases[] = {
        {CPacketManager::policySystem, "CPacketManager dump: SYS Policy\n"},
        {CPacketManager::policyPool, "CPacketManager: dump FreeList\n"},
        {CPacketManager::policyPooledPayload, "CPacketManager dump: SYS Policy\n"},
        {CPacketManager::policyOperators, nullptr},
    };
    for (const Case& c : cases) {
        CPrintCapture capture;
        PacketManagerInternal manager(c.policy, CPacketManager::MemoryOperator(), poolParameter(4096));
        // Drops what the constructor printed, so that only the dump's own text is compared.
        capture.clear();
        manager.dump();
        if (c.text == nullptr) {
            EXPECT_EQ(capture.text(), "") << c.policy;
        } else {
            EXPECT_TRUE(capture.contains(c.text)) << c.policy << ": " << capture.text();
        }
    }
}

TEST(PacketManagerPoolDeath, ForeignOrRepeatedReleaseIsABrokenInvariant)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Pool pool{poolParameter(8 * 1024)};
    size_t realSize = 0;
    char* p = static_cast<char*>(pool.manager->allocate(1, &realSize));
    // One byte below the base has to give a negative chunk id. A division rounding toward zero
    // would make it 0 and let the pointer through.
    EXPECT_DEATH(pool.manager->release(pool.base - 1), "id >= 0");
    // The first byte after the 8 chunks gives id 8, one past the last valid id.
    EXPECT_DEATH(pool.manager->release(pool.base + 8 * 1024), "id < m_blockCount");
    // The death checks ran in child processes, so here the block is still allocated and this
    // release is valid; the next one finds a chunk already marked free.
    pool.manager->release(p);
    EXPECT_DEATH(pool.manager->release(p), "tag < 0");
}

TEST(PacketManagerFacade, SystemPolicyByDefault)
{
    CPacketManager* manager = CPacketManager::instance();
    EXPECT_EQ(manager, CPacketManager::instance());
    EXPECT_EQ(manager->getBufferSize(), 0u);
    EXPECT_EQ(manager->getFreeSize(), 0u);
    CPrintCapture capture;
    manager->dump();
    EXPECT_TRUE(capture.contains("CPacketManager dump: SYS Policy\n"));

    char* p = static_cast<char*>(manager->malloc(100));
    ASSERT_NE(p, nullptr);
    // The length of 11 takes in the terminator, which the string comparison needs.
    manager->memcpy(p, "0123456789", 11);
    EXPECT_STREQ(p, "0123456789");
    manager->free(p);
}

TEST(PacketManagerFacade, ConfigAfterFirstUseChangesNothing)
{
    // Makes sure the instance exists, whichever tests ran before, so the configuration below comes
    // too late.
    CPacketManager::instance();
    CPrintCapture capture;
    CPacketManager::PoolParameter param = poolParameter(8 * 1024);
    CPacketManager::config(CPacketManager::policyPool, nullptr, &param);
    EXPECT_TRUE(capture.contains("PacketManagerInternal::config() failured: Packet Manager has been configured!\n"))
        << capture.text();
    EXPECT_EQ(CPacketManager::instance()->getBufferSize(), 0u);
}

TEST(PacketManagerFacade, ConfigBeforeFirstUse)
{
    // Configuration counts only before the instance is made, and other tests in this process make
    // it.
    runInFreshProcess([] {
        CPacketManager::PoolParameter param = poolParameter(16 * 1024);
        CPacketManager::config(CPacketManager::policyPool, nullptr, &param);
        // Policy 0 keeps the pool policy, null parameters keep the pool's size.
        CPacketManager::config(0, nullptr, nullptr);
        CPacketManager* manager = CPacketManager::instance();
        EXPECT_EQ(manager->getBufferSize(), 16 * 1024u);
        void* p = manager->malloc(3000);
        // 3000 bytes need 3 chunks and get 4, which leaves 12 of the 16 KiB.
        EXPECT_EQ(manager->getFreeSize(), 12 * 1024u);
        manager->free(p);
        EXPECT_EQ(manager->getFreeSize(), 16 * 1024u);
    });
}

TEST(PacketManagerFacade, PacketReleasedLateInExitIsSafe)
{
    for (int policy : {CPacketManager::policySystem, CPacketManager::policyPool,
                       CPacketManager::policyPooledPayload}) {
        SCOPED_TRACE(policy);
        // The event under test comes after the last statement: the static packet gives its memory
        // back while the child process exits.
        runInFreshProcess([policy] {
            CPacketManager::PoolParameter param = poolParameter(16 * 1024);
            CPacketManager::config(policy, nullptr, &param);
            // Made before the manager, so its packet is released after the
            // manager's own exit handling has run.
            static CPacket late;
            late = CPacket(3000);
            EXPECT_TRUE(late.valid());
        });
    }
}

TEST(PacketManagerFacadeDeath, InvalidConfigurationIsABrokenInvariant)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each entry breaks one rule and keeps those the others test. 3 * 1536 divides evenly but 1536
    // is no power of two, and a total of 0 passes the remainder check yet is smaller than a chunk.
    // The texts are matched as patterns anywhere in the output, so part of the condition is
    // enough.
    struct Case {
        CPacketManager::PoolParameter param;
        const char* text;
    } cases[] = {
        {poolParameter(4096, 512), "param->chunkSize >= 1024"},
        {poolParameter(5000, 1024), "param->totalSize % param->chunkSize == 0"},
        {poolParameter(4096, 1024, 2), "param->alignSize >= 4"},
        {poolParameter(3 * 1536, 1536), "param->chunkSize - 1"},
        {poolParameter(0, 1024), "param->totalSize >= param->chunkSize"},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(CPacketManager::config(CPacketManager::policyPool, nullptr, &c.param), c.text);
    }
    CPacketManager::MemoryOperator memop;
    // An empty function replaces the default operator. With policy 0 and no pool parameters, the
    // missing free is the only thing left to object to.
    memop.free = Orvik::Infra::TFunction1<void, void*>();
    EXPECT_DEATH(CPacketManager::config(0, &memop, nullptr), "!memop->free.empty()");
}
