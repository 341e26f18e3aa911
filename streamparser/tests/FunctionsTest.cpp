// The shared functions, the data list, the frame checks (against the frame
// builder's own checks) and the code tables.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/StreamParserApi.h"
#include "streamparser/core/FrameCheck.h"
#include "streamparser/core/FrameInfo.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/SPFunctions.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

namespace Orvik {
namespace StreamParser {
namespace {

TEST(SPFunctionsTest, PackedTime)
{
    // The fields from the top bit down are year minus 2000 (6 bits), month (4), day (5), hour (5),
    // minute (6) and second (6), so 18 comes back as 2018. The packed form has no room for
    // milliseconds, which must read 0.
    uint32_t packed = (18u << 26) | (2u << 22) | (17u << 17) | (10u << 12) | (31u << 6) | 21u;
    SP_DATE_TIME time = DecodePackedTime(packed);
    EXPECT_EQ(2018, time.year);
    EXPECT_EQ(2, time.month);
    EXPECT_EQ(17, time.day);
    EXPECT_EQ(10, time.hour);
    EXPECT_EQ(31, time.minute);
    EXPECT_EQ(21, time.second);
    EXPECT_EQ(0, time.millisecond);
}

TEST(SPFunctionsTest, SecondsAndDates)
{
    // The expected numbers are UTC, so the zone is pinned; tzset makes the C library take up the
    // changed variable. The setting is process-wide and stays in force after this test.
    setenv("TZ", "UTC", 1);
    tzset();
    // Midnight of that day is 17579 days, or 1518825600 s, after 1970; 10:31:21 adds 37881 s.
    EXPECT_EQ(1518863481, DateTimeToSeconds(2018, 2, 17, 10, 31, 21));
    SP_DATE_TIME time = SecondsToDateTime(1518863481);
    EXPECT_EQ(2018, time.year);
    EXPECT_EQ(2, time.month);
    EXPECT_EQ(21, time.second);
}

// Guards against reading the 1904-based count as a 1970-based one and
// taking 66 from the year: most dates would come out a day late.
TEST(SPFunctionsTest, Mp4SecondsKeepTheirDayAcrossLeapYears)
{
    setenv("TZ", "UTC", 1);
    tzset();
    // The two epochs lie 66 years apart with 17 leap days: 24107 days, or 2082844800 s. The row of
    // 5184000 s is 60 days, 31 of January and 29 of February, so it lands on March 1 because 1904
    // is itself a leap year.
    const struct {
        int64_t seconds;
        SP_DATE_TIME expected;
    } cases[] = {
        { 0, { 1904, 1, 1, 0, 0, 0, 0 } },
        { 2082844800, { 1970, 1, 1, 0, 0, 0, 0 } },
        { 1518863481 + int64_t(2082844800), { 2018, 2, 17, 10, 31, 21, 0 } },
        { 3800044800, { 2024, 6, 1, 0, 0, 0, 0 } },
        { 5184000, { 1904, 3, 1, 0, 0, 0, 0 } },
        // Past 2^32: only a 64-bit (version 1) header holds it.
        { 4418172245, { 2044, 1, 2, 6, 4, 5, 0 } },
    };
    for (const auto& c : cases) {
        const SP_DATE_TIME t = Mp4SecondsToDateTime(c.seconds);
        EXPECT_EQ(c.expected.year, t.year) << c.seconds;
        EXPECT_EQ(c.expected.month, t.month) << c.seconds;
        EXPECT_EQ(c.expected.day, t.day) << c.seconds;
        EXPECT_EQ(c.expected.hour, t.hour) << c.seconds;
        EXPECT_EQ(c.expected.minute, t.minute) << c.seconds;
        EXPECT_EQ(c.expected.second, t.second) << c.seconds;
    }
}

TEST(SPFunctionsTest, ByteOrderAndText)
{
    const uint8_t bytes[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    EXPECT_EQ(0x0102030405060708ull, ReadBE64(bytes));
    EXPECT_EQ(0x04030201u, SwapBE32(0x01020304));
    EXPECT_EQ(0x0201, SwapBE16(0x0102));
    char text[] = "mp4a-Z9";
    // The count limits the change to the first four characters, and the digit among them stays as
    // it is.
    ToUpperAscii(text, 4);
    EXPECT_STREQ("MP4A-Z9", text);
    // No result to compare: the call must simply return without touching the null pointer, even
    // though the count is not zero.
    ToUpperAscii(nullptr, 4);
}

TEST(SPFunctionsTest, WaveFormats)
{
    // Format tag first, expected encode type second. Several tags may share a type (2 and 17 both
    // give 13), and the last two rows show tags that map to 0.
    const int32_t pairs[][2] = { { 1, 16 }, { 2, 13 }, { 17, 13 }, { 6, 14 }, { 7, 10 }, { 20, 25 }, { 64, 11 },
        { 68, 8 }, { 85, 33 }, { 101, 34 }, { 176, 26 }, { 384, 26 }, { 16897, 15 }, { 3, 0 }, { 0, 0 } };
    for (const auto& pair : pairs) {
        EXPECT_EQ(pair[1], WaveFormatToEncodeType(pair[0])) << pair[0];
    }
}

TEST(SPFunctionsTest, AdtsHeaders)
{
    struct Case {
        uint32_t profile, frequencyIndex, channelConfig, payloadLength;
        uint8_t header[7];
    };
    // The length field counts the 7 header bytes too: payload 100 gives 107, split over 13 bits as
    // 0 in byte 3, 13 (0x0D) in byte 4 and 3 in the top bits of byte 5 (0x7F). Payload 8184 gives
    // 8191, the field's maximum; 8185 gives 8192, which wraps to 0.
    const Case cases[] = {
        // Low complexity, 44100 Hz, stereo.
        { 1, 4, 2, 100, { 0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC } },
        // Main, 48000 Hz, 5.1 (the channel field spans two bytes), the
        // longest frame.
        { 0, 3, 6, 8184, { 0xFF, 0xF1, 0x0D, 0x83, 0xFF, 0xFF, 0xFC } },
        // Fields wider than their bits are cut, the length too.
        { 5, 0x13, 9, 8185, { 0xFF, 0xF1, 0x4C, 0x40, 0x00, 0x1F, 0xFC } },
    };
    for (const Case& c : cases) {
        uint8_t header[7] = {};
        WriteAdtsHeader(c.profile, c.frequencyIndex, c.channelConfig, c.payloadLength, header);
        EXPECT_EQ(0, memcmp(c.header, header, sizeof(header))) << "payload " << c.payloadLength;
    }
}

TEST(SPDataListTest, CopiesLiveUntilCleared)
{
    CSPDataList list;
    const uint8_t bytes[] = { 1, 2, 3 };
    // An empty or null source returns null and leaves no entry behind, so the size stays 0.
    EXPECT_EQ(nullptr, list.AddCopy(bytes, 0));
    EXPECT_EQ(nullptr, list.AddCopy(nullptr, 3));
    EXPECT_EQ(0u, list.size());
    uint8_t* copy = list.AddCopy(bytes, 3);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(bytes, copy);
    EXPECT_EQ(0, memcmp(bytes, copy, 3));
    // Clearing ends the life of the copies, so the pointer from AddCopy must not be used from here
    // on.
    list.Clear();
    EXPECT_EQ(0u, list.size());
}

TEST(FrameCheckTest, KnownValues)
{
    const char* check = "123456789";
    EXPECT_EQ(0xCBF43926u, CalcCRC32(reinterpret_cast<const uint8_t*>(check), 9));
    const uint8_t five[] = { 1, 0, 0, 0, 2 };
    // The sum runs over little-endian 32-bit words, and a leftover byte counts as a word of its
    // own: 1 + 2 = 3.
    EXPECT_EQ(3u, CalcWordSum(five, 5));
    const uint8_t one[] = { 0x5A };
    // A single byte gives 0 rather than itself; two bytes give 0x5A ^ 0x0F = 0x55.
    EXPECT_EQ(0u, CalcByteXor(one, 1));
    const uint8_t two[] = { 0x5A, 0x0F };
    EXPECT_EQ(0x55u, CalcByteXor(two, 2));
    EXPECT_EQ(0u, CalcByteXor(nullptr, 4));
}

// The frame builder writes the checks the parser verifies.
TEST(FrameCheckTest, SameAsTheFrameBuilder)
{
    std::mt19937 random(7);
    // The lengths include empty input and every remainder a 4-byte word can leave, where two
    // implementations are likeliest to differ. The fixed seed repeats the same bytes on each run.
    for (int length = 0; length < 70; ++length) {
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(random());
        }
        const uint32_t n = static_cast<uint32_t>(length);
        EXPECT_EQ(StreamSvr::frameCrc32(bytes.data(), n), CalcCRC32(bytes.data(), length)) << length;
        EXPECT_EQ(StreamSvr::frameWordSum(bytes.data(), n), CalcWordSum(bytes.data(), length)) << length;
        EXPECT_EQ(StreamSvr::frameByteSum(bytes.data(), n), CalcByteSum(bytes.data(), length)) << length;
    }
}

// What the API answers a type is supported as: the support table's.
TEST(FrameInfoTest, SupportTable)
{
    const int32_t pairs[][2] = { { 194, 0 }, { 136, 0 }, { 27, 2 }, { 1000, 0 }, { 2, 0 }, { 8, 3 }, { 5, 1 },
        { 148, 3 }, { 147, 1 }, { 0, 0 }, { 9, 2 }, { 12, 1 }, { 141, 3 }, { -1, 0 } };
    for (const auto& pair : pairs) {
        // Starting at -1 keeps an output that was never written from passing as support 0.
        int32_t support = -1;
        ASSERT_EQ(0, SP_GetSupportType(pair[0], &support));
        EXPECT_EQ(pair[1], support) << pair[0];
    }
    EXPECT_EQ(SP_ERR_ARGUMENT, SP_GetSupportType(SP_STREAM_VXAV, nullptr));
}

TEST(FrameInfoTest, IndexEntryLayout)
{
    // Pins the binary layout: a field added or resized ahead of the frame type moves it off byte
    // 80 and fails here. The differing type and subtype values also reveal a swap.
    SP_INDEX_ENTRY entry = {};
    entry.frame.frame_type = SP_FRAME_VIDEO;
    entry.frame.frame_sub_type = SP_VIDEO_B;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&entry);
    int32_t type = 0;
    int32_t subType = 0;
    memcpy(&type, bytes + 80, 4);
    memcpy(&subType, bytes + 84, 4);
    EXPECT_EQ(SP_FRAME_VIDEO, type);
    EXPECT_EQ(SP_VIDEO_B, subType);
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
