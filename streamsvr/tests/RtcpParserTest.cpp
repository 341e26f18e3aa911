/*
 * Builds RTCP reports, source descriptions and goodbyes into plain buffers and checks them byte by
 * byte, then feeds such buffers back to the parser. The size argument goes in as the room
 * available and comes out as the bytes written, so the tests set it anew before each build.
 * Expected sizes depend on the machine, because the source description carries the host name; the
 * helpers at the top work that part out. The last test cuts built packets apart at the fixed
 * report sizes, 28 bytes for a sender report and 32 for a receiver report, and joins them in other
 * orders.
 */
#include "streamsvr/protocol/RtcpParser.h"

#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

using namespace Orvik::StreamSvr;

namespace {

// Falls back to a fixed name when the system gives none. One byte of the buffer is held back, so
// the name stays terminated even when gethostname cuts it.
std::string hostName()
{
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    return host[0] != '\0' ? host : "VXDevice";
}

// The SDES length of a host name: 8 + 2 + name + end byte, padded to 4.
int sdesSize(const std::string& name) { return (8 + 2 + static_cast<int>(name.size()) + 1 + 3) & ~3; }

// Reads big-endian. The casts come before the shifts because a first byte of 0x80 or more, shifted
// by 24, would overflow an int.
uint32_t word(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8
        | at[3];
}

std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    return std::vector<uint8_t>(values.begin(), values.end());
}

std::vector<uint8_t> slice(const uint8_t* at, size_t n) { return std::vector<uint8_t>(at, at + n); }

} // namespace

TEST(RtcpParser, SenderReportCarriesTheSenderInfoAndOneSourceDescription)
{
    CRtcpParser parser(0x11223344);
    CRtcpParser::SenderInfo info = { 10, 1000, 90000 };
    parser.setSenderInfo(&info);
    uint8_t buf[200];
    int size = sizeof(buf);
    ASSERT_EQ(parser.buildSenderReport(buf, &size), buf);
    std::string host = hostName();
    ASSERT_EQ(size, 28 + sdesSize(host));
    // The length field counts 32-bit words less one: 28 / 4 - 1 = 6.
    EXPECT_EQ(slice(buf, 8), bytes({ 0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44 }));
    // The wire order differs from the struct's: the third member, 90000 = 0x15F90, comes first,
    // then the packet count 10 and the byte count 1000. Bytes 8 to 15 hold the time, which the
    // next test covers.
    EXPECT_EQ(slice(buf + 16, 4), bytes({ 0x00, 0x01, 0x5F, 0x90 }));
    EXPECT_EQ(slice(buf + 20, 4), bytes({ 0, 0, 0, 0x0A }));
    EXPECT_EQ(slice(buf + 24, 4), bytes({ 0, 0, 0x03, 0xE8 }));
    const uint8_t* sdes = buf + 28;
    EXPECT_EQ(sdes[0], 0x81);
    EXPECT_EQ(sdes[1], 202);
    // For an 8-letter host name the description takes 8 + 2 + 8 + 1 = 19 bytes, padded to 20, so
    // the field holds 4.
    EXPECT_EQ((sdes[2] << 8 | sdes[3]), sdesSize(host) / 4 - 1);
    EXPECT_EQ(word(sdes + 4), 0x11223344u);
    EXPECT_EQ(sdes[8], 1);
    EXPECT_EQ(sdes[9], host.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sdes + 10), host.size()), host);
    // 28 bytes of SR leave 7, less than the smallest SDES.
    size = 35;
    EXPECT_EQ(parser.buildSenderReport(buf, &size), nullptr);
    // A refused build leaves the caller's size as it was.
    EXPECT_EQ(size, 35);
    size = 31;
    EXPECT_EQ(parser.buildSenderReport(buf, &size), nullptr);
    EXPECT_EQ(parser.buildSenderReport(nullptr, &size), nullptr);
}

// The NTP time used to take its seconds from the calendar clock, its
// milliseconds from the process's CPU time, and multiplied them by 2^32 in
// 32 bits: one calendar reading, 64-bit arithmetic now.
TEST(RtcpParser, SenderReportTimeIsOneCalendarReading)
{
    CRtcpParser parser(1);
    uint8_t buf[200];
    // Nanoseconds stay below 2^30, so shifted by 32 they still fit 64 bits.
    auto ntpOf = [](const struct timespec& t) {
        return (static_cast<uint64_t>(t.tv_sec) + CRtcpParser::ntpEpochOffset) << 32
            | (static_cast<uint64_t>(t.tv_nsec) << 32) / 1000000000u;
    };
    for (int round = 0; round < 20; ++round) {
        struct timespec before, after;
        clock_gettime(CLOCK_REALTIME, &before);
        int size = sizeof(buf);
        ASSERT_NE(parser.buildSenderReport(buf, &size), nullptr);
        clock_gettime(CLOCK_REALTIME, &after);
        uint64_t ntp = static_cast<uint64_t>(word(buf + 8)) << 32 | word(buf + 12);
        // Clearing the low 16 bits below and setting them above allows about 15 microseconds of
        // rounding on either side of the two readings.
        EXPECT_LE(ntpOf(before) & ~0xffffull, ntp);
        EXPECT_GE(ntpOf(after) | 0xffffull, ntp);
        // Spreads the rounds over different fractions of a second.
        usleep(7000);
    }
}

TEST(RtcpParser, ReceiverReportCarriesTheReceptionBlock)
{
    CRtcpParser parser(0x01020304);
    // Two values are wider than their wire fields: 0x1FF goes out as the single byte 0xFF, and
    // 0x7012345 as the three bytes 01 23 45. The last 12 bytes of the block are expected to be
    // zero.
    CRtcpParser::ReceiverInfo info = { 0xA1B2C3D4, 0x1FF, 0x7012345, 0x0003FFFE };
    parser.setReceiverInfo(&info);
    uint8_t buf[200];
    int size = sizeof(buf);
    ASSERT_NE(parser.buildReceiverReport(buf, &size), nullptr);
    EXPECT_EQ(size, 32 + sdesSize(hostName()));
    EXPECT_EQ(slice(buf, 32),
        bytes({ 0x81, 201, 0, 7, 1, 2, 3, 4, 0xA1, 0xB2, 0xC3, 0xD4, 0xFF, 0x01, 0x23, 0x45, 0x00, 0x03, 0xFF, 0xFE, 0,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }));
    size = 35;
    EXPECT_EQ(parser.buildReceiverReport(buf, &size), nullptr);
}

TEST(RtcpParser, GoodbyeFollowsTheReportThePacketCountChooses)
{
    // A count of 0 packets selects the receiver report, any other here the sender report. The
    // 13-letter reason with its length byte takes 14 bytes, padded to 16, so the goodbye is 24
    // bytes and its length field 5. A null or empty reason leaves the bare 8 bytes.
    const struct {
        uint32_t packets;
        const char* reason;
        int report;
        int type;
        std::vector<uint8_t> bye;
    } cases[] = {
        { 0, "End of Stream", 32, 201,
            bytes({ 0x81, 203, 0, 5, 0, 0, 0, 9, 13, 'E', 'n', 'd', ' ', 'o', 'f', ' ', 'S', 't', 'r', 'e', 'a', 'm', 0,
                0 }) },
        { 7, "End of Stream", 28, 200,
            bytes({ 0x81, 203, 0, 5, 0, 0, 0, 9, 13, 'E', 'n', 'd', ' ', 'o', 'f', ' ', 'S', 't', 'r', 'e', 'a', 'm', 0,
                0 }) },
        { 7, nullptr, 28, 200, bytes({ 0x81, 203, 0, 1, 0, 0, 0, 9 }) },
        { 0, "", 32, 201, bytes({ 0x81, 203, 0, 1, 0, 0, 0, 9 }) },
    };
    for (const auto& c : cases) {
        CRtcpParser parser(9);
        parser.reset();
        CRtcpParser::SenderInfo info = { c.packets, 1, 1 };
        parser.setSenderInfo(&info);
        uint8_t buf[200];
        int size = sizeof(buf);
        // A null reason still comes with a length of 13, which must not bring a reason into the
        // packet.
        int reasonLength = c.reason != nullptr ? static_cast<int>(std::strlen(c.reason)) : 13;
        ASSERT_NE(parser.buildBye(buf, &size, c.reason, reasonLength), nullptr);
        EXPECT_EQ(buf[1], c.type);
        // The goodbye follows the report directly, with no source description between them.
        EXPECT_EQ(size, c.report + static_cast<int>(c.bye.size()));
        EXPECT_EQ(slice(buf + c.report, c.bye.size()), c.bye);
    }
    CRtcpParser parser(9);
    uint8_t buf[40];
    int size = 35;
    EXPECT_EQ(parser.buildBye(buf, &size, "x", 1), nullptr);
    // The reason is dropped when it does not fit; the bare goodbye does.
    size = 40;
    ASSERT_NE(parser.buildBye(buf, &size, "End of Stream", 13), nullptr);
    // 32 bytes of receiver report and 8 of bare goodbye; with the reason it would take 56.
    EXPECT_EQ(size, 40);
}

TEST(RtcpParser, ParseCountsValidPacketsUntilTheWalkStops)
{
    CRtcpParser writer(0x55);
    CRtcpParser::SenderInfo info = { 3, 300, 3000 };
    writer.setSenderInfo(&info);
    uint8_t srSdes[200];
    int srSdesSize = sizeof(srSdes);
    ASSERT_NE(writer.buildSenderReport(srSdes, &srSdesSize), nullptr);
    uint8_t srBye[200];
    int srByeSize = sizeof(srBye);
    ASSERT_NE(writer.buildBye(srBye, &srByeSize, "End of Stream", 13), nullptr);
    std::vector<uint8_t> compound(srSdes, srSdes + srSdesSize);
    // Skips the second sender report, so the compound holds one report, one description and one
    // goodbye.
    compound.insert(compound.end(), srBye + 28, srBye + srByeSize);
    std::vector<uint8_t> sdesFirst(srSdes + 28, srSdes + srSdesSize);
    sdesFirst.insert(sdesFirst.end(), srSdes, srSdes + 28);
    CRtcpParser rr(1);
    uint8_t rrBuf[200];
    int rrSize = sizeof(rrBuf);
    ASSERT_NE(rr.buildReceiverReport(rrBuf, &rrSize), nullptr);
    std::vector<uint8_t> rrStray(rrBuf, rrBuf + 32);
    rrStray.insert(rrStray.end(), { 1, 2, 3 });
    std::vector<uint8_t> pastEnd(rrBuf, rrBuf + rrSize);
    // Byte 34 is the high byte of the description's length, as the description starts at 32.
    pastEnd[34] = 0x7f; // the SDES length points past the data
    std::vector<uint8_t> byeThenMore(srBye + 28, srBye + srByeSize);
    byeThenMore.insert(byeThenMore.end(), srSdes, srSdes + srSdesSize);
    std::vector<uint8_t> badVersion(rrBuf, rrBuf + rrSize);
    // The top two bits of 0x41 give version 1, where RTCP has 2.
    badVersion[32] = 0x41;
    const struct {
        const char* name;
        std::vector<uint8_t> data;
        bool compoundRule;
        int count;
        int bye;
    } cases[] = {
        { "SR SDES BYE", compound, true, 3, 1 },
        { "SDES first under the rule", sdesFirst, true, 0, 0 },
        { "SDES first without the rule", sdesFirst, false, 2, 0 },
        { "RR and stray bytes", rrStray, true, 1, 0 },
        { "length past the data", pastEnd, true, 1, 0 },
        { "nothing behind BYE is read", byeThenMore, false, 1, 1 },
        { "bad version", badVersion, true, 1, 0 },
        { "short", bytes({ 0x80, 200, 0 }), false, 0, 0 },
    };
    CRtcpParser parser(2);
    for (const auto& c : cases) {
        // Starts at a value no case expects, so a 0 shows that the parser wrote it.
        int bye = 7;
        EXPECT_EQ(parser.parseData(c.data.data(), static_cast<int>(c.data.size()), &bye, c.compoundRule), c.count)
            << c.name;
        EXPECT_EQ(bye, c.bye) << c.name;
    }
    std::vector<uint32_t> leaving;
    int bye = 0;
    parser.parseData(compound.data(), static_cast<int>(compound.size()), &bye, true, &leaving);
    // The list receives the SSRC named in the goodbye.
    EXPECT_EQ(leaving, std::vector<uint32_t>({ 0x55 }));
    EXPECT_EQ(parser.parseData(nullptr, 10, &bye, false), 0);
}
