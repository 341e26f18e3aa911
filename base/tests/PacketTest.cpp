/*
 * Exercises the packet handle over the ways a block can come about: taken from the manager, cut as
 * a part out of another packet, laid over an outside buffer, or created empty and given its data
 * later. CallbackLog plays the owner of outside memory and records what the release callbacks
 * deliver, while expectSeparateAreas fills a block to the brim. Tests that choose a manager policy
 * do so inside runInFreshProcess, before they make a packet, so that the policy and the counters
 * do not mix with those of other tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "base/Memory/Packet.h"
#include "base/Memory/PacketManager.h"
#include "base/tests/TestSupport.h"

using Orvik::Memory::CPacket;
using Orvik::Memory::CPacketManager;
using Orvik::Test::CPrintCapture;
using Orvik::Test::runInFreshProcess;

namespace {

// Records every call of an outside buffer's or an attached block's callback.
struct CallbackLog {
    // Atomic because the last handle, and with it the callback, may go on another thread than the
    // one that reads the log.
    std::atomic<int> calls{0};
    std::atomic<uint8_t*> buffer{nullptr};
    std::atomic<void*> user{nullptr};
    // Holds the size in use for an outside buffer but the capacity for an attached block, since
    // the two callbacks report different numbers.
    std::atomic<size_t> size{0};

    void onRelease(uint8_t* released, size_t releasedSize)
    {
        buffer = released;
        size = releasedSize;
        // Counted last, so a reader that sees the new count also sees the buffer and size stored
        // before it.
        ++calls;
    }
    void onAttachedRelease(void* releasedUser, size_t capacity)
    {
        user = releasedUser;
        size = capacity;
        ++calls;
    }
    // The callback is bound to this object, so the log has to outlive the packets that carry it.
    CPacket::ReleaseProc releaseProc() { return CPacket::ReleaseProc(&CallbackLog::onRelease, this); }
    CPacket::AttachProc attachProc() { return CPacket::AttachProc(&CallbackLog::onAttachedRelease, this); }
};

// Fills payload and user header area completely and checks that neither
// overwrote the other (sanitizer builds also catch writes past either).
void expectSeparateAreas(CPacket& packet)
{
    // Two different patterns, so that a byte spilled from one area into the other changes one of
    // the comparisons below.
    std::vector<uint8_t> payload(packet.capacity(), 0xa5);
    std::vector<uint8_t> ext(packet.getExtSize(), 0x5a);
    // putBuffer appends behind the size in use. Without going back to 0 first, a packet of 100
    // bytes would take only capacity - 100 more and the count check would fail.
    ASSERT_TRUE(packet.resize(0));
    ASSERT_EQ(packet.putBuffer(payload.data(), payload.size()), payload.size());
    // Without a header area getExtBuffer() is null, and memcpy must not be given a null pointer
    // even for 0 bytes.
    if (!ext.empty()) {
        memcpy(packet.getExtBuffer(), ext.data(), ext.size());
    }
    // Compared only now, after the header area has been written, so a header write that reached
    // into the payload shows up here.
    if (!payload.empty()) {
        EXPECT_EQ(memcmp(packet.getBuffer(), payload.data(), payload.size()), 0);
    }
    if (!ext.empty()) {
        EXPECT_EQ(memcmp(packet.getExtBuffer(), ext.data(), ext.size()), 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(packet.getExtBuffer()) % 8, 0u) << "frame headers are placed there";
    }
}

// Counts the system policy's allocations through custom memory operators.
std::atomic<int> g_mallocs{0};
std::atomic<int> g_frees{0};

void configureCountingOperators()
{
    CPacketManager::MemoryOperator memop;
    // The unary plus turns a lambda without captures into a plain function pointer, which is why
    // the counts live in globals.
    memop.malloc = +[](size_t size) -> void* {
        ++g_mallocs;
        return malloc(size);
    };
    memop.free = +[](void* p) {
        // Freeing null is a valid call that releases nothing. Counting it would upset the exact
        // totals the test compares.
        if (p != nullptr) {
            ++g_frees;
        }
        free(p);
    };
    CPacketManager::config(CPacketManager::policySystem, &memop, nullptr);
}

// The total is in bytes: the tests pass 16 * 1024 or 8 * 1024 and read the same figure back from
// getFreeSize() once their packets are gone.
void configurePool(int policy, size_t total)
{
    CPacketManager::PoolParameter param;
    param.totalSize = total;
    CPacketManager::config(policy, nullptr, &param);
}

} // namespace

TEST(Packet, ManagerBlockSizesAndAreas)
{
    struct Case {
        size_t size;
        size_t extSize;
    } cases[] = {{100, 128}, {100, 0}, {0, 0}, {0, 255}, {1, 1}, {1500, 128}, {65536, 3}};
    // The size in use has to be exactly what was asked for, while the capacity may be larger
    // because a block can be rounded up. 255 is the largest header area that is accepted.
    for (const Case& c : cases) {
        CPacket packet(c.size, c.extSize);
        ASSERT_TRUE(packet.valid()) << c.size << "/" << c.extSize;
        EXPECT_EQ(packet.size(), c.size);
        EXPECT_GE(packet.capacity(), c.size);
        EXPECT_EQ(packet.getExtSize(), c.extSize);
        // Comparing two truth values checks both directions: null without a header area, and not
        // null with one.
        EXPECT_EQ(packet.getExtBuffer() == nullptr, c.extSize == 0);
        expectSeparateAreas(packet);
    }
}

TEST(Packet, EmptyHandleAnswersNothing)
{
    CPacket empty;
    uint8_t byte = 1;
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.getBuffer(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.capacity(), 0u);
    // Even a size of 0 is refused here, because there is no block to keep it; a valid packet
    // accepts resize(0).
    EXPECT_FALSE(empty.resize(0));
    EXPECT_EQ(empty.putBuffer(&byte, 1), 0u);
    EXPECT_EQ(empty.getExtBuffer(), nullptr);
    EXPECT_EQ(empty.getExtSize(), 0u);
    empty.reset();
    CPacket copy(empty);
    EXPECT_FALSE(copy.valid());
}

TEST(Packet, RefusedCreationsLeaveTheHandleEmpty)
{
    CPrintCapture capture;
    // Adding room for a record to SIZE_MAX would wrap around to a small number, so this request
    // must be refused before such a sum is allocated. The number in the message is SIZE_MAX on a
    // 64-bit platform.
    EXPECT_FALSE(CPacket(SIZE_MAX, 0).valid());
    EXPECT_TRUE(capture.contains("PacketInternal::create(): NO enough, need size(18446744073709551615) ext(0)\n"))
        << capture.text();
    EXPECT_FALSE(CPacket(10, 256).valid()) << "the user header area holds at most 255 bytes";
    CallbackLog log;
    // An attached block obeys the same limit on its header area; 256 is the first size refused.
    EXPECT_FALSE(CPacket(10, log.attachProc(), nullptr, 256).valid());
}

TEST(Packet, PutBufferAndResizeStayWithinTheCapacity)
{
    CPacket packet(100, 0);
    ASSERT_TRUE(packet.valid());
    const size_t capacity = packet.capacity();
    // 50 bytes more than the packet can hold, so that one call below has to be cut short.
    std::vector<uint8_t> data(capacity + 50);
    for (size_t i = 0; i < data.size(); ++i) {
        // Since 7 is odd, i * 7 modulo 256 repeats only after 256 bytes, so bytes copied from a
        // wrong offset show up in the comparison.
        data[i] = static_cast<uint8_t>(i * 7);
    }

    EXPECT_FALSE(packet.resize(capacity + 1));
    EXPECT_EQ(packet.size(), 100u) << "a refused resize keeps the size";
    ASSERT_TRUE(packet.resize(10));
    EXPECT_EQ(packet.putBuffer(data.data(), 20), 20u);
    EXPECT_EQ(packet.size(), 30u);
    EXPECT_EQ(memcmp(packet.getBuffer() + 10, data.data(), 20), 0);
    // 10 + 20 bytes are in use, so of the capacity + 50 bytes offered exactly capacity - 30 go in
    // and the size ends at the capacity.
    EXPECT_EQ(packet.putBuffer(data.data(), data.size()), capacity - 30) << "takes only what fits";
    EXPECT_EQ(packet.size(), capacity);
    EXPECT_EQ(packet.putBuffer(data.data(), 50), 0u) << "a full packet takes nothing";
    EXPECT_EQ(packet.putBuffer(nullptr, 0), 0u);
    EXPECT_TRUE(packet.resize(capacity));
    EXPECT_TRUE(packet.resize(0));
}

TEST(Packet, CopiesShareOneBlock)
{
    CPacket a(64, 16);
    ASSERT_TRUE(a.valid());
    CPacket b(a);
    CPacket c;
    c = b;
    EXPECT_EQ(b.getBuffer(), a.getBuffer());
    EXPECT_EQ(c.getExtBuffer(), a.getExtBuffer());
    ASSERT_TRUE(c.resize(3));
    EXPECT_EQ(a.size(), 3u) << "size in use is the block's, not the handle's";

    CPacket& alias = a;
    // Assigning a handle to itself must leave its block alone. If the old block were let go before
    // the new one is taken, a sole holder would free what it is about to keep.
    a = alias;
    c = a;
    EXPECT_EQ(c.getBuffer(), a.getBuffer());
    CPacket moved(std::move(c));
    EXPECT_FALSE(c.valid());
    EXPECT_EQ(moved.getBuffer(), a.getBuffer());
    b.reset();
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(a.size(), 3u);
}

TEST(Packet, LastHolderFreesTheBlockOnce)
{
    runInFreshProcess([] {
        configureCountingOperators();
        {
            CPacket a(1000, 8);
            ASSERT_TRUE(a.valid());
            EXPECT_EQ(g_mallocs, 1) << "payload, header area and record in one allocation";
            std::vector<CPacket> copies(10, a);
            // Eleven handles and one part now hold the first block. After the reset and the clear
            // only the part is left, and it alone must keep the block from being freed.
            CPacket part(a, 10, 20);
            a.reset();
            copies.clear();
            EXPECT_EQ(g_frees, 0) << "the part keeps its parent";
            CPacket other(5, 0);
            other = part;
            EXPECT_EQ(g_frees, 1) << "assignment let go of the other block";
        }
        // The first free was the 5-byte packet's block, the second is the 1000-byte block once
        // part and other are gone. A total of 2 also means that the part's own record does not
        // come from these operators.
        EXPECT_EQ(g_frees, 2);
    });
}

TEST(Packet, PartsShareTheParentsBytes)
{
    CallbackLog log;
    static uint8_t storage[100];
    for (int i = 0; i < 100; ++i) {
        storage[i] = static_cast<uint8_t>(i);
    }
    CPacket parent(storage, sizeof(storage), log.releaseProc());
    struct Case {
        size_t offset;
        size_t size;
        bool accepted;
    } cases[] = {
        {0, 100, true},   {99, 1, true},      {50, 0, true},       {100, 0, false},
        {0, 101, false},  {99, 2, false},     {1, SIZE_MAX, false}, {SIZE_MAX, 2, false},
    };
    // The offset must lie below the parent's size even for an empty part: 50+0 passes, 100+0 does
    // not. The two SIZE_MAX cases would wrap to 0 and 1 if offset and size were simply added, and
    // so slip through a check of the sum against 100.
    for (const Case& c : cases) {
        CPrintCapture capture;
        // The header area belongs to the part itself, since the parent over an outside buffer has
        // none.
        CPacket part(parent, c.offset, c.size, 4);
        EXPECT_EQ(part.valid(), c.accepted) << c.offset << "+" << c.size;
        if (!c.accepted) {
            EXPECT_TRUE(capture.contains("PacketInternal::create() offset or size is invalid!! huge_size(100)"))
                << capture.text();
            continue;
        }
        EXPECT_EQ(part.getBuffer(), storage + c.offset);
        EXPECT_EQ(part.size(), c.size);
        EXPECT_EQ(part.capacity(), c.size);
        EXPECT_EQ(part.getExtSize(), 4u);
        EXPECT_NE(part.getExtBuffer(), nullptr);
    }

    CPacket whole(parent, 0, 100);
    // A part of a part: its offset counts from whole, which starts at the first byte, so inner
    // begins at storage[10].
    CPacket inner(whole, 10, 5);
    ASSERT_TRUE(inner.valid());
    inner.getBuffer()[0] = 0xee;
    EXPECT_EQ(storage[10], 0xee) << "bytes written through a part are the parent's";
    EXPECT_EQ(inner.putBuffer(storage, 1), 0u) << "a part is full from the start";
    EXPECT_EQ(whole.getExtBuffer(), nullptr);

    parent.reset();
    whole.reset();
    EXPECT_EQ(log.calls, 0) << "the inner part keeps the chain alive";
    inner.reset();
    EXPECT_EQ(log.calls, 1);

    CPrintCapture capture;
    // The parent's size counts as 0 here, which leaves no valid offset, so even an empty part at
    // offset 0 is refused.
    EXPECT_FALSE(CPacket(CPacket(), 0, 0).valid());
    EXPECT_TRUE(capture.contains("huge_size(0), offset(0), size(0)")) << capture.text();
}

TEST(Packet, OutsideBufferIsReleasedOnceAfterTheLastCopy)
{
    uint8_t buffer[64] = {};
    CallbackLog log;
    {
        CPacket packet(buffer, sizeof(buffer), log.releaseProc());
        ASSERT_TRUE(packet.valid());
        EXPECT_EQ(packet.getBuffer(), buffer);
        EXPECT_EQ(packet.size(), 64u);
        EXPECT_EQ(packet.capacity(), 64u);
        EXPECT_EQ(packet.getExtBuffer(), nullptr);
        // The size in use drops to 40 while the capacity stays 64, so the size handed to the
        // callback tells which of the two it is.
        ASSERT_TRUE(packet.resize(40));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // Each closure holds its own copy, so four threads raise and lower the same count at
            // once. A lost update would release the buffer too early, more than once or not at
            // all.
            threads.emplace_back([packet] {
                for (int i = 0; i < 1000; ++i) {
                    CPacket copy(packet);
                    CPacket other;
                    other = copy;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(log.calls, 0);
    }
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.buffer, buffer);
    EXPECT_EQ(log.size, 40u) << "the size in use at release";

    // Without a callback the buffer is simply left to its owner.
    CPacket silent(buffer, sizeof(buffer), CPacket::ReleaseProc());
    EXPECT_TRUE(silent.valid());
}

TEST(Packet, AttachedBlockTakesTheCallersData)
{
    int userValue = 0;
    CallbackLog log;
    {
        CPacket packet(500, log.attachProc(), &userValue, 16);
        ASSERT_TRUE(packet.valid());
        EXPECT_EQ(packet.getBuffer(), nullptr);
        EXPECT_EQ(packet.size(), 500u);
        EXPECT_EQ(packet.capacity(), 500u);
        EXPECT_EQ(packet.getExtSize(), 16u);
        memset(packet.getExtBuffer(), 1, 16);
        EXPECT_FALSE(CPacket(packet, 0, 10).valid()) << "nothing to share before data is attached";

        // Only the pointer is taken over, so the data has to stay alive as long as the packet and
        // its parts do.
        static uint8_t data[300];
        EXPECT_EQ(packet.putBuffer(data, 300), 300u);
        EXPECT_EQ(packet.getBuffer(), data) << "attached, not copied";
        EXPECT_EQ(packet.size(), 300u);
        EXPECT_EQ(packet.capacity(), 500u);
        CPacket part(packet, 100, 200);
        EXPECT_EQ(part.getBuffer(), data + 100);
    }
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.user, &userValue);
    EXPECT_EQ(log.size, 500u) << "the capacity goes back with the user value";

    CallbackLog unused;
    { CPacket packet(500, unused.attachProc(), &userValue, 0); }
    EXPECT_EQ(unused.calls, 0) << "no data, no callback";
}

TEST(Packet, HandlesCrossThreads)
{
    // A producer fills packets, consumers read and drop their copies; the
    // last holder may be any of them.
    const int packets = 2000;
    std::atomic<int> released{0};
    struct Counter {
        std::atomic<int>* released;
        void onRelease(uint8_t* buffer, size_t)
        {
            // The packet only borrows the array, so the callback has to free it. A second call
            // would delete it twice, and a missing one would leave the count short of 2000.
            delete[] buffer;
            ++*released;
        }
    } counter{&released};
    std::vector<CPacket> made;
    for (int i = 0; i < packets; ++i) {
        uint8_t* buffer = new uint8_t[32];
        CPacket packet(buffer, 32, CPacket::ReleaseProc(&Counter::onRelease, &counter));
        memset(packet.getBuffer(), i & 0xff, 32);
        made.push_back(packet);
    }
    std::atomic<long> sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The vector is captured by value, so each thread owns 2000 handles, and the main thread
        // drops its own without waiting. Which thread lets go of a block last is left open on
        // purpose.
        threads.emplace_back([made, &sum] {
            long local = 0;
            for (const CPacket& packet : made) {
                CPacket part(packet, 1, 1);
                local += part.getBuffer()[0];
            }
            sum += local;
        });
    }
    made.clear();
    for (std::thread& thread : threads) {
        thread.join();
    }
    long expected = 0;
    for (int i = 0; i < packets; ++i) {
        expected += i & 0xff;
    }
    // Four threads read the same 2000 bytes, one from each packet, hence four times the sum of a
    // single pass.
    EXPECT_EQ(sum, 4 * expected);
    EXPECT_EQ(released, packets);
}

TEST(Packet, PoolPolicyTakesWholeBlocksFromThePool)
{
    runInFreshProcess([] {
        configurePool(CPacketManager::policyPool, 16 * 1024);
        CPacketManager* manager = CPacketManager::instance();
        CPrintCapture capture;
        {
            // The figures follow from chunks of 1024 bytes. The small packet takes one of sixteen
            // and leaves 15 KB; 1500 + 128 bytes do not fit into one chunk, so the large packet
            // takes two and leaves 13 KB.
            CPacket small(100, 128);
            ASSERT_TRUE(small.valid());
            EXPECT_EQ(manager->getFreeSize(), 15 * 1024u) << "payload, header area and record in one chunk";
            EXPECT_GT(small.capacity(), 500u) << "the chunk's spare room is capacity";
            expectSeparateAreas(small);
            CPacket large(1500, 128);
            EXPECT_EQ(manager->getFreeSize(), 13 * 1024u) << "1500 bytes and the record need two chunks";
            CPacket part(large, 0, 10);
            large.reset();
            EXPECT_EQ(manager->getFreeSize(), 13 * 1024u) << "the part holds its parent's block";
        }
        EXPECT_EQ(manager->getFreeSize(), 16 * 1024u);

        std::vector<CPacket> held;
        // Each packet takes a whole chunk, so sixteen of them empty the pool although they ask for
        // only 3200 bytes together.
        for (int i = 0; i < 16; ++i) {
            held.emplace_back(200, 0);
            ASSERT_TRUE(held.back().valid());
        }
        EXPECT_FALSE(CPacket(200, 0).valid());
        EXPECT_TRUE(capture.contains("CPacket No Free Space\n"));
        EXPECT_TRUE(capture.contains("PacketInternal::create(): NO enough, need size(200) ext(0)\n"));
        held.pop_back();
        EXPECT_TRUE(CPacket(200, 0).valid()) << "a released block serves again";
    });
}

TEST(Packet, PooledPayloadPolicyKeepsRecordsOutOfThePool)
{
    runInFreshProcess([] {
        configurePool(CPacketManager::policyPooledPayload, 8 * 1024);
        CPacketManager* manager = CPacketManager::instance();
        CPrintCapture capture;
        {
            // Payload and header area together exceed one chunk, so the count of one shows that
            // only the payload lies in the pool.
            CPacket exact(1024, 128);
            ASSERT_TRUE(exact.valid());
            EXPECT_EQ(exact.capacity(), 1024u);
            EXPECT_EQ(manager->getFreeSize(), 7 * 1024u) << "1024 payload bytes take exactly one chunk";
            expectSeparateAreas(exact);
            CPacket none(0, 16);
            ASSERT_TRUE(none.valid());
            EXPECT_EQ(none.getBuffer(), nullptr);
            EXPECT_EQ(none.getExtSize(), 16u);
            EXPECT_EQ(manager->getFreeSize(), 7 * 1024u) << "an empty payload takes no chunk";
            // 7169 bytes need eight chunks, and seven are left beside the one that exact holds.
            EXPECT_FALSE(CPacket(7 * 1024 + 1, 0).valid());
            EXPECT_TRUE(capture.contains("PacketInternal::create(): 2 NO enough, need size(7169) ext(0)\n"))
                << capture.text();
        }
        EXPECT_EQ(manager->getFreeSize(), 8 * 1024u);
    });
}

TEST(Packet, PoliciesWithoutPacketsMakeNone)
{
    for (int policy : {int(CPacketManager::policyOperators), 9}) {
        // A process for each value, since a policy set in one round would still hold in the next.
        runInFreshProcess([policy] {
            CPacketManager::config(policy, nullptr, nullptr);
            CPrintCapture capture;
            EXPECT_FALSE(CPacket(100, 0).valid());
            EXPECT_TRUE(capture.contains("tracepoint: ")) << capture.text();
            // The other forms do not depend on the manager's policy.
            uint8_t buffer[8];
            EXPECT_TRUE(CPacket(buffer, sizeof(buffer), CPacket::ReleaseProc()).valid());
        });
    }
}
