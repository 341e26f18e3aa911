// The bit-rate adjuster's steps as one table.

#include <gtest/gtest.h>

#include "naa/BitrateAdjuster.h"

using namespace Orvik::NetAutoAdaptor;

namespace {

// Each row builds a fresh adjuster, brings it to the row's state through its own calls, then makes
// one step and compares the result and the rate left in the settings.
TEST(BitrateAdjuster, StepsAndLimits)
{
    enum Op { Increase, Decrease };
    struct Case {
        const char* name;
        // current is the rate the adjuster is told, old the one in the settings handed to the
        // step. A lastDecrease of 0 means no earlier decrease.
        int32_t min, max, current, old, lastDecrease, flags;
        Op op;
        int32_t bandwidth;
        int result;
        int32_t rate;
    };
    // Result 1 means a rate was computed, even an equal one: 7 raised by a tenth is 7.7, cut to 7.
    // A decrease that already fits gives 0, and a step at its limit -1. A remembered bandwidth of
    // 2300 stops the step to 2470 early, but 1800, below the rate, does not.
    const Case cases[] = {
        {"step from the range", 500, 4000, 2000, 2000, 0, 0, Increase, 0, 1, 2470},
        {"back to the last bandwidth", 500, 4000, 2000, 2000, 2300, 0, Increase, 0, 1, 2300},
        {"bandwidth below the rate", 500, 4000, 2000, 2000, 1800, 0, Increase, 0, 1, 2470},
        {"capped at the maximum", 500, 4000, 3990, 3990, 0, 0, Increase, 0, 1, 4000},
        {"at the maximum", 500, 4000, 4000, 4000, 0, 0, Increase, 0, -1, 4000},
        {"small range capped", 100, 1000, 990, 990, 0, 0, Increase, 0, 1, 1000},
        {"empty range", 990, 990, 990, 990, 0, 0, Increase, 0, -1, 990},
        {"a tenth off at least", 500, 4000, 2000, 2000, 0, 0, Decrease, 2000, 1, 1800},
        {"fits the bandwidth", 500, 4000, 2000, 2000, 0, 0, Decrease, 3000, 0, 2000},
        {"not under the minimum", 550, 4000, 600, 600, 0, 0, Decrease, 400, 1, 550},
        {"at the minimum", 550, 4000, 550, 550, 0, 0, Decrease, 400, -1, 550},
        {"fixed ratio up", 500, 4000, 1000, 1000, 0, ALG_FIXEDRATIO, Increase, 0, 1, 1100},
        {"fixed ratio down", 500, 4000, 1000, 1000, 0, ALG_FIXEDRATIO, Decrease, 0, 1, 850},
        {"fixed ratio truncates", 5, 4000, 7, 7, 0, ALG_FIXEDRATIO, Increase, 0, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserInfo identity;
        CBitrateAdjuster adjuster(identity);
        EncodeSettings settings;
        settings.setBitrate(c.max);
        adjuster.update(settings, c.min, 0);
        settings.setBitrate(c.current);
        adjuster.setCurrent(settings);
        adjuster.setAlgorithm(c.flags, 1, nullptr, 0);
        if (c.lastDecrease != 0) {
            // Only a computed decrease records the bandwidth.
            settings.setBitrate(c.lastDecrease * 2);
            // Twice the bandwidth, such as 4600 against 2300, leaves something to take off. A
            // failure here ends the whole test, not just the row.
            ASSERT_EQ(adjuster.decrease(c.lastDecrease, settings), 1);
        }
        // Replaces the rate the preparing decrease left behind.
        settings.setBitrate(c.old);
        int result =
            c.op == Increase ? adjuster.increase(c.bandwidth, settings) : adjuster.decrease(c.bandwidth, settings);
        EXPECT_EQ(result, c.result);
        // Rows with result 0 or -1 also check that the rate was left alone.
        EXPECT_EQ(settings.bitrate(), c.rate);
    }
}

// Load is the rate's place in the range in percent: (2250 - 500) / (4000 - 500) gives 50. An empty
// range, which would divide by zero, and a rate below the minimum both report 100.
TEST(BitrateAdjuster, LoadWithinTheRange)
{
    const struct {
        int32_t min, max, current, load;
    } cases[] = {{500, 4000, 2250, 50},
                 {500, 4000, 500, 0},
                 {500, 4000, 4000, 100},
                 {990, 990, 990, 100},
                 {500, 4000, 400, 100}};
    for (const auto& c : cases) {
        UserInfo identity;
        CBitrateAdjuster adjuster(identity);
        EncodeSettings settings;
        settings.setBitrate(c.max);
        adjuster.update(settings, c.min, 0);
        settings.setBitrate(c.current);
        adjuster.setCurrent(settings);
        EXPECT_EQ(adjuster.getLoad(), c.load) << c.current;
    }
}

} // namespace
