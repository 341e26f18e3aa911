/*
 * Checks the conversion of civil times to and from UTC by zone number, the zone table behind it,
 * and the ordering of multicast destinations. A row of the first test feeds one input time to both
 * directions, so its local and utc columns are two separate answers, not a round trip. A zone
 * number outside the table must give -1 and a log line. The destination test is about set keys,
 * where order and inequality look at different fields.
 */
#include "streamapp/config/TimeZone.h"

#include <gtest/gtest.h>

#include <set>

#include "streamapp/config/MulticastDestination.h"
#include "streamapp/tests/LogLines.h"

namespace Orvik {
namespace StreamApp {
namespace {

TEST(TimeZoneTest, ConversionsBothWays)
{
    struct Case {
        int zone;
        DateTime in;
        DateTime local;
        DateTime utc;
    };
    // Zone 13 is 8 hours ahead of UTC, zone 9 is 5:45 ahead and zone 32 is 12 hours behind. In
    // zone 9, 2021-03-01 00:10 less 5:45 is 18:25 on 28 February, so the borrow crosses a month
    // end.
    const Case cases[] = {
        {13, {2020, 1, 1, 0, 0, 0, 0}, {2020, 1, 1, 8, 0, 0, 0}, {2019, 12, 31, 16, 0, 0, 0}},
        {9, {2021, 3, 1, 0, 10, 0, 0}, {2021, 3, 1, 5, 55, 0, 0}, {2021, 2, 28, 18, 25, 0, 0}},
        {32, {2024, 2, 29, 11, 0, 0, 0}, {2024, 2, 28, 23, 0, 0, 0}, {2024, 2, 29, 23, 0, 0, 0}},
        {0, {1999, 12, 31, 23, 59, 59, 0}, {1999, 12, 31, 23, 59, 59, 0}, {1999, 12, 31, 23, 59, 59, 0}},
        // Year 0 is the zero time; second 0 stays 0 on the way to UTC.
        {13, {0, 5, 5, 5, 5, 5, 0}, {1970, 1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
        {13, {1970, 1, 1, 0, 0, 0, 0}, {1970, 1, 1, 8, 0, 0, 0}, {1970, 1, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        DateTime out{};
        ASSERT_EQ(0, toLocalTime(c.zone, c.in.year, c.in.month, c.in.day, c.in.hour, c.in.minute, c.in.second, out));
        // The comparison takes in the whole struct, so the seventh field, for which the call
        // passes no value, must come out 0 too.
        EXPECT_EQ(0, memcmp(&c.local, &out, sizeof(out)))
            << out.year << "-" << out.month << "-" << out.day << " " << out.hour << ":" << out.minute;
        if (c.in.year == 0) {
            continue;
        }
        ASSERT_EQ(0, toUtcTime(c.zone, c.in.year, c.in.month, c.in.day, c.in.hour, c.in.minute, c.in.second, out));
        EXPECT_EQ(0, memcmp(&c.utc, &out, sizeof(out)))
            << out.year << "-" << out.month << "-" << out.day << " " << out.hour << ":" << out.minute;
    }
}

TEST(TimeZoneTest, ZonesOutsideTheTableFail)
{
    for (int zone : {33, 100, -1}) {
        TestLog::CLogLines log;
        DateTime out{};
        EXPECT_EQ(-1, toLocalTime(zone, 2020, 1, 1, 0, 0, 0, out));
        EXPECT_EQ(-1, toUtcTime(zone, 2020, 1, 1, 0, 0, 0, out));
        EXPECT_EQ(2u, log.holding("Time Zone Error!").size());
    }
    // A zone's code equals its index, so entry 9 is zone 9 of the conversions above.
    for (int i = 0; i < timeZoneCount; ++i) {
        EXPECT_EQ(i, timeZoneTable[i].code);
    }
    EXPECT_STREQ("GMT+05:45", timeZoneTable[9].name);
    // Offsets are in seconds east of UTC: -43200 is -12 * 3600.
    EXPECT_EQ(-43200, timeZoneTable[32].offset);
}

TEST(MulticastDestinationTest, OrderIgnoresTheTtlEqualityDoesNot)
{
    MulticastDestination a{"224.1.2.4", 40000, 64};
    MulticastDestination b{"224.1.2.4", 40000, 32};
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a != b);
    // a and b differ in ttl alone, so the set takes them for one key and four entries leave three.
    std::set<MulticastDestination> keys{a, b, {"224.1.2.4", 40002, 64}, {"224.1.2.40", 0, 64}};
    // "224.1.2.4" + "40000" and "224.1.2.40" + "0" make different texts.
    EXPECT_EQ(3u, keys.size());
    EXPECT_EQ(64, MulticastDestination().ttl);
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
