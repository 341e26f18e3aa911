/*
 * Checks two re-entrant mutexes, one with tryLock and a scope guard and one with plain lock and
 * unlock. Each is tested for nesting, where it stays held until the last unlock, and for mutual
 * exclusion, where eight threads raise a plain counter. Attempts by a non-holder must run on
 * another thread, because the holder itself is let in again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/Infra3/NestedMutex.h"
#include "base/Infra3/SimpleMutex.h"

using namespace Orvik::Infra;

namespace {

// Runs fn on another thread and returns its result.
template <typename F>
auto onOtherThread(F fn) -> decltype(fn())
{
    return std::async(std::launch::async, fn).get();
}

} // namespace

TEST(SimpleMutex, HolderMayEnterAgainOthersMayNot)
{
    CSimpleMutex m;
    ASSERT_TRUE(m.lock());
    EXPECT_FALSE(onOtherThread([&] { return m.tryLock(); }));
    // This second hold makes the next unlock bring the count from 2 to 1, so the mutex is still
    // closed to others.
    EXPECT_TRUE(m.tryLock());
    EXPECT_TRUE(m.unlock());
    // Still held once by this thread.
    EXPECT_FALSE(onOtherThread([&] { return m.tryLock(); }));
    EXPECT_TRUE(m.unlock());
    // The unlock is done inside the lambda because the thread that took the mutex has to be the
    // one that gives it back.
    EXPECT_TRUE(onOtherThread([&] {
        bool got = m.tryLock();
        if (got) {
            m.unlock();
        }
        return got;
    }));
}

TEST(SimpleMutex, GuardSerialisesCounters)
{
    CSimpleMutex m;
    // Deliberately not atomic: an update lost to a failing lock would leave the total below
    // 160000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CGuard outer(m);
                CGuard inner(m); // re-entry by the holder
                ++counter;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_TRUE(m.tryLock());
    m.unlock();
}

TEST(NestedMutex, HeldUntilTheLastUnlockThenHandedOver)
{
    CNestedMutex m;
    m.lock();
    m.lock();
    m.lock();

    std::atomic<bool> acquired{false};
    // Keeps the waiter holding its last lock until this thread has seen that it got in.
    std::promise<void> release;
    std::thread waiter([&] {
        m.lock();
        acquired = true;
        // Owner with a nesting count of 1: one more lock and two unlocks free it.
        m.lock();
        m.unlock();
        release.get_future().wait();
        m.unlock();
    });

    m.unlock();
    m.unlock();
    // Gives the waiter time to get in if the mutex were freed after two unlocks. A slow waiter
    // cannot make the next check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired) << "freed before the third unlock";
    m.unlock();
    while (!acquired) {
        std::this_thread::yield();
    }
    release.set_value();
    waiter.join();

    // Free again: this thread takes it at once.
    m.lock();
    m.unlock();
}

TEST(NestedMutex, ProtectsSharedStateAcrossThreads)
{
    CNestedMutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                m.lock();
                m.lock();
                ++counter;
                m.unlock();
                m.unlock();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 8 * 20000);
}
