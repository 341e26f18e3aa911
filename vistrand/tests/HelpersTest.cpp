/*
 * Checks the helpers for text search, packed times, codeset conversion, the log file and debug
 * output, mostly with tables of inputs and expected results. Output buffers are often filled with
 * 'x' first, so that a missing terminator or a write too far shows. Tests that change the
 * environment or the standard error descriptor affect the whole process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/TestSupport.h"
#include "vistrand/Helpers.h"

using namespace MobileApi;
using Orvik::Test::CTempDir;
using Orvik::Test::readFile;

// The last match may overlap an earlier one: "aa" in "aaaa" is found at 2. An empty pattern or a
// null argument finds nothing.
TEST(HelpersTest, LastOccurrence)
{
    const char* text = "abcabcab";
    const struct {
        const char* text;
        const char* pattern;
        int offset;
    } cases[] = {
        { text, "bc", 4 }, { text, "ab", 6 }, { text, "x", -1 }, { "aaaa", "aa", 2 },
        { "aaa", "aa", 0 }, { text, "", -1 }, { "", "a", -1 },   { nullptr, "a", -1 },
        { text, nullptr, -1 },
    };
    for (const auto& c : cases) {
        const char* found = lastOccurrence(c.text, c.pattern);
        // The subtraction is only made for a match, so the row with a null text never computes an
        // offset from it.
        EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - c.text), c.offset)
            << (c.text ? c.text : "(null)") << " / " << (c.pattern ? c.pattern : "(null)");
    }
}

// The end marker counts only after the begin marker, so "<b>" with "</a>" finds nothing. The
// result points at the text after the begin marker: "<b>" starts at 10, so "two" is at 13. The
// output must hold the text and its terminator: "one" fits in 4 bytes, while 3 give null and an
// empty output.
TEST(HelpersTest, TextBetweenMarkers)
{
    const char* text = "<a>one</a><b>two</b>";
    const struct {
        const char* begin;
        const char* end;
        size_t outputSize;
        const char* output;
        int position;
    } cases[] = {
        { "<a>", "</a>", 16, "one", 3 },     { "<b>", "</b>", 16, "two", 13 }, { "<a>", "</b>", 16, "one</a><b>two", 3 },
        { "<a>", "</a>", 4, "one", 3 },      { "<a>", "</a>", 3, "", -1 },     { "<c>", "</a>", 16, "", -1 },
        { "<b>", "</a>", 16, "", -1 },
    };
    for (const auto& c : cases) {
        char output[16];
        memset(output, 'x', sizeof(output));
        const char* found = textBetween(text, c.begin, c.end, output, c.outputSize);
        EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - text), c.position) << c.begin << c.end;
        EXPECT_STREQ(output, c.output) << c.begin << c.end << c.outputSize;
    }
    EXPECT_EQ(textBetween(text, "<a>", "</a>", nullptr, 16), nullptr);
}

// Converts between two packings of the same six fields. The frame time has the year in its top
// bits and the seconds in its lowest, the other form the reverse. Years count from 2000 in six
// bits, which ends at 2063. The fields move without a calendar check, as 29 February 2038 shows.
TEST(HelpersTest, FrameTimeFields)
{
    const struct {
        int year, month, day, hour, minute, second;
    } cases[] = {
        { 2016, 7, 28, 13, 45, 59 }, { 2000, 1, 1, 0, 0, 0 }, { 2063, 12, 31, 23, 59, 59 }, { 2038, 2, 29, 6, 7, 8 },
    };
    for (const auto& c : cases) {
        uint32_t year = c.year - 2000;
        // For 2016-07-28 13:45:59 the year is 16 and the packed value 0x41F8DB7B.
        uint32_t frameTime = (year << 26) | (c.month << 22) | (c.day << 17) | (c.hour << 12) | (c.minute << 6) |
                             static_cast<uint32_t>(c.second);
        uint32_t fields = frameTimeToTimeFields(frameTime);
        EXPECT_EQ(fields & 0x3f, year);
        EXPECT_EQ((fields >> 6) & 0x0f, static_cast<uint32_t>(c.month));
        EXPECT_EQ((fields >> 10) & 0x1f, static_cast<uint32_t>(c.day));
        EXPECT_EQ((fields >> 15) & 0x1f, static_cast<uint32_t>(c.hour));
        EXPECT_EQ((fields >> 20) & 0x3f, static_cast<uint32_t>(c.minute));
        EXPECT_EQ((fields >> 26) & 0x3f, static_cast<uint32_t>(c.second));
        uint8_t bytes[4];
        timeFieldsToFrameTime(fields, bytes);
        // The lowest byte comes first: 0x41F8DB7B is stored as 7B DB F8 41.
        EXPECT_EQ(bytes[0], frameTime & 0xff);
        EXPECT_EQ(bytes[3], frameTime >> 24);
        EXPECT_EQ(readLittle32(bytes), frameTime);
    }
}

// The two top bits move to the bottom, the next two to bits 3 and 2, and the low half to the high
// half.
TEST(HelpersTest, ByteFieldsAndLittleEndian)
{
    EXPECT_EQ(swapByteFields(0xC0), 0x03);
    EXPECT_EQ(swapByteFields(0x30), 0x0C);
    EXPECT_EQ(swapByteFields(0x0F), 0xF0);
    EXPECT_EQ(restoreByteFields(0x03), 0xC0);
    // Every byte value must survive the round trip, so no two values may swap to the same result.
    for (int value = 0; value < 256; ++value) {
        EXPECT_EQ(restoreByteFields(swapByteFields(static_cast<uint8_t>(value))), value);
    }
    uint8_t bytes[4];
    writeLittle16(bytes, 0x1234);
    EXPECT_EQ(bytes[0], 0x34);
    EXPECT_EQ(bytes[1], 0x12);
    EXPECT_EQ(readLittle16(bytes), 0x1234);
    writeLittle32(bytes, 0xA1B2C3D4);
    EXPECT_EQ(bytes[0], 0xD4);
    EXPECT_EQ(bytes[3], 0xA1);
    EXPECT_EQ(readLittle32(bytes), 0xA1B2C3D4u);
}

// With 4 bytes of output only the first character of two bytes fits, since both and the terminator
// need 5. An invalid byte, or a whole character the target lacks, becomes one '?', while a
// character cut off at the end is dropped. An unknown codeset gives an empty text.
TEST(HelpersTest, ConvertsBetweenCodesets)
{
    const struct {
        const char* name;
        const char* from;
        const char* to;
        std::string input;
        size_t outputSize;
        std::string output;
    } cases[] = {
        { "UTF-8 to GB18030", "UTF-8", "GB18030", "\xE4\xB8\xAD\xE6\x96\x87", 16, "\xD6\xD0\xCE\xC4" },
        { "GB18030 to UTF-8", "GB18030", "UTF-8", "\xD6\xD0\xCE\xC4", 16, "\xE4\xB8\xAD\xE6\x96\x87" },
        { "Latin-1 to UTF-8", "ISO-8859-1", "UTF-8", "caf\xE9", 16, "caf\xC3\xA9" },
        { "only whole characters fit", "UTF-8", "GB18030", "\xE4\xB8\xAD\xE6\x96\x87", 4, "\xD6\xD0" },
        { "invalid input byte", "UTF-8", "ISO-8859-1", "a\xFF" "b", 16, "a?b" },
        { "character the target lacks", "UTF-8", "ISO-8859-1", "a\xE4\xB8\xAD" "b", 16, "a?b" },
        { "cut character at the end", "UTF-8", "ISO-8859-1", "a\xE4\xB8", 16, "a" },
        { "unknown codeset", "UTF-8", "NO-SUCH-CODESET", "abc", 16, "" },
    };
    for (const auto& c : cases) {
        char output[16];
        memset(output, 'x', sizeof(output));
        size_t written = convertText(c.from, c.to, c.input.data(), c.input.size(), output, c.outputSize);
        EXPECT_EQ(std::string(output, written), c.output) << c.name;
        EXPECT_EQ(output[written], '\0') << c.name;
    }
}

// Without a locale that names a codeset, the local text is UTF-8.
TEST(HelpersTest, LocalTextWithoutALocaleIsUtf8)
{
    // The body runs in a child process, so its change of LC_ALL does not reach the other tests.
    // The child reports through its exit code.
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "C", 1);
            bool ok = strcmp(localCodeset(), "UTF-8") == 0;
            std::string text = "\xE4\xB8\xAD-x";
            ok = ok && utf8ToLocal(text) == text && localToUtf8(text) == text;
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(HelpersTest, BoundedLocalConversions)
{
    std::string text = "abcdef";
    char output[8];
    memset(output, 'x', sizeof(output));
    // The length only has to be positive: the text runs to its terminator.
    EXPECT_EQ(utf8ToLocal(text.c_str(), 1, output, 4), 3);
    EXPECT_STREQ(output, "abc");
    // A length of 0 converts nothing, although the text itself is not empty.
    EXPECT_EQ(utf8ToLocal(text.c_str(), 0, output, 4), 0);
    // Here the output size comes first and the text length second. The length is respected, so 4
    // of the 6 characters are converted.
    EXPECT_EQ(localToUtf8(8, 4, text.c_str(), output), 4);
    EXPECT_STREQ(output, "abcd");
    // Three bytes of output leave room for two characters and the terminator.
    EXPECT_EQ(localToUtf8(3, 6, text.c_str(), output), 2);
    EXPECT_STREQ(output, "ab");
    EXPECT_EQ(localToUtf8(8, 0, text.c_str(), output), 0);

    // Into a caller's buffer: not terminated when the text fills it.
    memset(output, 'x', sizeof(output));
    EXPECT_EQ(utf8ToLocal(text, output, 6), 6);
    EXPECT_EQ(std::string(output, 7), "abcdefx");
    // With room to spare the terminator is written, but the count still excludes it.
    EXPECT_EQ(utf8ToLocal(text, output, 8), 6);
    EXPECT_STREQ(output, "abcdef");
}

TEST(HelpersTest, LogFileLinesAndLocation)
{
    CTempDir folder;
    // Points the log at the temporary folder, so the user's own log is not touched.
    setenv("XDG_STATE_HOME", folder.root().c_str(), 1);
    std::string path = logFilePath();
    EXPECT_EQ(path, folder.path("tarvelle/___vxnetsdk.log"));
    writeLogFile("hello %d", 7);
    std::vector<std::thread> writers;
    // Four threads write 50 lines each at once. With the first line that makes 201, and a line
    // torn by another writer would not match the pattern below.
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                writeLogFile("writer %d line %d", t, i);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    std::string text = readFile(path);
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\(\) (hello 7|writer \d line \d+)\n)");
    size_t lines = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        ++lines;
    }
    EXPECT_EQ(lines, 201u);
    // The date and time take 19 characters, "()" two and the space one, so the message starts at
    // 22.
    EXPECT_EQ(text.find("hello 7\n"), 22u);
    struct stat info;
    ASSERT_EQ(stat(folder.path("tarvelle").c_str(), &info), 0);
    // Only the owner may enter the folder, and below only the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link placed at the file's name is not followed.
    std::string target = folder.path("target");
    std::ofstream(target) << "kept";
    // The log file has to go first, because symlink fails when the name is taken.
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    writeLogFile("through the link");
    EXPECT_EQ(readFile(target), "kept");

    // A relative state folder is ignored for the one under the home folder.
    const char* home = getenv("HOME");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    std::string savedHome = home != nullptr ? home : "";
    setenv("XDG_STATE_HOME", "relative", 1);
    setenv("HOME", folder.root().c_str(), 1);
    EXPECT_EQ(logFilePath(), folder.path(".local/state/tarvelle/___vxnetsdk.log"));
    unsetenv("XDG_STATE_HOME");
    // An unset HOME is unset again rather than left empty, so later tests see the same
    // environment.
    if (home != nullptr) {
        setenv("HOME", savedHome.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

// Starts up to 1023 are searched, even when the name then runs past 1024. All 12 bytes must lie
// within the size: at 100 the name ends at 112, so a size of 111 misses it.
TEST(HelpersTest, ModuleNameSearch)
{
    std::vector<uint8_t> block(2048, 0);
    const char name[] = "vxnetsdk.dll";
    const struct {
        size_t at;
        size_t size;
        int found;
    } cases[] = {
        { 0, 2048, 0 }, { 100, 2048, 100 }, { 1023, 2048, 1023 }, { 1024, 2048, -1 }, { 100, 111, -1 }, { 100, 112, 100 },
    };
    for (const auto& c : cases) {
        // Wipes the name left by the previous row, which could otherwise be found first.
        std::fill(block.begin(), block.end(), 0);
        memcpy(block.data() + c.at, name, 12);
        EXPECT_EQ(findModuleName(block.data(), c.size), c.found) << c.at << " " << c.size;
    }
    EXPECT_EQ(findModuleName(nullptr, 100), -1);
}

// A kind outside 0 to 8 gives an empty string, not null, just as kind 0 does.
TEST(HelpersTest, StreamKindNames)
{
    const char* const names[] = { "", "Main", "Extra1", "Extra2", "Extra3", "Snapshot", "Object", "Auto", "Preview" };
    for (int i = 0; i < 9; ++i) {
        EXPECT_STREQ(streamKindName(i), names[i]);
    }
    EXPECT_STREQ(streamKindName(9), "");
    EXPECT_STREQ(streamKindName(-1), "");
}

TEST(HelpersTest, UpperCaseDigestAndEventReset)
{
    // Room for 32 digits and the terminator.
    char hex[33] = {};
    md5_hexstr_Up("abc", 3, hex);
    EXPECT_STREQ(hex, "900150983CD24FB0D6963F7D28E17F72");

    COSEvent event;
    // An event that was never created cannot be reset, which 0 reports.
    EXPECT_EQ(ResetEventEx(&event), 0);
    ASSERT_EQ(CreateEventEx(&event, true, true), 0);
    EXPECT_EQ(ResetEventEx(&event), 1);
    // The event was created set and manual-reset, so only the reset can make this wait time out.
    EXPECT_EQ(WaitForSingleObjectEx_Event(&event, 0), WAIT_TIMEOUT);
    CloseEventEx(&event);
}

TEST(HelpersTest, DebugPrinterCutsLongTexts)
{
    CTempDir folder;
    std::string path = folder.path("stderr");
    // Empties the stream before its descriptor is exchanged, so earlier output stays out of the
    // file.
    fflush(stderr);
    // Keeps the real standard error reachable, since dup2 below closes descriptor 2.
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    debugPrint("%s|%d", std::string(2000, 'a').c_str(), 5);
    debugPrint("short %d\n", 9);
    // Has to come before the restore, or text still buffered would go to the real standard error.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text = readFile(path);
    // The first text is cut to 1023 characters, which loses its "|5". No line break is added, so
    // the second text follows directly.
    EXPECT_EQ(text, std::string(1023, 'a') + "short 9\n");
}
