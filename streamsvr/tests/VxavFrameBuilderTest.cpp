/*
 * Checks the frames that CVxavFrameBuilder lays around a payload by building them and reading the
 * bytes back. buildFrame follows the builder's calling order, and the expect helpers then compare
 * header, extension records and trailer with the payload and pass the frame through the frame
 * splitter. Further tests cover the packed local time, the checksums, the payload offset and the
 * sample rate codes. Two kinds of state outlive a test: the TZ variable, which the time tests put
 * back at their end, and the shared OSD component, which is set up only inside fresh processes.
 */
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/Infra3/Error.h"
#include "base/tests/TestSupport.h"
#include "platform/framesplit/FrameSplit.h"
#include "streamsvr/media/streamparser/VxframeModify.h"
#include "streamsvr/tests/StreamLogCapture.h"

namespace Orvik {
namespace StreamSvr {
namespace {

// Least significant byte first: 04 03 02 01 gives 0x01020304. The top byte is widened to unsigned
// so that a value from 0x80 up does not run into the sign bit of an int.
uint32_t le32(const uint8_t* at)
{
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Builds one frame around the payload the way the decoders do.
std::vector<uint8_t> buildFrame(CVxavFrameBuilder& builder, const std::string& payload, uint8_t fill = 0)
{
    // expand_len answers the whole frame's size and, through offset, where the payload belongs.
    // The fill value is what the frame holds before build, so a test can tell bytes the builder
    // wrote from bytes it left alone.
    uint32_t offset = 0;
    uint32_t total = builder.expand_len(static_cast<uint32_t>(payload.size()), offset);
    std::vector<uint8_t> frame(total, fill);
    // The payload has to be in place before build, which sums it for the data check record.
    memcpy(frame.data() + offset, payload.data(), payload.size());
    EXPECT_EQ(offset, builder.build(frame.data()));
    return frame;
}

// The extension records, each as its tag.
std::vector<uint8_t> recordTags(const std::vector<uint8_t>& frame)
{
    std::vector<uint8_t> tags;
    // Byte 22 of the header holds the length of all extension records together.
    size_t end = vxavHeaderSize + frame[22];
    for (size_t at = vxavHeaderSize; at < end;) {
        uint8_t tag = frame[at];
        tags.push_back(tag);
        bool eight = tag == vxavTagVideoFormat || tag == vxavTagDataCheck;
        // Records have no common length field: the OSD record carries its size in its second byte,
        // two kinds are 8 bytes long and the others 4. Tags 0x81, 0x80 and 0x88 thus take 4 + 4 +
        // 8 = 16 bytes. A new kind of record needs its size here, or the walk reads the wrong
        // bytes as tags.
        at += tag == vxavTagOsd ? frame[at + 1] : eight ? 8 : 4;
    }
    return tags;
}

// The frame splitter finds the frame and the same payload in it.
void expectSplitsBack(const std::vector<uint8_t>& frame, const std::string& payload)
{
    ASSERT_EQ(0, FrameSplit_Startup());
    // The buffer has room for the whole frame on top of the splitter's minimum, so a single input
    // call can take it.
    FrameSplitHandle splitter = FrameSplit_Create(static_cast<uint32_t>(frame.size()) + kFrameSplitMinBuffer);
    ASSERT_NE(nullptr, splitter);
    ASSERT_EQ(0, FrameSplit_Input(splitter, frame.data(), static_cast<uint32_t>(frame.size())));
    FrameSplitInfo info;
    ASSERT_EQ(0, FrameSplit_NextFrame(splitter, &info)) << FrameSplit_LastError(splitter);
    EXPECT_EQ(frame.size(), info.frameLength);
    EXPECT_EQ(payload, std::string(reinterpret_cast<const char*>(info.payload), info.payloadLength));
    // The splitter's kind is the header's byte 4 unchanged.
    EXPECT_EQ(frame[4], info.kind);
    FrameSplit_Close(splitter);
    FrameSplit_Cleanup();
}

// Checks what every built frame must hold, whatever its kind.
void expectWellFormed(const std::vector<uint8_t>& frame, const std::string& payload)
{
    // Guards the fixed offsets below: a shorter frame would be read out of bounds.
    ASSERT_GE(frame.size(), static_cast<size_t>(vxavHeaderSize + vxavTrailerSize));
    EXPECT_EQ(0, memcmp(frame.data(), "VXAV", 4));
    // The total length stands twice, at byte 12 and in the last four bytes, so code that changes a
    // frame's size must update both.
    EXPECT_EQ(frame.size(), le32(&frame[12]));
    EXPECT_EQ(frame.size(), vxavHeaderSize + frame[22] + payload.size() + vxavTrailerSize);
    // The header's last byte is the sum of the 23 before it, the extension length included. It has
    // to be computed after the other header fields are final.
    EXPECT_EQ(frameByteSum(frame.data(), 23), frame[23]);
    // The trailer is eight bytes: the marker in lower case, then the total length.
    EXPECT_EQ(0, memcmp(&frame[frame.size() - 8], "vxav", 4));
    EXPECT_EQ(frame.size(), le32(&frame[frame.size() - 4]));
    // Starts at a value no frame has, so a call that does not set it is noticed.
    int payloadLength = -1;
    EXPECT_EQ(vxavHeaderSize + frame[22], getVxavPayloadOffset(frame.data(), static_cast<int>(frame.size()), payloadLength));
    EXPECT_EQ(static_cast<int>(payload.size()), payloadLength);
    expectSplitsBack(frame, payload);
}

// The type may be a letter or a numeric code; tags lists the expected records in the order they
// stand in the frame.
struct LayoutCase {
    uint8_t type;
    uint16_t width;
    uint16_t height;
    uint32_t skipDataCheck;
    std::vector<uint8_t> tags;
};

TEST(VxavFrameBuilderTest, RecordsPerKindAndFormat)
{
    // The compact record 0x80 keeps width and height as eighths in one byte each. 1280x720 fits as
    // 160 and 90. 1366 is not a multiple of 8, and 2048 / 8 = 256 exceeds a byte, so those sizes
    // take the longer record 0x82. P, B and W frames have no format record, and skipping the data
    // check removes 0x88.
    const LayoutCase cases[] = {
        { 'I', 1920, 1080, 0, { 0x81, 0x80, 0x88 } }, // 240 and 135 eighths
        { 'I', 1366, 768, 0, { 0x81, 0x82, 0x88 } },
        { 'I', 1280, 720, 0, { 0x81, 0x80, 0x88 } },
        { 'I', 2048, 1536, 0, { 0x81, 0x82, 0x88 } },
        { 1, 1280, 720, 0, { 0x81, 0x80, 0x88 } },
        { 'J', 640, 480, 0, { 0x81, 0x80, 0x88 } },
        { 'A', 0, 0, 0, { 0x83, 0x96, 0x88 } },
        { 'P', 1920, 1080, 0, { 0x88 } },
        { 'B', 1920, 1080, 0, { 0x88 } },
        { 'W', 0, 0, 0, { 0x88 } },
        { 'P', 1920, 1080, 1, {} },
        { 'I', 1280, 720, 1, { 0x81, 0x80 } },
    };
    // A fixed seed, so a failing payload comes back on the next run.
    std::mt19937 random(7);
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " " << c.width << "x" << c.height);
        CVxavFrameBuilder builder;
        builder.setChannel(3);
        // Set before the encode type, which is stored for the kind of frame in force at that
        // moment.
        builder.setFrameType(c.type);
        // Four different bytes, so a wrong byte order cannot pass.
        builder.setSequence(0x01020304);
        builder.setTimestamp(0xBEEF);
        builder.setEncodeType(2);
        builder.setDeinterlace(2);
        builder.setResolution(c.width, c.height);
        builder.setFrameRate(25);
        builder.setAudioFormat(1, 2);
        builder.setAudioChannel(1, 0);
        builder.setSkipDataCheck(c.skipDataCheck);
        // Lengths from 1000 to 1006 vary the number of bytes left over after the last whole 32-bit
        // word, which the data check has to include.
        std::string payload = Orvik::Test::randomBytes(1000 + random() % 7, random);
        std::vector<uint8_t> frame = buildFrame(builder, payload);
        expectWellFormed(frame, payload);
        EXPECT_EQ(c.tags, recordTags(frame));
        EXPECT_EQ(3, frame[6]);
        EXPECT_EQ(0x01020304u, le32(&frame[8]));
        // The timestamp is stored low byte first: 0xBEEF gives EF, then BE.
        EXPECT_EQ(0xEF, frame[20]);
        EXPECT_EQ(0xBE, frame[21]);
        size_t at = vxavHeaderSize;
        for (uint8_t tag : c.tags) {
            const uint8_t* record = &frame[at];
            if (tag == vxavTagVideoFormatCompact) {
                EXPECT_EQ(2, record[1]);
                EXPECT_EQ(c.width / 8, record[2]);
                EXPECT_EQ(c.height / 8, record[3]);
            } else if (tag == vxavTagVideoFormat) {
                // The long record holds the sizes themselves, low byte first: 1366 is 0x0556,
                // stored as 56 05.
                EXPECT_EQ(c.width, record[4] | record[5] << 8);
                EXPECT_EQ(c.height, record[6] | record[7] << 8);
            } else if (tag == vxavTagDataCheck) {
                // The sum follows the tag directly, at an unaligned place, so it is read byte by
                // byte. The three bytes that fill the record up to eight are zero.
                EXPECT_EQ(frameWordSum(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), le32(record + 1));
                EXPECT_EQ(0, record[5] | record[6] | record[7]);
            }
            // Two sizes are enough here, as the expected tags include no OSD record.
            at += tag == vxavTagVideoFormat || tag == vxavTagDataCheck ? 8 : 4;
        }
    }
}

// The encode type is kept apart for audio and for video. Setting 12 while the type is 'I' leaves
// the audio value alone, and it is back once the type is 'A' again.
TEST(VxavFrameBuilderTest, SettersAndFrameTypes)
{
    CVxavFrameBuilder builder;
    builder.setFrameType('A');
    builder.setEncodeType(vxavKindAudio);
    builder.setFrameType('I');
    builder.setEncodeType(12);
    EXPECT_EQ(12, builder.getEncodeType());
    builder.setFrameType('A');
    EXPECT_EQ(vxavKindAudio, builder.getEncodeType());
    // The numeric codes 1 and 2 read back as the letters 'I' and 'P'; a type the builder does not
    // know reads back as 0.
    const std::pair<uint8_t, uint8_t> types[] = { { 1, 'I' }, { 2, 'P' }, { 'A', 'A' }, { 'B', 'B' }, { 'I', 'I' },
                                                  { 'J', 'J' }, { 'P', 'P' }, { 'W', 'W' }, { 'X', 0 } };
    for (const auto& type : types) {
        builder.setFrameType(type.first);
        EXPECT_EQ(type.second, builder.getFrameType()) << int(type.first);
    }
    EXPECT_FALSE(CVxavFrameBuilder::isLargeResolution(1920, 1080));
    EXPECT_TRUE(CVxavFrameBuilder::isLargeResolution(1920, 1084));
    EXPECT_TRUE(CVxavFrameBuilder::isLargeResolution(2048, 1536));
    EXPECT_FALSE(CVxavFrameBuilder::isLargeResolution(1280, 720));
}

TEST(VxavFrameBuilderTest, PackedLocalTime)
{
    const char* saved = getenv("TZ");
    // Copied at once, because setenv may invalidate the text getenv pointed to. Later the pointer
    // is merely compared with null.
    std::string savedZone = saved != nullptr ? saved : "";
    // A fixed zone makes the expected fields the same on every machine.
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the changed variable; not every conversion function has to look
    // at it again by itself.
    tzset();
    CVxavFrameBuilder builder;
    const time_t when = 1700000000; // 2023-11-15 06:13:20 local
    builder.setTime(when);
    EXPECT_EQ(when, builder.getTime());
    builder.setFrameType('P');
    std::vector<uint8_t> frame = buildFrame(builder, "x");
    uint32_t packed = le32(&frame[16]);
    // From the top: 6 bits of year since 2000, 4 of month, 5 of day, 5 of hour, 6 of minute and 6
    // of second. Six bits of year reach 2063.
    EXPECT_EQ(23u, packed >> 26);
    EXPECT_EQ(11u, packed >> 22 & 0xF);
    EXPECT_EQ(15u, packed >> 17 & 0x1F);
    EXPECT_EQ(6u, packed >> 12 & 0x1F);
    EXPECT_EQ(13u, packed >> 6 & 0x3F);
    EXPECT_EQ(20u, packed & 0x3F);
    // A variable that was not set before has to be removed: an empty TZ is not the same as none.
    if (saved != nullptr) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// A header's local date-time read back as the C library converts it, second
// by second across the zones' changes (a half-hour one among them), and with
// the zone switched between two frames of one minute.
TEST(VxavFrameBuilderTest, HeaderTimeFollowsEveryZoneChange)
{
    // The local date and hour at which a run of 130 minutes starts, chosen so that the zone's
    // change falls within it.
    struct Span {
        const char* zone;
        int year, month, day, hour;
    };
    // In these strings the sign is the reverse of the usual one: "CET-1" lies an hour east of UTC.
    // M3.5.0 means the last Sunday of March.
    const Span spans[] = {
        { "UTC0", 2024, 3, 31, 1 },
        { "CET-1CEST,M3.5.0,M10.5.0/3", 2024, 3, 31, 1 }, // 02:00 is skipped
        { "CET-1CEST,M3.5.0,M10.5.0/3", 2024, 10, 27, 1 }, // 02:00-03:00 twice
        { "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2024, 10, 6, 1 }, // half an hour
        { "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2024, 4, 7, 1 },
        { "<-03>3", 2024, 12, 31, 23 }, // into the next year
    };
    const char* saved = getenv("TZ");
    std::string savedZone = saved != nullptr ? saved : "";
    auto header = [](int year, int month, int day, int hour, int minute, int second) {
        // The time bytes 16 to 19 are the sole ones filled in; vxavHeaderTime is given no marker
        // or checksum to go by.
        std::vector<uint8_t> bytes(24, 0);
        uint32_t packed = static_cast<uint32_t>(year - 2000) << 26 | static_cast<uint32_t>(month) << 22
            | static_cast<uint32_t>(day) << 17 | static_cast<uint32_t>(hour) << 12
            | static_cast<uint32_t>(minute) << 6 | static_cast<uint32_t>(second);
        for (int i = 0; i < 4; ++i) {
            bytes[16 + i] = static_cast<uint8_t>(packed >> (8 * i));
        }
        return bytes;
    };
    auto direct = [](int year, int month, int day, int hour, int minute, int second) {
        struct tm local = {};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        // Leaves it to the library whether summer time applies. In an hour that occurs twice the
        // library makes a choice, and the header's reader must make the same one.
        local.tm_isdst = -1;
        return mktime(&local);
    };
    for (const Span& span : spans) {
        setenv("TZ", span.zone, 1);
        tzset();
        // Two hours and a bit from the span's hour, every second (the
        // header's field holds seconds up to 63, which roll over as the
        // library rolls them).
        for (int minute = 0; minute < 130; ++minute) {
            // Each seventh minute goes through all 64 values of the six-bit field; the others take
            // five (0, 13, 26, 39, 52), which keeps the number of conversions down.
            for (int second = 0; second < 64; second += (minute % 7 == 0 ? 1 : 13)) {
                int hour = span.hour + minute / 60;
                int day = span.day;
                int month = span.month;
                int year = span.year;
                if (hour > 23) {
                    hour -= 24;
                    // The carry is written for the span that starts on 31 December: minute 60
                    // turns 23:00 into 00:00 on 1 January. Another span that passes midnight would
                    // need a carry of its own.
                    day = 1;
                    month = 1;
                    year += 1;
                }
                std::vector<uint8_t> bytes = header(year, month, day, hour, minute % 60, second);
                ASSERT_EQ(direct(year, month, day, hour, minute % 60, second), vxavHeaderTime(bytes.data()))
                    << span.zone << " " << year << "-" << month << "-" << day << " " << hour << ":" << minute % 60
                    << ":" << second;
            }
        }
    }
    // One minute's frames read under two zones in turn.
    std::vector<uint8_t> bytes = header(2024, 6, 1, 12, 30, 5);
    setenv("TZ", "UTC0", 1);
    tzset();
    const time_t inUtc = vxavHeaderTime(bytes.data());
    EXPECT_EQ(direct(2024, 6, 1, 12, 30, 5), inUtc);
    setenv("TZ", "<+08>-8", 1);
    tzset();
    // The same clock reading eight hours east is an earlier moment: 12:30:05 there is 04:30:05 in
    // UTC. A result remembered for this minute under the first zone would be eight hours off.
    EXPECT_EQ(inUtc - 8 * 3600, vxavHeaderTime(bytes.data()));
    // The low six bits of this byte are the seconds, so 5 becomes 6 without touching the minute.
    bytes[16] = static_cast<uint8_t>(bytes[16] + 1); // the next second
    EXPECT_EQ(inUtc - 8 * 3600 + 1, vxavHeaderTime(bytes.data()));
    if (saved != nullptr) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(VxavFrameBuilderTest, Checks)
{
    const uint8_t five[] = { 1, 2, 3, 4, 5 };
    // The sum takes 32-bit words, low byte first, and adds the bytes left over as one shorter
    // number: 04030201 plus 5.
    EXPECT_EQ(0x04030201u + 5, frameWordSum(five, 5));
    const uint8_t seven[] = { 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3 };
    // Wraps at 32 bits: FFFFFFFF plus 030201 leaves 030200.
    EXPECT_EQ(0xFFFFFFFFu + 0x030201u, frameWordSum(seven, 7));
    EXPECT_EQ((1 + 2 + 3 + 4 + 5) & 0xFF, frameByteSum(five, 5));
    // 4 * 255 + 6 = 1026, of which the low byte is 2.
    EXPECT_EQ((0xFFu * 4 + 6) & 0xFF, frameByteSum(seven, 7));
    // The check is picked by its place in the table, so the order is part of the interface.
    EXPECT_EQ(&frameCrc32, FrameCheckTable[0]);
    EXPECT_EQ(&frameByteSum, FrameCheckTable[1]);
    EXPECT_EQ(&frameWordSum, FrameCheckTable[2]);
}

TEST(VxavFrameBuilderTest, Crc32EqualsPythonZlib)
{
    std::mt19937 random(11);
    // The sizes include no bytes at all, for which the CRC is 0, and lengths that are not a
    // multiple of four.
    for (size_t size : { 0, 1, 3, 64, 1001 }) {
        std::string bytes = Orvik::Test::randomBytes(size, random);
        std::string hex;
        // Unsigned, as a negative char would print as more than two hex digits.
        for (unsigned char ch : bytes) {
            char digits[3];
            snprintf(digits, sizeof(digits), "%02x", ch);
            hex += digits;
        }
        std::string expected = Orvik::Test::commandOutput("python3 -c 'import zlib; print(zlib.crc32(bytes.fromhex(\"" + hex + "\")))'");
        EXPECT_EQ(std::stoul(expected), frameCrc32(reinterpret_cast<const uint8_t*>(bytes.data()), size)) << size;
    }
}

TEST(VxavFrameBuilderTest, PayloadOffsetOfShortAndForeignBytes)
{
    // 24 bytes of header and 8 of trailer, the smallest complete frame.
    std::vector<uint8_t> frame(32, 0);
    memcpy(frame.data(), "VXAV", 4);
    frame[22] = 100;
    struct Case {
        int length;
        uint8_t extension;
        int offset;
        int payloadLength;
    } cases[] = {
        { 32, 0, 24, 0 },   // header and trailer only
        { 31, 0, 0, 0 },    // a byte short of the trailer
        { 32, 100, 0, 0 },  // records longer than the frame
        { 20, 0, 0, 0 },    // shorter than the header
    };
    for (const Case& c : cases) {
        frame[22] = c.extension;
        int payloadLength = -1;
        // A frame that starts with the marker but does not add up answers offset 0 and length 0.
        // Bytes without the marker, further down, also give offset 0 but keep their whole length,
        // so the length tells the two apart and not the offset.
        EXPECT_EQ(c.offset, getVxavPayloadOffset(frame.data(), c.length, payloadLength)) << c.length;
        EXPECT_EQ(c.payloadLength, payloadLength) << c.length;
    }
    // An H.264 start code and the first byte of a NAL unit: a raw stream without a VXAV header.
    const uint8_t raw[] = { 0, 0, 0, 1, 0x65 };
    int payloadLength = 0;
    EXPECT_EQ(0, getVxavPayloadOffset(raw, 5, payloadLength));
    EXPECT_EQ(5, payloadLength);
}

TEST(VxavFrameBuilderTest, AssistFrameType)
{
    Orvik::Test::CStreamLogCapture log;
    CVxavFrameBuilder builder;
    builder.setFrameType('W');
    builder.setSubType(6);
    // The temporary frame lives to the end of the full expression, so the pointer into it is valid
    // during the call.
    EXPECT_EQ(6, getAssistFrameType(buildFrame(builder, "data").data()));
    builder.setFrameType('I');
    EXPECT_EQ(-1, getAssistFrameType(buildFrame(builder, "data").data()));
    EXPECT_TRUE(log.contains("this is not assist frame!\n"));
    // Shorter than a VXAV header, so the marker has to be checked before further fields are read.
    const uint8_t other[] = "ABCDEFGH";
    EXPECT_EQ(-1, getAssistFrameType(other));
    EXPECT_TRUE(log.contains("this is not VXAV frame! hdr: A, B, C, D\n"));
    EXPECT_EQ(-1, getAssistFrameType(nullptr));
    EXPECT_TRUE(log.contains("param is error!\n"));
}

TEST(VxavFrameBuilderTest, SampleRateCodes)
{
    // A code is the position in this list, not a rank by size: 64000 has the last code, 13. An
    // unknown code gives -1, while an unknown rate gives 0xFF.
    const int rates[] = { 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000, 192000, 64000 };
    for (int code = 1; code <= 13; ++code) {
        EXPECT_EQ(rates[code - 1], sampleRateFromCode(code));
        EXPECT_EQ(code, sampleRateToCode(rates[code - 1]));
    }
    EXPECT_EQ(-1, sampleRateFromCode(0));
    EXPECT_EQ(-1, sampleRateFromCode(14));
    EXPECT_EQ(0xFF, sampleRateToCode(12345));
}

// The OSD component is process-wide and set once: each case runs in a fresh process.
TEST(VxavFrameBuilderTest, NoOsdAreaWithoutTheComponent)
{
    Orvik::Test::runInFreshProcess([] {
        CVxavFrameBuilder builder;
        builder.setFrameType('I');
        builder.setResolution(1280, 720);
        std::vector<uint8_t> frame = buildFrame(builder, "key");
        EXPECT_EQ((std::vector<uint8_t>{ 0x81, 0x80, 0x88 }), recordTags(frame));
    });
}

TEST(VxavFrameBuilderTest, OsdAreaFromTheComponent)
{
    Orvik::Test::runInFreshProcess([] {
        initVxframeModifyComponent();
        // Made while the component exists but has no length yet. The builder takes the length when
        // it is constructed, so the later setOsdConfig does not reach this one.
        CVxavFrameBuilder before;
        Orvik::Test::CStreamLogCapture log;
        CVxframeModify* modify = getVxframeModifyInstance();
        // One above 200, which the rounding test shows to be accepted.
        EXPECT_FALSE(modify->setOsdConfig(201));
        EXPECT_TRUE(log.contains("setOsdConfig failed, len:201"));
        // Preset, so the 0 below must come from the call: before a length is set the answer is
        // still true, with length 0.
        uint8_t length = 0xFF;
        EXPECT_TRUE(modify->getOsdConfig(length));
        EXPECT_EQ(0, length);
        EXPECT_TRUE(modify->setOsdConfig(10));
        // The first accepted length stays. The second call fails and the value remains the 16 that
        // 10 was rounded to.
        EXPECT_FALSE(modify->setOsdConfig(20));
        EXPECT_TRUE(modify->getOsdConfig(length));
        EXPECT_EQ(16, length);

        CVxavFrameBuilder builder;
        builder.setFrameType('I');
        builder.setResolution(1280, 720);
        std::string payload = "key frame";
        // Filled with 0xAA, so the zeros expected in the OSD record must have been written by the
        // builder.
        std::vector<uint8_t> frame = buildFrame(builder, payload, 0xAA);
        expectWellFormed(frame, payload);
        EXPECT_EQ((std::vector<uint8_t>{ 0x81, 0x80, 0xB1, 0x88 }), recordTags(frame));
        // The record comes after the two 4-byte records 0x81 and 0x80.
        const uint8_t* osd = &frame[vxavHeaderSize + 8];
        // The size counts the whole record, tag and size byte included.
        EXPECT_EQ(16, osd[1]);
        for (int i = 2; i < 16; ++i) {
            EXPECT_EQ(0, osd[i]) << i;
        }
        // Only I frames carry the area; a builder made before the call none.
        builder.setFrameType('P');
        EXPECT_EQ((std::vector<uint8_t>{ 0x88 }), recordTags(buildFrame(builder, payload)));
        before.setFrameType('I');
        before.setResolution(1280, 720);
        EXPECT_EQ((std::vector<uint8_t>{ 0x81, 0x80, 0x88 }), recordTags(buildFrame(before, payload)));
    });
}

// The interface's own bodies, which the object keeps for the six further
// operations: the last error 0x10030010 and false.
TEST(VxframeModifyTest, UnimplementedOperationsAnswerNotSupported)
{
    CVxframeModify modify;
    IVxframeModify& base = modify;
    typedef bool (IVxframeModify::*Operation)();
    const Operation operations[] = { &IVxframeModify::reservedOperation1, &IVxframeModify::reservedOperation2,
        &IVxframeModify::reservedOperation3, &IVxframeModify::reservedOperation4, &IVxframeModify::reservedOperation5,
        &IVxframeModify::reservedOperation6 };
    for (size_t i = 0; i < sizeof(operations) / sizeof(operations[0]); ++i) {
        // Cleared before each call, so an error left by the previous operation cannot pass for
        // this one's.
        Infra::setLastError(0);
        EXPECT_FALSE((base.*operations[i])()) << i + 1;
        EXPECT_EQ(0x10030010, Infra::getLastError()) << i + 1;
    }
    Infra::setLastError(0);
    uint8_t length = 9;
    // The qualified name bypasses the override in CVxframeModify and runs the interface's own
    // body.
    EXPECT_FALSE(base.IVxframeModify::getOsdConfig(length));
    EXPECT_EQ(0x10030010, Infra::getLastError());
}

TEST(VxframeModifyTest, RoundingAndOneSharedObject)
{
    // The stored lengths fit the given one plus 3, rounded up to a multiple of 4: 10 + 3 = 13
    // gives 16, and 2 + 3 = 5 gives 8. Even 0 yields a record of 4 bytes.
    const std::pair<uint8_t, uint8_t> cases[] = { { 0, 4 }, { 1, 4 }, { 2, 8 }, { 10, 16 }, { 200, 204 } };
    for (const auto& c : cases) {
        // A new object for each row, as a length can be set just once.
        CVxframeModify modify;
        uint8_t length = 0;
        EXPECT_TRUE(modify.setOsdConfig(c.first));
        EXPECT_TRUE(modify.getOsdConfig(length));
        EXPECT_EQ(c.second, length) << int(c.first);
    }
    Orvik::Test::runInFreshProcess([] {
        initVxframeModifyComponent();
        // A second setup must leave one object in place: both lookups and the plain accessor below
        // have to answer the same address.
        initVxframeModifyComponent();
        auto first = Component::getComponentInstance<IVxframeModify>(Component::localClassId, Component::emptyServerInfo);
        auto second = Component::getComponentInstance<IVxframeModify>(Component::localClassId, Component::emptyServerInfo);
        EXPECT_NE(nullptr, first.get());
        EXPECT_EQ(first.get(), second.get());
        EXPECT_EQ(getVxframeModifyInstance(), first.get());
    });
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
