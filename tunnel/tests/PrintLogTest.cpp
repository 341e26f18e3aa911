/*
 * Captures what the log printer writes and checks which levels let a line out, how the source path
 * is shortened and that an oversized message is cut. Each capture is a CLogLines object built
 * before the printLog call it observes, so a case sees just its own output. The last test pins the
 * byte order helpers by single bytes and whole values.
 */
#include <gtest/gtest.h>

#include <string>

#include "tunnel/net/ByteOrder.h"
#include "tunnel/net/PrintLog.h"
#include "tunnel/tests/LogLines.h"

using namespace Orvik::NATTraver;
using TunnelTest::CLogLines;

// Each line passes the stack level first, then the base printer's own.
TEST(PrintLog, StackAndBaseLevelsDecideTogether)
{
    // In the printed rows the call level is at most the stack level and, for 1 to 5, strictly
    // below the base level: call 3 is dropped at base 3 and printed at base 4.
    const struct {
        int stackLevel;
        int baseLevel;
        int callLevel;
        const char* word; // null: nothing printed
    } cases[] = {
        {5, 3, 3, nullptr}, // info needs the base threshold raised
        {5, 4, 3, "info "},
        {5, 3, 1, "error "},
        {5, 3, 2, "warn  "},
        {5, 3, 4, nullptr},
        {5, 5, 4, "trace "},
        {5, 6, 5, "debug "},
        {5, 6, 6, nullptr}, // above the stack level
        {5, 5, 0, "trace "}, // 0 passes the filter and goes to the trace printer
        {5, 5, 9, nullptr},
        {9, 5, 9, "trace "},
        {0, 6, 1, nullptr}, // 0 silences everything
        {2, 6, 3, nullptr},
    };
    for (const auto& c : cases) {
        // The constructor takes the base level first, the reverse of the table's column order.
        CLogLines log(c.baseLevel, c.stackLevel);
        EXPECT_EQ(printLog("tunnel/net/X.cpp", 7, "f", c.callLevel, "message %d\n", 42), 0);
        std::string line = log.lineWith("<X.cpp:7>message 42");
        if (c.word == nullptr) {
            EXPECT_EQ(log.text(), "") << "stack " << c.stackLevel << " base " << c.baseLevel << " call " << c.callLevel;
        } else {
            EXPECT_NE(line.find(c.word), std::string::npos)
                << "stack " << c.stackLevel << " base " << c.baseLevel << " call " << c.callLevel << ": " << line;
        }
    }
}

TEST(PrintLog, OnlyTheFilesBaseNameIsPrinted)
{
    // Slash and backslash both separate, and the last of either wins; a trailing one leaves an
    // empty name.
    const struct {
        const char* file;
        const char* expected;
    } cases[] = {
        {"dir1/dir2\\name.ext", "<name.ext:12>m\n"},
        {"a\\b/c.cpp", "<c.cpp:12>m\n"},
        {"plain.cpp", "<plain.cpp:12>m\n"},
        {"ends/", "<:12>m\n"},
    };
    for (const auto& c : cases) {
        CLogLines log;
        printLog(c.file, 12, "Orvik::NATTraver::f", logError, "m\n");
        EXPECT_TRUE(log.contains(c.expected)) << c.file << ": " << log.text();
        EXPECT_FALSE(log.contains("Orvik::NATTraver::f"));
    }
}

TEST(PrintLog, LongMessageIsCutNotOverrun)
{
    CLogLines log;
    std::string big(20000, 'z');
    EXPECT_EQ(printLog("f.cpp", 1, "f", logError, "%s", big.c_str()), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("<f.cpp:1>zzz"), std::string::npos);
    // The bound covers the prefix as well as the message.
    EXPECT_LT(text.size(), 10240u);
}

TEST(ByteOrder, BigEndianHelpers)
{
    unsigned char b[8] = {};
    writeBE16(b, 0x0102);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[1], 0x02);
    writeBE32(b, 0x01020304);
    EXPECT_EQ(b[3], 0x04);
    writeBE64(b, 0x0102030405060708ULL);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[7], 0x08);
    EXPECT_EQ(readBE64(b), 0x0102030405060708ULL);
    // The swapped constants below hold only on a little-endian host.
    EXPECT_FALSE(hostIsBigEndian());
    EXPECT_EQ(hostToNet16(0x0102), 0x0201);
    EXPECT_EQ(hostToNet32(0x01020304u), 0x04030201u);
    EXPECT_EQ(netToHost64(hostToNet64(0x0102030405060708ULL)), 0x0102030405060708ULL);
    // Index 2 held 0x03 from the 64-bit write, so reading 0xAB proves the store.
    putByte(b, 2, 0xAB);
    EXPECT_EQ(b[2], 0xAB);
}
