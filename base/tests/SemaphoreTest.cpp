/*
 * Checks a counting semaphore through its return values: 0 when a count was taken or posted, -1
 * when none was available, the wait timed out or the maximum was reached. Single-threaded cases
 * follow the count step by step; the threaded ones check that a post ends a wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/Infra3/Semaphore.h"

using Orvik::Infra::CSemaphore;

TEST(Semaphore, TryPendTakesOnlyPostedCounts)
{
    CSemaphore s(0);
    EXPECT_EQ(s.tryPend(), -1);
    EXPECT_EQ(s.post(), 0);
    EXPECT_EQ(s.tryPend(), 0);
    EXPECT_EQ(s.tryPend(), -1);
    // A zero timeout answers at once, like tryPend.
    EXPECT_EQ(s.pend(0u), -1);
    s.post();
    EXPECT_EQ(s.pend(0u), 0);
}

TEST(Semaphore, InitialCountIsAvailable)
{
    CSemaphore s(2);
    EXPECT_EQ(s.pend(), 0);
    EXPECT_EQ(s.pend(10u), 0);
    EXPECT_EQ(s.tryPend(), -1);
}

TEST(Semaphore, TimedPendWaitsAtLeastItsTimeout)
{
    CSemaphore s(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.pend(100u), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(Semaphore, TimedPendWakesOnPost)
{
    CSemaphore s(0);
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.post();
    });
    // The timeout is far longer than the 20 ms delay, so 0 can only come from the post.
    EXPECT_EQ(s.pend(60000u), 0);
    poster.join();
}

TEST(Semaphore, PostRefusedAtTheMaximum)
{
    // Starts at 2147483647; taking one count makes room for one post.
    CSemaphore s(0x7fffffff);
    EXPECT_EQ(s.post(), -1);
    EXPECT_EQ(s.tryPend(), 0);
    EXPECT_EQ(s.post(), 0);
}

TEST(Semaphore, EveryPostWakesExactlyOneWaiter)
{
    CSemaphore s(0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&] {
            if (s.pend() == 0) {
                ++woken;
            }
        });
    }
    // Posts may come before a waiter has begun to wait; the count keeps them, so all six still
    // return.
    for (int i = 0; i < 6; ++i) {
        s.post();
    }
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken, 6);
    EXPECT_EQ(s.tryPend(), -1);
}
