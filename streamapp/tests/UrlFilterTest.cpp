/*
 * Runs request URLs through the filter that rewrites several conventions to the cam/realmonitor
 * form, and checks the result, the refusals and the log lines. Aliases added with addUrlMap belong
 * to one filter object, so a test registers its own before it filters. An accepted URL is written
 * to the caller's buffer, whose address is the return value; a refused one returns null. A URL
 * that fits no known form is not refused but passes unchanged with a log line.
 */
#include "streamapp/config/UrlFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamapp/tests/LogLines.h"

namespace Orvik {
namespace StreamApp {
namespace {

// One request URL with the answer the filter must give and, where it matters, the log text that
// tells which check refused or passed it.
struct FilterCase {
    const char* url;
    // Null: refused.
    const char* expected;
    // A log line the case must write; null: none looked for.
    const char* logged;
};

// A PSIA id is the channel times 100 plus the subtype: 102 gives channel 1 and subtype 2, while
// 6553601 gives channel 65536, one past the 16-bit limit.
const FilterCase filterCases[] = {
    {"rtsp://h:554", "rtsp://h:554/cam/realmonitor?channel=1&subtype=0", nullptr},
    {"rtsp://h:554/", "rtsp://h:554/cam/realmonitor?channel=1&subtype=0", nullptr},
    {"rtsp://h/media/2/1", "rtsp://h/cam/realmonitor?channel=2&subtype=1", nullptr},
    {"rtsp://h/media/2", nullptr, "req_url=rtsp://h/media/2."},
    {"rtsp://h/media/x/1", nullptr, "parser failed, status=-1."},
    {"rtsp://h/PSIA/Streaming/channels/102", "rtsp://h/cam/realmonitor?channel=1&subtype=2", nullptr},
    {"rtsp://h/live", "rtsp://h/cam/realmonitor?channel=3&subtype=1", nullptr},
    {"rtsp://h/other", "rtsp://h/other", "unknown req url, rtsp://h/other"},
    {"rtsp://h/cam/realmonitor?channel=4&subtype=0", "rtsp://h/cam/realmonitor?channel=4&subtype=0", nullptr},
    // Playback passes unchanged, "media/" and all.
    {"rtsp://h/media/1/2/cam/playback?channel=1&starttime=2020_01_01_00_00_00",
     "rtsp://h/media/1/2/cam/playback?channel=1&starttime=2020_01_01_00_00_00", nullptr},
    {"rtsp://h/a%s%n%d/x", "rtsp://h/a%s%n%d/x", nullptr},
    {"RTSP://h/media/5/0", "RTSP://h/cam/realmonitor?channel=5&subtype=0", nullptr},
    // Channel numbers are 16-bit: larger ones are refused, never wrapped.
    {"rtsp://h/media/65535/0", "rtsp://h/cam/realmonitor?channel=65535&subtype=0", nullptr},
    {"rtsp://h/media/65537/0", nullptr, "out of range"},
    {"rtsp://h/media/1/65536", nullptr, "out of range"},
    {"rtsp://h/PSIA/Streaming/channels/6553601", nullptr, "out of range"},
    {"rtsp://h/media/99999999999999999999999/0", nullptr, "parser failed"},
    // Shorter than the scheme, or another scheme: never read past the end.
    {"rtsp", nullptr, "pre filter failed"},
    {"", nullptr, "pre filter failed"},
    {"rtsp:/", nullptr, "pre filter failed"},
    {"http://h/media/2/1", nullptr, "pre filter failed"},
    {"rtsp://", nullptr, "pre filter failed"},
};

TEST(UrlFilterTest, MapsTheUrlFormsOfOtherConventions)
{
    UrlFilter filter;
    ASSERT_EQ(0, filter.addUrlMap("/live", 3, 1));
    for (const FilterCase& c : filterCases) {
        SCOPED_TRACE(c.url);
        TestLog::CLogLines log;
        char out[256];
        char* result = filter.filter(c.url, out, sizeof(out));
        if (c.expected == nullptr) {
            EXPECT_EQ(nullptr, result);
        } else {
            // The result must be the caller's own buffer, not storage of the filter, so it lives
            // as long as the caller keeps the buffer.
            ASSERT_EQ(out, result);
            EXPECT_STREQ(c.expected, out);
        }
        if (c.logged != nullptr) {
            EXPECT_FALSE(log.holding(c.logged).empty());
        }
    }
}

TEST(UrlFilterTest, RefusedMediaUrlIsReportedByTheFilter)
{
    UrlFilter filter;
    TestLog::CLogLines log;
    char out[256];
    EXPECT_EQ(nullptr, filter.filter("rtsp://h/media/2", out, sizeof(out)));
    EXPECT_EQ(1u, log.holding("pre filter failed, reqUrl=rtsp://h/media/2").size());
}

TEST(UrlFilterTest, AliasesAreReplacedAndBadOnesRefused)
{
    UrlFilter filter;
    struct AliasCase {
        const char* path;
        int channel;
        int subtype;
        int result;
    };
    // The second "/cam" is accepted and replaces channel 1, subtype 0 by 2 and 1. A negative
    // channel or subtype and a null path are refused with -1.
    const AliasCase aliases[] = {
        {"/cam", 1, 0, 0}, {"/cam", 2, 1, 0}, {"/neg", -1, 0, -1}, {"/neg", 0, -1, -1}, {nullptr, 1, 1, -1},
    };
    for (const AliasCase& a : aliases) {
        EXPECT_EQ(a.result, filter.addUrlMap(a.path, a.channel, a.subtype));
    }
    char out[256];
    ASSERT_NE(nullptr, filter.filter("rtsp://h/cam", out, sizeof(out)));
    EXPECT_STREQ("rtsp://h/cam/realmonitor?channel=2&subtype=1", out);
    // The refused "/neg" left no entry behind, so its URL passes through as an unknown one.
    ASSERT_NE(nullptr, filter.filter("rtsp://h/neg", out, sizeof(out)));
    EXPECT_STREQ("rtsp://h/neg", out);
}

TEST(UrlFilterTest, OutputIsCutToTheBuffer)
{
    UrlFilter filter;
    // The full answer has 44 characters, so even size 44 loses the last one to the terminator;
    // size 1 leaves room for the terminator alone and gives an empty string.
    for (int size : {1, 5, 20, 44}) {
        // One byte more than the filter is told of, filled with 'Z', shows a write past the given
        // size.
        std::vector<char> out(static_cast<size_t>(size) + 1, 'Z');
        ASSERT_NE(nullptr, filter.filter("rtsp://h/media/2/1", out.data(), size));
        std::string full = "rtsp://h/cam/realmonitor?channel=2&subtype=1";
        EXPECT_EQ(full.substr(0, static_cast<size_t>(size - 1)), std::string(out.data()));
        EXPECT_EQ('Z', out[static_cast<size_t>(size)]);
    }
    // A null URL and a null buffer are both refused, the latter even though the size passed with
    // it is not 0.
    char out[8];
    EXPECT_EQ(nullptr, filter.filter(nullptr, out, sizeof(out)));
    EXPECT_EQ(nullptr, filter.filter("rtsp://h/", nullptr, 8));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
