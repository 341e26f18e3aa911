#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/Infra3/Error.h"

using namespace Orvik::Infra;

TEST(Error, LastErrorIsPerThread)
{
    setLastError(0x10030010);
    int seenByOther = -1;
    std::thread([&] { seenByOther = getLastError(); }).join();
    EXPECT_EQ(seenByOther, 0);
    EXPECT_EQ(getLastError(), 0x10030010);
    setLastError(0);
    EXPECT_EQ(getLastError(), 0);
}

TEST(Error, TextsAreRegisteredReplacedAndLookedUp)
{
    setErrorText(5, "first");
    const char* first = getErrorText(5);
    setErrorText(5, Orvik::Infra::flex_string("second"));
    EXPECT_STREQ(getErrorText(5), "second");
    // A pointer handed out before the replacement still reads a text.
    EXPECT_STREQ(first, "first");

    Orvik::Infra::flex_string text("stale");
    text = getErrorText<Orvik::Infra::flex_string>(5);
    EXPECT_EQ(text, "second");

    setErrorText(6, static_cast<const char*>(nullptr));
    EXPECT_STREQ(getErrorText(6), "");
}

TEST(Error, MissingCodeGivesEmptyText)
{
    EXPECT_STREQ(getErrorText(-12345), "");
    EXPECT_TRUE(getErrorText<Orvik::Infra::flex_string>(-12345).empty());
}

// The table goes at process exit; a use after that (a later exit handler)
// finds a new, empty one instead of freed memory.
TEST(ErrorDeathTest, TheTableIsDestroyedAtExitAndMadeAgainByALateUse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the table exists, so it runs after the table's end.
            atexit(+[] {
                fprintf(stderr, "after exit: [%s]\n", getErrorText(9));
                setErrorText(9, "late");
                fprintf(stderr, "made again: [%s]\n", getErrorText(9));
            });
            setErrorText(9, "early");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "after exit: \\[\\]\nmade again: \\[late\\]");
}

TEST(Error, ConcurrentRegistrationAndLookup)
{
    std::thread writer([] {
        for (int i = 0; i < 2000; ++i) {
            setErrorText(1000 + i % 7, i % 2 ? "odd" : "even");
        }
    });
    std::thread reader([] {
        for (int i = 0; i < 2000; ++i) {
            const char* t = getErrorText(1000 + i % 7);
            EXPECT_TRUE(strcmp(t, "") == 0 || strcmp(t, "odd") == 0 || strcmp(t, "even") == 0);
        }
    });
    writer.join();
    reader.join();
}
