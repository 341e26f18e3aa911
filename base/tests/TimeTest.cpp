/*
 * Checks CTime against answers obtained without it: a table that python's zoneinfo computes for
 * four zones, and hand-written tables of fields and texts. Plain numbers go through timeOf into a
 * CTime and come back through fieldsText, so a mistake in CTime::format cannot hide one elsewhere.
 * The setter tests put fakes behind CTime's replaceable procs and count the calls that reach them.
 * TZ, the default pattern, the procs and the last error outlive a test, so guards and fixtures put
 * them back, and a global environment stands between the built-in setter and the real clock.
 */
#include "base/Infra3/Time.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Infra3/Error.h"

using Orvik::Infra::CTime;
using Orvik::Infra::getLastError;
using Orvik::Infra::setLastError;

namespace {

// Has to equal the pattern CTime starts with: InitialSettings compares the two, and
// TimeSettingsTest sets this one again after its tests.
const char* const kInitialPattern = "yyyy-MM-dd HH:mm:ss";
// Keeps the separators written in the pattern. Without it "yyyy/M/d" gives 2009-3-7 under the
// initial settings, with it 2009/3/7.
const int kKeep = CTime::formatKeepSeparators;
// Takes the order of day, month and year from the pattern. format then asserts if the date letters
// form no known order, as in "MM-yyyy-dd".
const int kOrder = CTime::formatOrderFromPattern;
// Lets the pattern overrule the default pattern in both directions: under a 12-hour default "HH:mm
// t" gives 01:05 PM, and with this flag 13:05.
const int k12Hour = CTime::format12HourFromPattern;

// Holds out-of-range numbers such as month 13 unchanged, so a table can describe input that the
// CTime constructor would clamp.
struct Fields {
    int year, month, day, hour, minute, second;
};

// The constructor normalises, so the result has its fields in range and its weekday derived.
CTime timeOf(const Fields& f) { return CTime(f.year, f.month, f.day, f.hour, f.minute, f.second); }

// The fields as text, written without CTime::format so that format itself can be checked.
std::string fieldsText(const CTime& t)
{
    // The usual text takes 19 characters and the terminator; snprintf cuts anything beyond 63
    // instead of writing past the end.
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

// Formats into a buffer of the documented size (four times the pattern length plus one).
std::string formatted(const CTime& t, const char* pattern, int flags)
{
    // For a null pattern format uses the default one, so the size must come from that. c_str() is
    // read within the same full expression, which keeps it valid even if the getter returns a
    // temporary.
    const size_t patternLength = strlen(pattern != nullptr ? pattern : CTime::getFormatString().c_str());
    // The filler makes a missing terminator visible: strnlen then finds no zero and returns
    // buf.size(), which fails the check below. An empty pattern leaves room for the terminator
    // alone.
    std::vector<char> buf(4 * patternLength + 1, 'X');
    t.format(buf.data(), pattern, flags);
    const size_t written = strnlen(buf.data(), buf.size());
    EXPECT_LT(written, buf.size()) << "format overran a buffer of four times the pattern length plus one";
    return std::string(buf.data(), written);
}

// Pins TZ for the lifetime of the object and restores the previous value.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        const char* previous = getenv("TZ");
        m_hadZone = previous != nullptr;
        if (m_hadZone) {
            // Copied at once, because the setenv below may invalidate the pointer that getenv
            // returned.
            m_previous = previous;
        }
        // The last argument allows overwriting; with 0 a TZ already set by the caller would win.
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again. localtime_r is not required to do that by itself.
        tzset();
    }
    ~ScopedTimeZone()
    {
        // An unset TZ means the system's default zone while an empty one does not, so the flag
        // decides between setting and unsetting.
        if (m_hadZone) {
            setenv("TZ", m_previous.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore TZ a second time, possibly in the middle of another object's lifetime.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_hadZone = false;
    std::string m_previous;
};

// No test may reach the machine's clock: until a test installs its own fake,
// every write through the built-in setter fails the test and is refused.
bool refuseRealClockWrite(const CTime& time)
{
    ADD_FAILURE() << "the built-in time setter tried to write the system clock with " << fieldsText(time);
    // False is how a writer reports refusal; the built-in setter turns it into errorClockRefused,
    // so the call under test fails as well.
    return false;
}

// gtest sets a global environment up before the first test and tears it down after the last, so
// the refusing writer lies beneath the fixtures. TimeSetterTest saves it, installs its own fake,
// and puts it back afterwards.
class SystemClockGuard : public ::testing::Environment {
public:
    void SetUp() override { m_saved = CTime::setSystemClockWriter(CTime::ClockWriteProc(&refuseRealClockWrite)); }
    void TearDown() override { CTime::setSystemClockWriter(m_saved); }

private:
    CTime::ClockWriteProc m_saved;
};

// Registered during static initialisation, before the tests run. gtest takes ownership and deletes
// the object; the variable exists so that the call has a place at namespace scope.
[[maybe_unused]] ::testing::Environment* const s_clockGuard = ::testing::AddGlobalTestEnvironment(new SystemClockGuard);

// ---------------------------------------------------------------------------
// Reference table: python's datetime/zoneinfo computes, for each instant and
// zone, the local wall time, weekday, the instants that show that wall time
// (two inside a repeated hour), the zone-free calendar seconds of the wall
// time and the strftime texts equivalent to our patterns.

// Instants in UTC seconds; the comment gives the UTC time.
const uint64_t kInstants[] = {
    86400, // 1970-01-02 00:00:00
    5142896, // 1970-03-01 12:34:56
    646804800, // 1990-07-01 04:00:00 (Shanghai kept summer time 1986-1991)
    951782399, // 2000-02-28 23:59:59
    951782400, // 2000-02-29 00:00:00
    1236402249, // 2009-03-07 05:04:09
    1336288089, // 2012-05-06 07:08:09
    1610712000, // 2021-01-15 12:00:00 winter
    1626350400, // 2021-07-15 12:00:00 summer
    1616893199, // 2021-03-28 00:59:59 Berlin: last second of winter time
    1616893200, // 2021-03-28 01:00:00 Berlin: first second of summer time
    1635638399, // 2021-10-30 23:59:59 Berlin: 01:59:59 summer time, before the repeated hour
    1635640200, // 2021-10-31 00:30:00 Berlin: 02:30 summer time (repeated hour, first pass)
    1635641999, // 2021-10-31 00:59:59 Berlin: last second of summer time
    1635642000, // 2021-10-31 01:00:00 Berlin: 02:00 winter time (repeated hour, second pass)
    1635643800, // 2021-10-31 01:30:00 Berlin: 02:30 winter time
    1635645600, // 2021-10-31 02:00:00 Berlin: 03:00 winter time, after the repeated hour
    1615705199, // 2021-03-14 06:59:59 New York: last second of winter time
    1615705200, // 2021-03-14 07:00:00 New York: first second of summer time
    1636261199, // 2021-11-07 04:59:59 New York: 00:59:59 summer time
    1636263000, // 2021-11-07 05:30:00 New York: 01:30 summer time (repeated hour)
    1636264800, // 2021-11-07 06:00:00 New York: 01:00 winter time (repeated hour)
    1636266600, // 2021-11-07 06:30:00 New York: 01:30 winter time (repeated hour)
    1636268400, // 2021-11-07 07:00:00 New York: 02:00 winter time
    1735660800, // 2024-12-31 16:00:00 (midnight of the new year in Shanghai)
    2145916799, // 2037-12-31 23:59:59
    2147483648, // 2038-01-19 03:14:08, past 32-bit seconds
    2161512000, // 2038-06-30 12:00:00 summer time from the zone's rule string
};

// Pairs a format call with the strftime format that must give the same text. The index in
// kPatterns ties everything together: format i becomes text column i of the python output and
// texts[i] of a row.
struct PatternCase {
    const char* pattern;
    int flags;
    const char* strftimeFormat;
    bool parsesBack; // four-digit year and six numbers in the text
};

// Rows without kOrder depend on the process-wide date order, and those without kKeep on its
// separator, so they match only while the initial default pattern is in force. "%-m" and "%-H" are
// the glibc spelling for a number without its leading zero.
const PatternCase kPatterns[] = {
    { "yyyy-MM-dd HH:mm:ss", 0, "%Y-%m-%d %H:%M:%S", true },
    { "MM/dd/yyyy hh:mm:ss t", kKeep | kOrder | k12Hour, "%m/%d/%Y %I:%M:%S %p", true },
    { "dd.MM.yyyy HH:mm:ss", kKeep | kOrder, "%d.%m.%Y %H:%M:%S", true },
    { "dd.MM.yy H:m:s", kKeep | kOrder, "%d.%m.%y %-H:%-M:%-S", false },
    { "yyyy/M/d h:mm t", kKeep | k12Hour, "%Y/%-m/%-d %-I:%M %p", false },
    { "yyyyMMddHHmmss", 0, "%Y%m%d%H%M%S", false },
};

// Prints one tab-separated line per instant: the instant, seven local numbers in one cell, the
// first and last instant showing that wall time, the calendar seconds, then one text per format.
// fold selects the reading of a repeated hour: 02:30 in Berlin on 2021-10-31 gives 1635640200 and
// 1635643800, while elsewhere both readings agree. The script must stay free of single quotes,
// because shellQuoted wraps it in them.
const char* const kReferenceScript = R"(
import calendar, datetime, sys, zoneinfo
zone = zoneinfo.ZoneInfo(sys.argv[1])
for text in sys.argv[2].split(","):
    local = datetime.datetime.fromtimestamp(int(text), zone)
    wall = local.replace(tzinfo=None)
    showing = [int(wall.replace(tzinfo=zone, fold=f).timestamp()) for f in (0, 1)]
    cells = [text, local.strftime("%Y %m %d %H %M %S %w"), str(min(showing)), str(max(showing)),
             str(calendar.timegm(wall.timetuple()))]
    print("\t".join(cells + [local.strftime(f) for f in sys.argv[3:]]))
)";

struct ReferenceRow {
    uint64_t utc = 0;
    Fields local {};
    // Counted from Sunday as 0, as %w prints it; -1 is no weekday.
    int wday = -1;
    uint64_t firstUtc = 0; // the instants showing the same wall time: equal
    uint64_t lastUtc = 0; // unless the wall time lies in a repeated hour
    // The wall time read as if it were UTC, so it differs from utc by the zone's offset at that
    // instant.
    int64_t calendarSeconds = 0;
    std::vector<std::string> texts; // one per kPatterns entry
};

// Between single quotes the shell takes characters literally, so the script's newlines and the %
// signs arrive unchanged. A single quote inside the text would end the quoting, which is why the
// texts may not hold one.
std::string shellQuoted(const std::string& text)
{
    EXPECT_EQ(text.find('\''), std::string::npos) << text;
    return "'" + text + "'";
}

// Keeps empty cells: n tabs give n + 1 cells, and an empty line gives one empty cell. The cell
// count check in loadReference relies on this.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        cells.push_back(line.substr(start, tab - start));
    }
    // No tab follows the last cell, so the loop leaves it over.
    cells.push_back(line.substr(start));
    return cells;
}

// Runs /usr/bin/python3 (the system one) and reads its table; error is set on failure.
std::vector<ReferenceRow> loadReference(const char* zone, std::string& error)
{
    std::string instants;
    for (uint64_t instant : kInstants) {
        // The first instant gets no comma in front, since python's int() would fail on an empty
        // entry.
        instants += (instants.empty() ? "" : ",") + std::to_string(instant);
    }
    // The argument order is fixed by the script: argv[1] is the zone, argv[2] the instants, and
    // argv[3] onwards the formats.
    std::string command = "/usr/bin/python3 -c " + shellQuoted(kReferenceScript) + " " + shellQuoted(zone) + " "
        + shellQuoted(instants);
    for (const PatternCase& p : kPatterns) {
        command += " " + shellQuoted(p.strftimeFormat);
    }
    // popen goes through the shell, hence the quoting, and captures standard output only. Python's
    // error messages go to the test's own stderr.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        error = "cannot start /usr/bin/python3";
        return {};
    }
    std::string output;
    char chunk[4096];
    // Reads to the end before pclose; closing early could break the pipe while python is still
    // writing.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        output.append(chunk, n);
    }
    const int status = pclose(pipe);
    // pclose returns the wait status, not the exit code. If python3 is missing, popen still
    // succeeds because the shell starts, and the shell's exit code 127 arrives here as 32512.
    if (status != 0) {
        error = "/usr/bin/python3 failed with status " + std::to_string(status) + ": " + output;
        return {};
    }

    std::vector<ReferenceRow> rows;
    size_t start = 0;
    // Takes lines that end in a newline. A cut-off last line is left out and then shows up in the
    // row count below.
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::vector<std::string> cells = splitTabs(output.substr(start, end - start));
        ReferenceRow row;
        Fields& f = row.local;
        // Five cells come before the texts, so with six patterns a line has 11. The count is
        // tested first, which guarantees that cells[1] exists when sscanf reads it.
        if (cells.size() != 5 + std::size(kPatterns)
            || sscanf(cells[1].c_str(), "%d %d %d %d %d %d %d", &f.year, &f.month, &f.day, &f.hour, &f.minute,
                   &f.second, &row.wday)
                != 7) {
            error = "unexpected reference line: " + output.substr(start, end - start);
            return {};
        }
        row.utc = std::stoull(cells[0]);
        row.firstUtc = std::stoull(cells[2]);
        row.lastUtc = std::stoull(cells[3]);
        row.calendarSeconds = std::stoll(cells[4]);
        row.texts.assign(cells.begin() + 5, cells.end());
        rows.push_back(row);
    }
    // Callers recognise failure by an empty vector. That is unambiguous because kInstants has
    // entries, so a complete table is not empty.
    if (rows.size() != std::size(kInstants)) {
        error = "reference has " + std::to_string(rows.size()) + " rows: " + output;
        return {};
    }
    return rows;
}

std::string traceOf(const ReferenceRow& row)
{
    return "UTC seconds " + std::to_string(row.utc) + ", local " + fieldsText(timeOf(row.local));
}

// gtest builds a new fixture object for each test and zone, so the table is loaded anew each time.
// The zone is pinned during construction, before SetUp, and restored in the destructor, after the
// test body.
class TimeZoneReferenceTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        std::string error;
        m_rows = loadReference(GetParam(), error);
        // A fatal failure in SetUp makes gtest skip the test body. Without it the loops would run
        // over no rows and pass.
        ASSERT_FALSE(m_rows.empty()) << error;
    }

    ScopedTimeZone m_zone { GetParam() };
    std::vector<ReferenceRow> m_rows;
};

// Guards against a summer instant read an hour off: the conversions take the
// daylight-saving bias, which the zone rows of summer times need.
TEST_P(TimeZoneReferenceTest, SetUtcSecondsGivesTheLocalWallTimeWithDaylightSaving)
{
    for (const ReferenceRow& row : m_rows) {
        SCOPED_TRACE(traceOf(row));
        const CTime constructed(row.utc);
        EXPECT_EQ(fieldsText(constructed), fieldsText(timeOf(row.local)));
        EXPECT_EQ(constructed.wday, row.wday);

        // Starts from unrelated fields, so one that setUtcSeconds failed to overwrite would show.
        CTime reused(2001, 2, 3, 4, 5, 6);
        reused.setUtcSeconds(row.utc);
        EXPECT_EQ(fieldsText(reused), fieldsText(timeOf(row.local)));
        EXPECT_EQ(reused.wday, row.wday);
    }
}

// Guards against a summer wall time converted an hour off, as above.
TEST_P(TimeZoneReferenceTest, ToUtcSecondsReadsTheFieldsAsLocalTimeWithDaylightSaving)
{
    for (const ReferenceRow& row : m_rows) {
        SCOPED_TRACE(traceOf(row));
        const uint64_t utc = timeOf(row.local).toUtcSeconds();
        // The fields do not say which pass of a repeated hour is meant. For New York's 01:30 on
        // 2021-11-07 both 1636263000 and 1636266600 are accepted; outside such hours the answer
        // must be exact.
        if (row.firstUtc == row.lastUtc) {
            EXPECT_EQ(utc, row.utc);
        } else {
            // A wall time of the repeated hour names two instants; either reading is right.
            EXPECT_TRUE(utc == row.firstUtc || utc == row.lastUtc)
                << utc << " is neither " << row.firstUtc << " nor " << row.lastUtc;
        }
    }
}

TEST_P(TimeZoneReferenceTest, FormatMatchesStrftime)
{
    for (const ReferenceRow& row : m_rows) {
        SCOPED_TRACE(traceOf(row));
        const CTime t(row.utc);
        // One index serves both arrays, because loadReference passes the formats to python in
        // table order.
        for (size_t i = 0; i < std::size(kPatterns); ++i) {
            EXPECT_EQ(formatted(t, kPatterns[i].pattern, kPatterns[i].flags), row.texts[i])
                << "pattern " << kPatterns[i].pattern << " flags " << kPatterns[i].flags;
        }
    }
}

TEST_P(TimeZoneReferenceTest, ParseReadsTheStrftimeText)
{
    for (const ReferenceRow& row : m_rows) {
        SCOPED_TRACE(traceOf(row));
        for (size_t i = 0; i < std::size(kPatterns); ++i) {
            // Some texts lack what parse needs: "%Y%m%d%H%M%S" gives one long run of digits, and
            // "%y" loses the century.
            if (!kPatterns[i].parsesBack) {
                continue;
            }
            CTime parsed(2001, 2, 3, 4, 5, 6);
            EXPECT_TRUE(parsed.parse(row.texts[i].c_str(), kPatterns[i].pattern))
                << row.texts[i] << " with " << kPatterns[i].pattern;
            EXPECT_EQ(fieldsText(parsed), fieldsText(timeOf(row.local))) << row.texts[i];
            // The text carries no weekday, so parse has to derive it from the date.
            EXPECT_EQ(parsed.wday, row.wday) << row.texts[i];
        }
    }
}

TEST_P(TimeZoneReferenceTest, ArithmeticUsesZoneFreeCalendarSeconds)
{
    const CTime epoch(1970, 1, 1, 0, 0, 0);
    for (const ReferenceRow& row : m_rows) {
        SCOPED_TRACE(traceOf(row));
        const CTime local = timeOf(row.local);
        // In Shanghai the instant 1735660800 shows as 2025-01-01 00:00:00. The difference must be
        // 1735689600, which is 28800 more, because subtraction works on the fields and leaves the
        // zone out.
        EXPECT_EQ(local - epoch, row.calendarSeconds);
        EXPECT_EQ(fieldsText(epoch + row.calendarSeconds), fieldsText(local));
    }
}

// gtest allows only letters, digits and underscores in these names, so "Asia/Shanghai" becomes
// Asia_Shanghai. The results must also differ from one another.
std::string zoneTestName(const ::testing::TestParamInfo<const char*>& info)
{
    std::string name = info.param;
    for (char& c : name) {
        // isalnum is undefined for negative values other than EOF, which a plain char can hold;
        // the cast prevents that.
        c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// Covers a zero offset, an eastern zone with summer time only in its past, and zones on both sides
// of UTC that still switch.
INSTANTIATE_TEST_SUITE_P(Zones, TimeZoneReferenceTest,
    ::testing::Values("UTC", "Asia/Shanghai", "Europe/Berlin", "America/New_York"), zoneTestName);

// disableTimeZone switches the zone off for the rest of the process, so it runs in a child.
TEST(TimeZoneSwitchDeathTest, DisabledZoneConvertsWithoutAnyZone)
{
    std::string error;
    // Loaded outside the child so that the ASSERT can report a python failure as such. UTC rows
    // are the right answer there: with the zone off, the wall time equals UTC although TZ names
    // Berlin.
    const std::vector<ReferenceRow> utcRows = loadReference("UTC", error);
    ASSERT_FALSE(utcRows.empty()) << error;
    // Expectations that fail in the child would not reach the parent, so mismatches are counted by
    // hand and reported through the exit code; gtest shows the child's stderr if that code is
    // wrong. The block must not contain a comma outside parentheses, because the macro would split
    // its arguments there.
    EXPECT_EXIT(
        {
            ScopedTimeZone zone("Europe/Berlin");
            int mismatches = CTime::disableTimeZone() == 0 ? 0 : 1;
            for (const ReferenceRow& row : utcRows) {
                const CTime t(row.utc);
                const uint64_t back = timeOf(row.local).toUtcSeconds();
                if (fieldsText(t) != fieldsText(timeOf(row.local)) || t.wday != row.wday || back != row.utc) {
                    fprintf(stderr, "%s: got %s wday %d, back %llu\n", traceOf(row).c_str(), fieldsText(t).c_str(),
                        t.wday, static_cast<unsigned long long>(back));
                    ++mismatches;
                }
            }
            exit(mismatches == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Normalisation, arithmetic and comparison.

TEST(TimeTest, NormalizeClampsTheFieldsAndDerivesTheWeekday)
{
    // Fields are clamped, not carried: 22:60:60 becomes 22:59:59, not 23:01:00. The day is limited
    // by the length of the clamped month, so 2024-02-30 becomes the 29th. An hour above 23 pulls
    // minute and second to 59 as well, which is why 24:00:00 and even 24:61:-1 give 23:59:59,
    // while a second of -1 after hour -5 gives 0.
    const struct {
        Fields in;
        const char* out;
        int wday;
    } cases[] = {
        { { 1969, 13, 32, 24, 61, -1 }, "1970-12-31 23:59:59", 4 },
        { { 2040, 1, 1, 0, 0, 0 }, "2038-01-01 00:00:00", 5 },
        { { 2000, 2, 29, 12, 0, 0 }, "2000-02-29 12:00:00", 2 }, // divisible by 400: leap year
        { { 2001, 2, 29, 12, 0, 0 }, "2001-02-28 12:00:00", 3 },
        { { 2024, 2, 30, 12, 30, 30 }, "2024-02-29 12:30:30", 4 },
        { { 1970, 1, 1, 0, 0, 0 }, "1970-01-01 00:00:00", 4 },
        { { 2024, 0, 0, -5, -1, -1 }, "2024-01-01 00:00:00", 1 },
        { { 2024, 4, 31, 22, 60, 60 }, "2024-04-30 22:59:59", 2 },
        { { 2024, 4, 30, 24, 0, 0 }, "2024-04-30 23:59:59", 2 },
        { { 2038, 12, 31, 23, 59, 59 }, "2038-12-31 23:59:59", 5 },
    };
    for (const auto& c : cases) {
        const CTime constructed = timeOf(c.in);
        EXPECT_EQ(fieldsText(constructed), c.out);
        EXPECT_EQ(constructed.wday, c.wday) << c.out;

        // Assigning the fields one by one brings them to normalize unclamped; the six-number
        // constructor would already have corrected them.
        CTime raw;
        raw.year = c.in.year, raw.month = c.in.month, raw.day = c.in.day;
        raw.hour = c.in.hour, raw.minute = c.in.minute, raw.second = c.in.second;
        // No valid weekday, so a normalize that left wday alone would be noticed.
        raw.wday = -7;
        raw.normalize();
        EXPECT_EQ(fieldsText(raw), c.out);
        EXPECT_EQ(raw.wday, c.wday) << c.out;
    }
}

TEST(TimeTest, EpochIsAThursdayAtZeroCalendarSeconds)
{
    const CTime epoch(1970, 1, 1, 0, 0, 0);
    EXPECT_EQ(epoch.wday, 4);
    EXPECT_EQ(epoch - CTime(1970, 1, 1, 0, 0, 0), 0);
    // No zone needs pinning here, because subtraction does not consult TZ.
    EXPECT_EQ(CTime(2009, 3, 7, 5, 4, 9) - epoch, 1236402249);
}

// The operators never look at the zone: under a zone with summer time an
// hour added at the switch is still one calendar hour.
TEST(TimeTest, ArithmeticMovesByCalendarSeconds)
{
    ScopedTimeZone zone("Europe/Berlin");
    // The rows cover leap days, the end of a year and both Berlin switches. 01:30 plus 3600 on
    // 2021-03-28 lands on 02:30, a time that Berlin's clocks skip, because the sum is taken on the
    // calendar.
    const struct {
        Fields from;
        int64_t seconds;
        Fields to;
    } cases[] = {
        { { 2000, 2, 28, 23, 59, 59 }, 1, { 2000, 2, 29, 0, 0, 0 } },
        { { 2001, 2, 28, 23, 59, 59 }, 1, { 2001, 3, 1, 0, 0, 0 } },
        { { 2012, 3, 1, 0, 0, 0 }, -1, { 2012, 2, 29, 23, 59, 59 } },
        { { 2037, 12, 31, 23, 59, 59 }, 1, { 2038, 1, 1, 0, 0, 0 } },
        { { 1970, 1, 2, 0, 0, 0 }, -86400, { 1970, 1, 1, 0, 0, 0 } },
        { { 2021, 3, 28, 1, 30, 0 }, 3600, { 2021, 3, 28, 2, 30, 0 } },
        { { 2021, 10, 31, 2, 30, 0 }, 3600, { 2021, 10, 31, 3, 30, 0 } },
        { { 2021, 3, 28, 1, 0, 0 }, 3 * 3600, { 2021, 3, 28, 4, 0, 0 } },
        { { 2009, 3, 7, 5, 4, 9 }, 365 * 86400, { 2010, 3, 7, 5, 4, 9 } },
    };
    for (const auto& c : cases) {
        const CTime from = timeOf(c.from);
        const CTime to = timeOf(c.to);
        SCOPED_TRACE(fieldsText(from) + " + " + std::to_string(c.seconds));
        EXPECT_EQ(fieldsText(from + c.seconds), fieldsText(to));
        EXPECT_EQ((from + c.seconds).wday, to.wday);
        // Subtraction has two forms: a time minus seconds gives a time, and a time minus a time
        // gives signed seconds. The row with -86400 exercises both with the opposite sign.
        EXPECT_EQ(fieldsText(to - c.seconds), fieldsText(from));
        EXPECT_EQ(to - from, c.seconds);
        EXPECT_EQ(from - to, -c.seconds);

        CTime moved = from;
        // Comparing addresses shows that the compound operators return the object itself and not a
        // copy.
        EXPECT_EQ(&(moved += c.seconds), &moved);
        EXPECT_EQ(fieldsText(moved), fieldsText(to));
        EXPECT_EQ(&(moved -= c.seconds), &moved);
        EXPECT_EQ(fieldsText(moved), fieldsText(from));
    }
}

TEST(TimeTest, ComparisonOrdersByYearThenMonthDayHourMinuteSecond)
{
    // Later fields may point the other way: 2008-12-31 23:59:59 has the larger month, day and time
    // but is still less than 2009-01-01, since the year decides first.
    const struct {
        Fields a;
        Fields b;
        int order; // sign of a - b
    } cases[] = {
        { { 2009, 3, 7, 5, 4, 9 }, { 2009, 3, 7, 5, 4, 9 }, 0 },
        { { 2008, 12, 31, 23, 59, 59 }, { 2009, 1, 1, 0, 0, 0 }, -1 },
        { { 2009, 4, 1, 0, 0, 0 }, { 2009, 3, 31, 23, 59, 59 }, 1 },
        { { 2009, 3, 7, 0, 0, 0 }, { 2009, 3, 8, 0, 0, 0 }, -1 },
        { { 2009, 3, 7, 6, 0, 0 }, { 2009, 3, 7, 5, 59, 59 }, 1 },
        { { 2009, 3, 7, 5, 4, 0 }, { 2009, 3, 7, 5, 5, 0 }, -1 },
        { { 2009, 3, 7, 5, 4, 10 }, { 2009, 3, 7, 5, 4, 9 }, 1 },
    };
    for (const auto& c : cases) {
        const CTime a = timeOf(c.a);
        const CTime b = timeOf(c.b);
        SCOPED_TRACE(fieldsText(a) + " vs " + fieldsText(b));
        // The six operators are checked against one sign, so they cannot contradict each other for
        // a pair.
        EXPECT_EQ(a == b, c.order == 0);
        EXPECT_EQ(a != b, c.order != 0);
        EXPECT_EQ(a < b, c.order < 0);
        EXPECT_EQ(a > b, c.order > 0);
        EXPECT_EQ(a <= b, c.order <= 0);
        EXPECT_EQ(a >= b, c.order >= 0);
    }
}

TEST(TimeTest, EqualityIgnoresTheWeekdayAndTheReservedField)
{
    CTime a(2009, 3, 7, 5, 4, 9);
    CTime b = a;
    // Stays within 0 to 6 but differs from the original: Saturday, 6, becomes 0.
    b.wday = (a.wday + 1) % 7;
    b.reserved = 99;
    EXPECT_TRUE(a == b);
    // Ordering has to ignore the same fields as equality, otherwise two times could be equal and
    // ordered at once.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
}

// ---------------------------------------------------------------------------
// Formatting and parsing edge cases. Settings are process-wide: every test
// that changes the default pattern restores the initial one.

class TimeSettingsTest : public ::testing::Test {
protected:
    // Runs even after a fatal assertion ended the test body, so later tests again see the initial
    // order, separator and 12-hour mode.
    void TearDown() override { CTime::setFormatString(kInitialPattern); }
};

TEST_F(TimeSettingsTest, InitialSettings)
{
    // If another test of this fixture ran earlier in the process, these values come from the
    // setFormatString call in TearDown. The starting state and the restored one therefore have to
    // agree.
    EXPECT_EQ(CTime::getFormatString(), kInitialPattern);
    EXPECT_EQ(CTime::getDateOrder(), CTime::orderYearMonthDay);
    EXPECT_EQ(CTime::getSeparator(), '-');
    EXPECT_FALSE(CTime::is12Hour());
}

TEST_F(TimeSettingsTest, FormatUnderTheInitialSettings)
{
    // One-digit fields show whether zeros are padded; the time below has a two-digit date and an
    // afternoon hour, which shows the 12-hour conversion.
    const CTime saturday(2009, 3, 7, 5, 4, 9);
    const CTime christmas(2009, 12, 25, 13, 5, 0);
    // In a date run the letter counts set the width of each part and the settings set the order:
    // "d/M/yyyy" with kKeep gives 2009/3/7. A single y still gives two digits. Separators are
    // exchanged between date parts only, so the ':' in "H:m:s" stays. H and h both mean the hour,
    // and "Hh" is one two-digit hour.
    const struct {
        CTime time;
        const char* pattern;
        int flags;
        const char* text;
    } cases[] = {
        { saturday, "yyyy-MM-dd HH:mm:ss", 0, "2009-03-07 05:04:09" },
        { saturday, nullptr, 0, "2009-03-07 05:04:09" },
        { saturday, "MM-dd HH:mm:ss", 0, "03-07 05:04:09" },
        { saturday, "yyyy/M/d", 0, "2009-3-7" },
        { saturday, "yyyy/M/d", kKeep, "2009/3/7" },
        { christmas, "yyyy/M/d", kKeep, "2009/12/25" },
        { saturday, "yy.MM.dd", kKeep, "09.03.07" },
        { saturday, "y-M-d", 0, "09-3-7" },
        // Date runs take the parts in the process-wide order unless flag 2 asks for the pattern's.
        { saturday, "dd/MM/yyyy", 0, "2009-03-07" },
        { saturday, "dd/MM/yyyy", kOrder, "07-03-2009" },
        { saturday, "dd/MM/yyyy", kKeep | kOrder, "07/03/2009" },
        { saturday, "MM/dd/yyyy", kKeep | kOrder, "03/07/2009" },
        { saturday, "d/M/yyyy", kKeep, "2009/3/7" },
        // Without a year the month and day move up a part.
        { saturday, "dd.MM", kKeep, "03.07" },
        { saturday, "H:m:s", 0, "5:4:9" },
        { christmas, "H:m:s", 0, "13:5:0" },
        { saturday, "Hh", 0, "05" },
        { saturday, "[yyyy] @ HH", 0, "[2009] @ 05" },
        { saturday, "", 0, "" },
        // Outside 12-hour mode 't' writes nothing and drops the blanks before it.
        { saturday, "HH:mm:ss t", 0, "05:04:09" },
        { christmas, "hh:mm  t|", 0, "13:05|" },
        { CTime(2009, 3, 7, 0, 5, 0), "hh:mm t", k12Hour, "12:05 AM" },
        { CTime(2009, 3, 7, 13, 5, 0), "hh:mm t", k12Hour, "01:05 PM" },
        { CTime(2009, 3, 7, 12, 0, 0), "hh:mm t", k12Hour, "12:00 PM" },
        { CTime(2009, 3, 7, 11, 59, 0), "hh:mm t", k12Hour, "11:59 AM" },
        { christmas, "h:m:s t", k12Hour, "1:5:0 PM" },
        // Flag 4 takes 12-hour mode from an 'h' in the pattern only.
        { christmas, "HH:mm t", k12Hour, "13:05" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatted(c.time, c.pattern, c.flags), c.text)
            << fieldsText(c.time) << " pattern " << (c.pattern != nullptr ? c.pattern : "(null)") << " flags "
            << c.flags;
    }
}

TEST_F(TimeSettingsTest, DefaultPatternDecidesOrderSeparatorAnd12HourMode)
{
    const CTime saturday(2009, 3, 7, 5, 4, 9);
    const CTime christmas(2009, 12, 25, 13, 5, 0);
    // The last row shows that without k12Hour an 'h' in the pattern has no effect of its own: the
    // default pattern has none, so 13:05 stays. A null pattern uses the default as a whole,
    // including its order and its AM or PM.
    const struct {
        const char* defaultPattern;
        int order;
        char separator;
        bool twelveHour;
        CTime time;
        const char* pattern;
        int flags;
        const char* text;
    } cases[] = {
        { "dd.MM.yyyy", CTime::orderDayMonthYear, '.', false, saturday, "yyyy-MM-dd", 0, "07.03.2009" },
        { "dd.MM.yyyy", CTime::orderDayMonthYear, '.', false, saturday, "yyyy-MM-dd", kKeep, "07-03-2009" },
        { "dd.MM.yyyy", CTime::orderDayMonthYear, '.', false, saturday, nullptr, 0, "07.03.2009" },
        { "dd.MM.yyyy", CTime::orderDayMonthYear, '.', false, saturday, "yyyy-MM-dd", kKeep | kOrder, "2009-03-07" },
        { "MM/dd/yyyy hh:mm:ss t", CTime::orderMonthDayYear, '/', true, christmas, nullptr, 0,
            "12/25/2009 01:05:00 PM" },
        { "MM/dd/yyyy hh:mm:ss t", CTime::orderMonthDayYear, '/', true, christmas, "HH:mm t", 0, "01:05 PM" },
        { "MM/dd/yyyy hh:mm:ss t", CTime::orderMonthDayYear, '/', true, christmas, "HH:mm t", k12Hour, "13:05" },
        { "yyyy-MM-dd", CTime::orderYearMonthDay, '-', false, christmas, "yyyy.MM.dd hh:mm", 0, "2009-12-25 13:05" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("default pattern ") + c.defaultPattern);
        // Must come before the getters and the format call, since order, separator and 12-hour
        // mode are derived from this pattern.
        CTime::setFormatString(c.defaultPattern);
        EXPECT_EQ(CTime::getFormatString(), c.defaultPattern);
        EXPECT_EQ(CTime::getDateOrder(), c.order);
        EXPECT_EQ(CTime::getSeparator(), c.separator);
        EXPECT_EQ(CTime::is12Hour(), c.twelveHour);
        EXPECT_EQ(formatted(c.time, c.pattern, c.flags), c.text)
            << "pattern " << (c.pattern != nullptr ? c.pattern : "(null)") << " flags " << c.flags;
    }
}

// Sources on several threads set the default form while others format
// with it: each text is whole in one of the two forms, never a mix or a torn
// pattern (a form set at the same time from two threads freed its text twice).
TEST_F(TimeSettingsTest, FormSetAndReadFromManyThreads)
{
    const CTime time(2009, 12, 25, 13, 5, 0);
    const char* forms[] = { "yyyy-MM-dd HH:mm:ss", "dd.MM.yyyy hh:mm:ss t" };
    // The null pattern makes format read the shared default at the moment of the call. The buffer
    // has room to spare: the longer form has 21 characters and needs 4 * 21 + 1 = 85 bytes.
    auto text = [&] {
        char buf[256];
        time.format(buf, nullptr, 0);
        return std::string(buf);
    };
    // The expected texts are taken on one thread before the others start.
    std::string texts[2];
    for (int f = 0; f < 2; ++f) {
        CTime::setFormatString(forms[f]);
        texts[f] = text();
    }
    // The readers' check means something only if the forms can be told apart: 2009-12-25 13:05:00
    // against 25.12.2009 01:05:00 PM.
    ASSERT_NE(texts[0], texts[1]);
    // Several readers may set it at the same time, hence atomic.
    std::atomic<bool> mixed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. The references stay valid
        // because the threads are joined before the locals go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    // Even threads write and odd ones read. t / 2 staggers the writers: threads 0
                    // and 4 begin with form 0, threads 2 and 6 with form 1, so different forms
                    // compete from the start.
                    CTime::setFormatString(forms[(i + t / 2) % 2]);
                    continue;
                }
                std::string now = text();
                if (now != texts[0] && now != texts[1]) {
                    mixed = true;
                }
            }
        });
    }
    // Has to finish before mixed is read and before TearDown sets the pattern again.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(mixed);
}

TEST_F(TimeSettingsTest, DefaultPatternFromALibraryString)
{
    // The argument is a temporary that is gone before the getter runs, so CTime has to hold the
    // text on its own.
    CTime::setFormatString(Orvik::Infra::flex_string("MM/dd/yyyy hh:mm:ss t"));
    EXPECT_EQ(CTime::getFormatString(), "MM/dd/yyyy hh:mm:ss t");
    EXPECT_EQ(CTime::getDateOrder(), CTime::orderMonthDayYear);
    EXPECT_EQ(CTime::getSeparator(), '/');
    EXPECT_TRUE(CTime::is12Hour());

    CTime::setFormatString(Orvik::Infra::flex_string(kInitialPattern));
    EXPECT_EQ(CTime::getFormatString(), kInitialPattern);
    EXPECT_EQ(CTime::getDateOrder(), CTime::orderYearMonthDay);
    EXPECT_EQ(CTime::getSeparator(), '-');
    EXPECT_FALSE(CTime::is12Hour());
}

TEST(TimeTest, Parse)
{
    // Numbers are matched by position, three for the date and three for the time, and all six are
    // needed even for "HH:mm:ss". In the row with the leading x they are 0, 2012, 5, 6, 7 and 8,
    // which clamp to 1970-12-05 06:07:08. With 't' in the pattern an hour above 12 or a missing AM
    // or PM fails. Failure zeroes the fields instead of keeping the old ones.
    const struct {
        const char* text;
        const char* pattern;
        bool ok;
        const char* fields; // after parsing into 2001-02-03 04:05:06
    } cases[] = {
        { "2012-05-06 07:08:09", "yyyy-MM-dd HH:mm:ss", true, "2012-05-06 07:08:09" },
        { "2012-05-06 07:08:09 and more 10 11", "yyyy-MM-dd HH:mm:ss", true, "2012-05-06 07:08:09" },
        { "05/06/2012 01:02:03 PM", "MM/dd/yyyy hh:mm:ss t", true, "2012-05-06 13:02:03" },
        { "05/06/2012 12:02:03 PM", "MM/dd/yyyy hh:mm:ss t", true, "2012-05-06 12:02:03" },
        { "05/06/2012 12:02:03 AM", "MM/dd/yyyy hh:mm:ss t", true, "2012-05-06 00:02:03" },
        { "05/06/2012 11:02:03 AM", "MM/dd/yyyy hh:mm:ss t", true, "2012-05-06 11:02:03" },
        { "06.05.2012 07:08:09", "dd.MM.yyyy HH:mm:ss", true, "2012-05-06 07:08:09" },
        { "2040-13-40 25:61:61", "yyyy-MM-dd HH:mm:ss", true, "2038-12-31 23:59:59" },
        // A leading non-digit makes the first number 0; the rest shift by one.
        { "x2012-05-06 07:08:09", "yyyy-MM-dd HH:mm:ss", true, "1970-12-05 06:07:08" },
        // Without date letters in the pattern the date keeps its value.
        { "1 2 3 07:08:09", "HH:mm:ss", true, "2001-02-03 07:08:09" },
        { "2012-05-06 07:08", "yyyy-MM-dd HH:mm:ss", false, "0000-00-00 00:00:00" },
        { "", "yyyy-MM-dd HH:mm:ss", false, "0000-00-00 00:00:00" },
        { "05/06/2012 13:02:03 PM", "MM/dd/yyyy hh:mm:ss t", false, "0000-00-00 00:00:00" },
        { "05/06/2012 01:02:03", "MM/dd/yyyy hh:mm:ss t", false, "0000-00-00 00:00:00" },
    };
    for (const auto& c : cases) {
        CTime t(2001, 2, 3, 4, 5, 6);
        EXPECT_EQ(t.parse(c.text, c.pattern), c.ok) << c.text << " with " << c.pattern;
        EXPECT_EQ(fieldsText(t), c.fields) << c.text << " with " << c.pattern;
        if (c.ok) {
            // normalize recomputes the weekday from the fields, so an equal value shows that parse
            // had already set it. After a failure the fields are zero and there is no weekday to
            // compare.
            CTime normalised = t;
            normalised.normalize();
            EXPECT_EQ(t.wday, normalised.wday) << c.text;
        }
    }
}

// ---------------------------------------------------------------------------
// Broken invariants end in the assertion reporter.

TEST(TimeDeathTest, FormatIntoANullBuffer)
{
    const CTime t(2009, 3, 7, 5, 4, 9);
    // The statement runs in a child process, so the assertion does not end the test program. The
    // text is a regular expression matched against the child's stderr, which is why its
    // parentheses are escaped.
    EXPECT_DEATH(
        t.format(nullptr, "yyyy-MM-dd", 0), "Internal Program Error - assertion \\(buf\\) failed in .*CTime::format");
}

TEST(TimeDeathTest, OrderFromAPatternWithoutOrderedDateLetters)
{
    const CTime t(2009, 3, 7, 5, 4, 9);
    // Large enough for the patterns below, whose longest needs 4 * 10 + 1 = 41 bytes, so size
    // plays no part in the result.
    char buf[128];
    // Year in the middle, day before month after the year, no day, or no date at all: none of
    // these is year-month-day, day-month-year or month-day-year.
    for (const char* pattern : { "MM-yyyy-dd", "yyyy-dd-MM", "dd-yyyy-MM", "yyyy-MM", "HH:mm:ss" }) {
        EXPECT_DEATH(
            t.format(buf, pattern, kOrder), "Internal Program Error - assertion \\(0\\) failed in .*CTime::format")
            << pattern;
    }
}

TEST(TimeDeathTest, DefaultPatternWithoutSeparatorOrOrderedDate)
{
    // The first pattern has an ordered date but no separator, the last a separator but no date.
    // The cast is needed because a bare nullptr has another type and the list could not be
    // deduced. The calls run in a child, so the parent's default pattern stays as it was.
    for (const char* pattern : { "yyyyMMdd HHmmss", "", static_cast<const char*>(nullptr), "yyyy-dd-MM", "HH-mm-ss" }) {
        EXPECT_DEATH(CTime::setFormatString(pattern),
            "Internal Program Error - assertion \\(0\\) failed in .*CTime::setFormatString")
            << (pattern != nullptr ? pattern : "(null)");
    }
}

// ---------------------------------------------------------------------------
// Setting the clock. The fixture swaps in a fake system-clock writer, so the
// built-in setter runs for real but never reaches the machine's clock.

struct FakeClock {
    // Returned to the setter; false plays a system that refuses the new time.
    bool accept = true;
    int writes = 0;
    CTime written;
    bool write(const CTime& time)
    {
        // Counts refused writes too, so a test can tell a refused attempt from none.
        ++writes;
        written = time;
        return accept;
    }
};

// Plays the listener that is told about a new time; returning false makes setCurrentTime fail with
// errorCallbackRefused.
struct FakeCallback {
    bool accept = true;
    int calls = 0;
    CTime seen;
    bool changed(CTime time)
    {
        ++calls;
        seen = time;
        return accept;
    }
};

// Returns nothing, as the setter's signature demands: a setter reports failure through
// setLastError, and setCurrentTime derives its result from that.
struct FakeSetter {
    int error = 0;
    int calls = 0;
    CTime seen;
    // The tests pass 0 or more, so -1 means that set has not run.
    int tolerance = -1;
    void set(const CTime& time, int toleranceSeconds)
    {
        ++calls;
        seen = time;
        tolerance = toleranceSeconds;
        // With 0 the last error stays as setCurrentTime left it.
        if (error != 0) {
            setLastError(error);
        }
    }
};

class TimeSetterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedWriter = CTime::setSystemClockWriter(CTime::ClockWriteProc(&FakeClock::write, &m_clock));
        // The current setter is obtained by swapping in an empty one, which returns it, and is
        // then put straight back. Tests therefore start with the built-in setter active.
        m_builtinSetter = CTime::setTimeSetter(CTime::TimeSetProc());
        CTime::setTimeSetter(m_builtinSetter);
    }
    // The procs point at members of this fixture, so they have to be taken out before the object
    // is destroyed. The writer that comes back is the refusing one from SystemClockGuard.
    void TearDown() override
    {
        CTime::setTimeChangedCallback(CTime::TimeChangedProc());
        CTime::setTimeSetter(m_builtinSetter);
        CTime::setSystemClockWriter(m_savedWriter);
        setLastError(0);
    }
    void installCallback()
    {
        EXPECT_TRUE(CTime::setTimeChangedCallback(CTime::TimeChangedProc(&FakeCallback::changed, &m_callback)));
    }

    FakeClock m_clock;
    FakeCallback m_callback;
    CTime::ClockWriteProc m_savedWriter;
    CTime::TimeSetProc m_builtinSetter;
};

TEST_F(TimeSetterTest, WithinToleranceChangesNothing)
{
    installCallback();
    // 5 lies on the limit and still counts as within the tolerance. If a second passes before the
    // setter reads the clock, 5 shrinks to 4 and -3 grows to -4, so both stay inside; -5 could
    // become -6 and fall outside.
    for (int offset : { 3, -3, 5, 0 }) {
        EXPECT_TRUE(CTime::setCurrentTime(CTime::currentLocalTime() + offset, 5)) << offset;
        EXPECT_EQ(getLastError(), 0) << offset;
    }
    EXPECT_EQ(m_clock.writes, 0);
    EXPECT_EQ(m_callback.calls, 0);
}

TEST_F(TimeSetterTest, BeyondToleranceWritesTheClockAndCallsBack)
{
    installCallback();
    // Far enough beyond the tolerance of 5 that a slow run does not bring it back inside. Kept in
    // a variable, since a second reading of the clock could differ.
    const CTime target = CTime::currentLocalTime() + 60;
    EXPECT_TRUE(CTime::setCurrentTime(target, 5));
    EXPECT_EQ(getLastError(), 0);
    ASSERT_EQ(m_clock.writes, 1);
    EXPECT_EQ(fieldsText(m_clock.written), fieldsText(target));
    ASSERT_EQ(m_callback.calls, 1);
    EXPECT_EQ(fieldsText(m_callback.seen), fieldsText(target));
}

TEST_F(TimeSetterTest, ZeroToleranceAlwaysWrites)
{
    // The requested time is the current one, so a tolerance of 0 skips the comparison instead of
    // demanding a difference of 0.
    EXPECT_TRUE(CTime::setCurrentTime(CTime::currentLocalTime(), 0));
    EXPECT_EQ(m_clock.writes, 1);
}

TEST_F(TimeSetterTest, ClampsToTheAcceptedRange)
{
    installCallback();
    // The setter accepts 2000-01-01 00:00:00 to 2038-01-01 00:00:00, both ends included. That is
    // narrower than CTime's own range, so normalising leaves these requests alone and the limit
    // comes from the setter. The callback is told the limited time, not the requested one.
    const struct {
        CTime requested;
        const char* written;
    } cases[] = {
        { CTime(1970, 1, 1, 0, 0, 0), "2000-01-01 00:00:00" },
        { CTime(1999, 12, 31, 23, 59, 59), "2000-01-01 00:00:00" },
        { CTime(2000, 1, 1, 0, 0, 0), "2000-01-01 00:00:00" },
        { CTime(2038, 1, 1, 0, 0, 0), "2038-01-01 00:00:00" },
        { CTime(2038, 1, 1, 0, 0, 1), "2038-01-01 00:00:00" },
        { CTime(2038, 6, 1, 12, 0, 0), "2038-01-01 00:00:00" },
    };
    for (const auto& c : cases) {
        // The fake is shared by the rows, so the counters start again for each.
        m_clock.writes = 0;
        m_callback.calls = 0;
        EXPECT_TRUE(CTime::setCurrentTime(c.requested, 0));
        EXPECT_EQ(m_clock.writes, 1) << fieldsText(c.requested);
        EXPECT_EQ(fieldsText(m_clock.written), c.written) << fieldsText(c.requested);
        EXPECT_EQ(m_callback.calls, 1) << fieldsText(c.requested);
        EXPECT_EQ(fieldsText(m_callback.seen), c.written) << fieldsText(c.requested);
    }
}

TEST_F(TimeSetterTest, RefusedClockWriteSetsClockRefused)
{
    installCallback();
    m_clock.accept = false;
    EXPECT_FALSE(CTime::setCurrentTime(CTime(2020, 6, 1, 12, 0, 0), 0));
    EXPECT_EQ(getLastError(), 0x1000000E);
    // Compared with the number as well as the name, so that renumbering the constant is noticed.
    EXPECT_EQ(CTime::errorClockRefused, 0x1000000E);
    EXPECT_EQ(m_clock.writes, 1);
    // No time was changed, so there is nothing to report to the callback.
    EXPECT_EQ(m_callback.calls, 0);
}

TEST_F(TimeSetterTest, RefusingCallbackSetsCallbackRefused)
{
    installCallback();
    m_callback.accept = false;
    EXPECT_FALSE(CTime::setCurrentTime(CTime(2020, 6, 1, 12, 0, 0), 0));
    EXPECT_EQ(getLastError(), 0x1000000F);
    EXPECT_EQ(CTime::errorCallbackRefused, 0x1000000F);
    // The clock is written before the callback is asked, and its refusal does not trigger a second
    // write to undo that.
    EXPECT_EQ(m_clock.writes, 1);
    EXPECT_EQ(m_callback.calls, 1);
}

TEST_F(TimeSetterTest, AcceptingCallbackSucceedsAndAnOldErrorIsCleared)
{
    installCallback();
    // Left over from an earlier call. setCurrentTime takes its result from the last error, so
    // without clearing it first this code would turn success into false.
    setLastError(CTime::errorClockRefused);
    EXPECT_TRUE(CTime::setCurrentTime(CTime(2020, 6, 1, 12, 0, 0), 0));
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(m_callback.calls, 1);
    EXPECT_EQ(fieldsText(m_callback.seen), "2020-06-01 12:00:00");
}

TEST_F(TimeSetterTest, WithoutCallbackSucceeds)
{
    // An empty proc removes the callback, and the result tells whether one is now set.
    EXPECT_FALSE(CTime::setTimeChangedCallback(CTime::TimeChangedProc()));
    EXPECT_TRUE(CTime::setCurrentTime(CTime(2020, 6, 1, 12, 0, 0), 0));
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(m_clock.writes, 1);
}

TEST_F(TimeSetterTest, ReplacedSetterGetsANormalisedCopyAndTheTolerance)
{
    FakeSetter fake;
    const CTime::TimeSetProc previous = CTime::setTimeSetter(CTime::TimeSetProc(&FakeSetter::set, &fake));
    // Procs compare equal when they hold the same target, which shows that the swap returns what
    // was installed before.
    EXPECT_TRUE(previous == m_builtinSetter);

    CTime raw;
    // The same numbers as in the first normalising case, hence the same result and weekday 4. They
    // are assigned singly to stay out of range until setCurrentTime makes its copy.
    raw.year = 1969, raw.month = 13, raw.day = 32, raw.hour = 24, raw.minute = 61, raw.second = -1;
    EXPECT_TRUE(CTime::setCurrentTime(raw, 42));
    ASSERT_EQ(fake.calls, 1);
    EXPECT_EQ(fieldsText(fake.seen), "1970-12-31 23:59:59");
    EXPECT_EQ(fake.seen.wday, 4);
    // The tolerance is handed on unchanged, because comparing it with the clock is the setter's
    // job.
    EXPECT_EQ(fake.tolerance, 42);
    EXPECT_EQ(raw.month, 13) << "the caller's time is not changed";
    EXPECT_EQ(m_clock.writes, 0) << "the replaced setter is the whole setter";

    // Handing the previous setter back restores the built-in one.
    CTime::setTimeSetter(previous);
    EXPECT_TRUE(CTime::setCurrentTime(CTime(2020, 6, 1, 12, 0, 0), 0));
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(m_clock.writes, 1);
}

TEST_F(TimeSetterTest, ReplacedSetterErrorDecidesTheResult)
{
    FakeSetter fake;
    // fake ends with the test body, before TearDown removes the proc that points at it, so
    // setCurrentTime must not be called in between.
    CTime::setTimeSetter(CTime::TimeSetProc(&FakeSetter::set, &fake));
    // Just the two refusal codes make the result false. Another code such as 7 gives true and
    // still remains readable through getLastError.
    const struct {
        int error;
        bool result;
    } cases[]
        = { { 0, true }, { CTime::errorClockRefused, false }, { CTime::errorCallbackRefused, false }, { 7, true } };
    for (const auto& c : cases) {
        fake.error = c.error;
        EXPECT_EQ(CTime::setCurrentTime(CTime(2020, 6, 1, 12, 0, 0), 0), c.result) << c.error;
        EXPECT_EQ(getLastError(), c.error);
    }
    EXPECT_EQ(m_clock.writes, 0);
}

// ---------------------------------------------------------------------------
// Clocks.

TEST(TimeClockTest, CurrentUtcSecondsFollowsTheSystemClock)
{
    // time() reads the coarse clock, which may lag a second boundary behind.
    auto realtime = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    const time_t before = realtime();
    const uint64_t utc = CTime::currentUtcSeconds();
    const time_t after = realtime();
    // The readings before and after enclose the tested one. Equality is allowed because the three
    // calls can fall within the same second.
    EXPECT_GE(utc, static_cast<uint64_t>(before));
    EXPECT_LE(utc, static_cast<uint64_t>(after));
}

TEST(TimeClockTest, CurrentLocalTimeIsTheWallTimeOfTheZone)
{
    const struct {
        const char* zone;
        int64_t offset; // local minus UTC in seconds, now
    } cases[] = { { "UTC", 0 }, { "Asia/Shanghai", 8 * 3600 } };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        const uint64_t utc = CTime::currentUtcSeconds();
        const CTime local = CTime::currentLocalTime();
        // Adding the UTC seconds to the epoch gives UTC's wall time by zone-free arithmetic, so
        // the difference to the local time is the zone's offset, 28800 for Shanghai.
        const int64_t offset = local - (CTime(1970, 1, 1, 0, 0, 0) + static_cast<int64_t>(utc));
        // The local time is read second, so delay can only enlarge the difference; the upper limit
        // below leaves two seconds for it.
        EXPECT_GE(offset, c.offset) << c.zone;
        EXPECT_LE(offset, c.offset + 2) << c.zone;
        // The subtraction is unsigned, so a result earlier than utc wraps to a huge number and
        // fails too.
        EXPECT_LE(local.toUtcSeconds() - utc, 2u) << c.zone;
        CTime normalised = local;
        normalised.normalize();
        EXPECT_EQ(local.wday, normalised.wday) << c.zone;
    }
}

TEST(TimeClockTest, MonotonicClocksAdvance)
{
    const uint64_t milliBefore = CTime::monotonicMilliseconds();
    const uint64_t micro = CTime::monotonicMicroseconds();
    const uint64_t milliAfter = CTime::monotonicMilliseconds();
    // Requires both clocks to count from the same start: the microsecond reading, cut to
    // milliseconds, must lie between the two millisecond readings.
    EXPECT_LE(milliBefore, micro / 1000);
    EXPECT_LE(micro / 1000, milliAfter);

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t milliLater = CTime::monotonicMilliseconds();
    const uint64_t microLater = CTime::monotonicMicroseconds();
    // Cutting to whole milliseconds cannot lose one here: from 10.9 to 60.9 the readings are 10
    // and 60, still 50 apart. The upper limit would catch microseconds returned by mistake, about
    // 50000, and leaves a busy machine plenty of time.
    EXPECT_GE(milliLater - milliAfter, 50u);
    EXPECT_LT(milliLater - milliAfter, 5000u);
    EXPECT_GE(microLater - micro, 50000u);
}

// A value returned after another thread's call has returned is never smaller.
TEST(TimeClockTest, MonotonicMillisecondsNeverDecreaseAcrossThreads)
{
    // The greatest value that a finished call has returned so far, over all threads.
    std::atomic<uint64_t> published { 0 };
    std::atomic<int> decreases { 0 };
    std::atomic<long> calls { 0 };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < deadline) {
                // Must be loaded before the call. Loaded afterwards, it could come from a call
                // that overlapped this one, for which no order is promised.
                const uint64_t seen = published.load();
                const uint64_t now = CTime::monotonicMilliseconds();
                if (now < seen) {
                    ++decreases;
                }
                uint64_t current = published.load();
                // Raises the published value and never lowers it. A failed exchange loads the
                // value it found into current, so the loop ends as soon as another thread has
                // stored one at least as large.
                while (current < now && !published.compare_exchange_weak(current, now)) { }
                ++calls;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(decreases.load(), 0) << "of " << calls.load() << " calls";
    // Zero decreases say little unless the threads made many calls, so a minimum is required.
    EXPECT_GT(calls.load(), 1000);
}

} // namespace
