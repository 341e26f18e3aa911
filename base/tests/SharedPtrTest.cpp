/*
 * Exercises a counted pointer with objects that count their own creation and destruction. Tracked
 * keeps two static counters: SetUp clears the destroyed one before each fixture test, and TearDown
 * demands that the alive one is back at 0. The tests open inner blocks so that owners disappear at
 * known points, then compare the use count and the destroyed counter before and after. The last
 * fixture test does the same with eight threads copying one pointer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/Memory/SharedPtr.h"

using Orvik::Memory::TArrayDeleter;
using Orvik::Memory::TSharedPtr;

namespace {

struct Tracked {
    static std::atomic<int> alive;
    static std::atomic<int> destroyed;
    Tracked() { ++alive; }
    virtual ~Tracked()
    {
        --alive;
        ++destroyed;
    }
    int value = 7;
};
std::atomic<int> Tracked::alive{0};
std::atomic<int> Tracked::destroyed{0};

struct Derived : Tracked {};

struct CountingDeleter {
    // The count lives outside the deleter, so copies of the deleter add to the same number. The
    // int must outlive the last owner.
    int* calls;
    void operator()(Tracked* p) const
    {
        ++*calls;
        delete p;
    }
};

struct ArrayElement {
    static int destroyed;
    ~ArrayElement() { ++destroyed; }
};
int ArrayElement::destroyed = 0;

class SharedPtrTest : public testing::Test {
protected:
    // Only destroyed is cleared. An object leaked by one test keeps alive above 0, so later tests
    // in the same process fail in TearDown too.
    void SetUp() override { Tracked::destroyed = 0; }
    void TearDown() override { EXPECT_EQ(Tracked::alive, 0); }
};

} // namespace

TEST_F(SharedPtrTest, LastCopyDisposesOnce)
{
    {
        TSharedPtr<Tracked> a(new Tracked);
        EXPECT_EQ(a.use_count(), 1);
        {
            TSharedPtr<Tracked> b = a;
            TSharedPtr<Tracked> c;
            c = b;
            // The count goes from 1 to 2 when b is constructed and to 3 when c is assigned;
            // closing the block gives two shares back.
            EXPECT_EQ(a.use_count(), 3);
            EXPECT_EQ(c->value, 7);
            EXPECT_EQ(&*c, a.get());
        }
        EXPECT_EQ(a.use_count(), 1);
        EXPECT_EQ(Tracked::destroyed, 0);
    }
    EXPECT_EQ(Tracked::destroyed, 1);
}

TEST_F(SharedPtrTest, SelfAssignmentKeepsTheCount)
{
    TSharedPtr<Tracked> a(new Tracked);
    TSharedPtr<Tracked> b = a;
    TSharedPtr<Tracked>& alias = a;
    // The reference makes this a self-assignment, while the next line assigns between two owners
    // of one object. Both must leave the count at 2.
    a = alias;
    b = a;
    EXPECT_EQ(a.use_count(), 2);
    EXPECT_EQ(Tracked::destroyed, 0);
}

TEST_F(SharedPtrTest, AssignmentReleasesTheOldObject)
{
    TSharedPtr<Tracked> a(new Tracked);
    TSharedPtr<Tracked> b(new Tracked);
    a = b;
    EXPECT_EQ(Tracked::destroyed, 1);
    EXPECT_EQ(b.use_count(), 2);
    a.reset();
    EXPECT_FALSE(a);
    EXPECT_TRUE(!a);
    EXPECT_EQ(a.use_count(), 0);
}

TEST_F(SharedPtrTest, EmptyPointer)
{
    TSharedPtr<Tracked> empty;
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_EQ(empty.use_count(), 0);
    TSharedPtr<Tracked> copy = empty;
    EXPECT_FALSE(copy);
}

TEST(SharedPtrDeathTest, DereferencingAnEmptyPointerEndsTheProgram)
{
    // The threadsafe style runs the dying statement in a newly executed copy of the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TSharedPtr<Tracked> empty;
    EXPECT_DEATH(empty->value = 1, "assertion \\(px != 0\\) failed");
    EXPECT_DEATH((*empty).value = 1, "assertion \\(px != 0\\) failed");
}

TEST_F(SharedPtrTest, DeleterRunsInsteadOfDelete)
{
    int calls = 0;
    {
        TSharedPtr<Tracked> p(new Tracked, CountingDeleter{&calls});
        TSharedPtr<Tracked> q = p;
        ASSERT_NE(p.get_deleter<CountingDeleter>(), nullptr);
        EXPECT_EQ(p.get_deleter<CountingDeleter>()->calls, &calls);
        // Asking for a deleter type other than the stored one gives null.
        EXPECT_EQ(p.get_deleter<TArrayDeleter<Tracked>>(), nullptr);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Tracked::destroyed, 1);
}

TEST_F(SharedPtrTest, ArrayDeleterDestroysEveryElement)
{
    // The fixture resets only Tracked's counter, so this one is cleared by hand.
    ArrayElement::destroyed = 0;
    {
        TSharedPtr<ArrayElement> p(new ArrayElement[5], TArrayDeleter<ArrayElement>());
    }
    EXPECT_EQ(ArrayElement::destroyed, 5);
}

TEST_F(SharedPtrTest, DerivedConvertsToBaseAndDeletesThroughIt)
{
    TSharedPtr<Tracked> base;
    {
        TSharedPtr<Derived> d(new Derived);
        base = d;
        EXPECT_EQ(base.use_count(), 2);
    }
    EXPECT_EQ(Tracked::destroyed, 0);
    base.reset();
    EXPECT_EQ(Tracked::destroyed, 1);
}

TEST_F(SharedPtrTest, CopiesDroppedOnManyThreadsDisposeOnce)
{
    TSharedPtr<Tracked> shared(new Tracked);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Capturing by value gives each thread its own share. Those shares are gone once the
        // threads are joined, which is why the count is read only after the joins.
        threads.emplace_back([shared] {
            for (int i = 0; i < 10000; ++i) {
                TSharedPtr<Tracked> copy = shared;
                TSharedPtr<Tracked> again(copy);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(shared.use_count(), 1);
    shared.reset();
    EXPECT_EQ(Tracked::destroyed, 1);
}
