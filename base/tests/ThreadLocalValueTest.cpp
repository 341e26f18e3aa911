/*
 * Checks that a thread-local slot keeps one pointer per thread and that two slots do not share
 * values, reading null wherever the calling thread has set nothing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/Infra3/ThreadLocalValue.h"

using Orvik::Infra::CThreadLocalValue;

TEST(ThreadLocalValue, EachThreadSeesOnlyItsOwnValue)
{
    CThreadLocalValue slot;
    ASSERT_TRUE(slot.valid());
    int mine = 1;
    ASSERT_TRUE(slot.set(&mine));

    // Starts out non-null, so the null found later must have been written by get().
    void* seenByOther = &mine;
    bool gotByOther = false;
    int theirs = 2;
    void* afterSet = nullptr;
    std::thread other([&] {
        gotByOther = slot.get(seenByOther);
        slot.set(&theirs);
        slot.get(afterSet);
    });
    other.join();

    EXPECT_TRUE(gotByOther);
    EXPECT_EQ(seenByOther, nullptr);
    EXPECT_EQ(afterSet, &theirs);
    void* value = nullptr;
    ASSERT_TRUE(slot.get(value));
    EXPECT_EQ(value, &mine);
}

TEST(ThreadLocalValue, SlotsAreIndependent)
{
    CThreadLocalValue a;
    CThreadLocalValue b;
    int x = 0;
    a.set(&x);
    // Preset to a's value, so leaving it untouched would fail the check.
    void* value = &x;
    ASSERT_TRUE(b.get(value));
    EXPECT_EQ(value, nullptr);
}
