/*
 * Checks the contracts of the bounded string helpers, the IPv4 text conversion, the bit and
 * process helpers, and systemCall. The first group works on plain buffers and tables of cases,
 * with filler bytes that reveal a write past the given size. The systemCall tests share a fixture
 * with a temporary folder and start real programs, so they need the usual Unix tools at their
 * absolute paths. They judge a call by its return value and often by the files the program left
 * behind.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/Infra3/Print.h"
#include "base/Infra3/Utils.h"
#include "base/tests/TempDir.h"

using namespace Orvik::Infra;
using Orvik::Test::CTempDir;

TEST(Utils, BoundedStrncat)
{
    // The size counts the whole destination with its terminator: "1234567" in 10 bytes leaves 10 -
    // 7 - 1 = 2 characters, so only "ab" is added. The source ends at sourceLength or at an
    // embedded null, whichever comes first, as the last case shows.
    struct Case {
        const char* start;
        size_t size;
        const char* source;
        size_t sourceLength;
        const char* expected;
        size_t appended;
    } cases[] = {
        {"1234567", 10, "abcdef", 6, "1234567ab", 2},
        {"123456789", 10, "abc", 3, "123456789", 0},
        {"", 10, "abc", 2, "ab", 2},
        {"x", 4, "abcdef", 0, "x", 0},
        {"x", 4, "ab\0cd", 5, "xab", 2},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, '#', sizeof(buf));
        strcpy(buf, c.start);
        EXPECT_EQ(boundedStrncat(buf, c.size, c.source, c.sourceLength), c.appended) << c.start << "+" << c.source;
        EXPECT_STREQ(buf, c.expected);
        // The last byte must be null even when the text is far shorter: "ab" in 10 bytes ends at
        // buf[2], yet buf[9] may not keep its '#'.
        EXPECT_EQ(buf[c.size - 1], '\0');
        EXPECT_EQ(buf[c.size], '#') << "wrote past the destination";
    }
}

TEST(Utils, BoundedStrncpyAndPrintf)
{
    char buf[16];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(boundedStrncpy(buf, 10, "abcdefghijklmnopqrst", 20), 9u);
    EXPECT_STREQ(buf, "abcdefghi");
    EXPECT_EQ(buf[10], '#');
    // The buffer still holds "abcdefghi" here, so this also proves that a terminator follows the
    // two copied characters.
    EXPECT_EQ(boundedStrncpy(buf, 10, "abc", 2), 2u);
    EXPECT_STREQ(buf, "ab");

    memset(buf, '#', sizeof(buf));
    // The result is the number of characters stored, 3, and not the 10 that snprintf would report
    // as wanted.
    EXPECT_EQ(boundedPrintf(buf, 4, "%s", "0123456789"), 3);
    EXPECT_STREQ(buf, "012");
    EXPECT_EQ(buf[4], '#');
    EXPECT_EQ(boundedPrintf(buf, 16, "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(buf, "12-ab");
    EXPECT_EQ(boundedPrintf(buf, 4, "abcd"), 3) << "exactly size characters also counts as cut";
}

TEST(Utils, DottedIpv4Text)
{
    struct Case {
        const char* text;
        uint32_t ip;
        const char* back;
    } cases[] = {
        {"192.168.1.2", 0xC0A80102u, "192.168.1.2"},
        {"10.1", 0x0A010000u, "10.1.0.0"},
        {"255.255.255.255", 0xFFFFFFFFu, "255.255.255.255"},
        {"0.0.0.0", 0, "0.0.0.0"},
        {"256.1.2.3", 0x00010203u, "0.1.2.3"},
        {"", 0, "0.0.0.0"},
        {"garbage", 0, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stringToIp(c.text), c.ip) << c.text;
        char buf[16];
        EXPECT_STREQ(ipToString(c.ip, buf, sizeof(buf)), c.back);
    }
    EXPECT_EQ(stringToIp(nullptr), 0u);
    // Seven characters and the terminator fill the eight bytes, so the address is cut after
    // "192.168".
    char small[8];
    EXPECT_STREQ(ipToString(0xC0A80102u, small, sizeof(small)), "192.168");
}

TEST(Utils, Bits)
{
    // The result is the index of the highest set bit. Zero has none and gives 0, the same answer
    // as 1, so callers must tell these two apart themselves.
    struct Case {
        uint32_t value;
        int bit;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {255, 7}, {256, 8}, {0x80000000u, 31}, {0xFFFFFFFFu, 31}};
    for (const Case& c : cases) {
        EXPECT_EQ(highestBit(c.value), c.bit) << c.value;
    }
    // On a big-endian machine the lowest address holds the highest byte, which is 0 for the value
    // 1.
    uint32_t probe = 1;
    EXPECT_EQ(isBigEndian(), *reinterpret_cast<unsigned char*>(&probe) == 0);
    EXPECT_EQ(getCurrentProcessId(), static_cast<uint64_t>(getpid()));
}

// Sets the print level to 0 for each test and to 3 afterwards, so tests that follow run with level
// 3. Each test gets its own fixture object and with it its own m_dir.
class SystemCallTest : public testing::Test {
protected:
    void SetUp() override { setPrintLevel(0); }
    void TearDown() override { setPrintLevel(3); }
    CTempDir m_dir{ "systemcall" };
};

TEST_F(SystemCallTest, RunsTheProgramWithItsArgumentsAndNoShell)
{
    // The blank in the name makes the quotes matter: split there, touch would create two other
    // files and the marker would be missing.
    std::string marker = m_dir.path("made here");
    std::string cmd = "/usr/bin/touch \"" + marker + "\"";
    EXPECT_EQ(systemCall(cmd.c_str()), 0);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);

    // A shell would run the second command; without one ';' is just an argument.
    std::string injected = m_dir.path("injected");
    cmd = "/bin/echo hi ; /usr/bin/touch " + injected;
    EXPECT_EQ(systemCall(cmd.c_str()), 0);
    EXPECT_NE(access(injected.c_str(), F_OK), 0);
}

TEST_F(SystemCallTest, WaitsForTheProgramAndIgnoresItsExitCode)
{
    std::string out = m_dir.path("late");
    // The quoted script must reach sh as one argument. The sleep delays the file, so reading
    // "done" right after the call shows that it waited.
    std::string cmd = "/bin/sh -c \"sleep 0.2; echo done > " + out + "\"";
    EXPECT_EQ(systemCall(cmd.c_str()), 0);
    std::ifstream f(out);
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line, "done");
    EXPECT_EQ(systemCall("/bin/false"), 0);
}

TEST_F(SystemCallTest, Refusals)
{
    // The -1 must come from systemCall itself: a touch that ran and failed would still give 0,
    // since exit codes are ignored.
    std::string tooLong = "/usr/bin/touch " + m_dir.path(std::string(300, 'a'));
    EXPECT_EQ(systemCall(tooLong.c_str()), -1);
    EXPECT_EQ(systemCall("/nonexistent/program arg"), -1);
    EXPECT_EQ(systemCall("   "), -1);
    EXPECT_EQ(systemCall(nullptr), -1);
    // A bare name is not looked up on PATH.
    EXPECT_EQ(systemCall("true"), -1);
}
