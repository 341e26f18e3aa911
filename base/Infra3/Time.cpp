/*
 * Holds a calendar time as separate fields and converts it to and from seconds and text; it also
 * reads the monotonic clock and sets the system clock. Values pass through normalize, which clamps
 * the fields and derives the weekday. Arithmetic goes through calendarSeconds, which ignores time
 * zones, while the UTC conversions use the local zone unless disableTimeZone was called.
 * Process-wide settings hold the default text form and the replaceable steps of setCurrentTime,
 * whose setter reports failure through the last error.
 */
#include "base/Infra3/Time.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/Infra3/Error.h"
#include "base/Infra3/Print.h"
#include "base/Infra3/ThreadId.h"

namespace Orvik {
namespace Infra {

namespace {

const int s_daysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days before each month in a common year; the users of this table correct for the leap day
// themselves.
const int s_daysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The default text form; read and replaced as a whole under its lock, since
// any thread may format a time while another sets the form.
struct FormatSettings {
    flex_string pattern{"yyyy-MM-dd HH:mm:ss"};
    int dateOrder = CTime::orderYearMonthDay;
    char separator = '-';
    bool twelveHour = false;
};

struct TimeSettings {
    std::mutex formatLock;
    FormatSettings format;
    bool timeZone = true;
    CTime::TimeSetProc setter;
    CTime::TimeChangedProc changed;
    CTime::ClockWriteProc clockWriter;
};

void builtinTimeSetter(const CTime& time, int tolerance);
bool writeSystemClock(const CTime& time);

TimeSettings& settings()
{
    // Created on first use and never freed, so static initialisers and code running at exit can
    // still use it.
    static TimeSettings* s = [] {
        TimeSettings* t = new TimeSettings;
        t->setter = CTime::TimeSetProc(&builtinTimeSetter);
        t->clockWriter = CTime::ClockWriteProc(&writeSystemClock);
        return t;
    }();
    return *s;
}

// Returns a copy, so a caller works with one consistent form even if another thread replaces it
// meanwhile.
FormatSettings formatSettings()
{
    TimeSettings& s = settings();
    std::lock_guard<std::mutex> guard(s.formatLock);
    return s.format;
}

uint64_t monotonicNowMicroseconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Taken when the library is loaded, or earlier by a static initialiser that reads a clock.
uint64_t clockStart()
{
    static const uint64_t start = monotonicNowMicroseconds();
    return start;
}
[[maybe_unused]] const uint64_t s_clockStartAtLoad = clockStart();
// The highest millisecond value handed out so far, shared by all threads.
std::atomic<uint64_t> s_lastMilliseconds{0};

struct tm toTm(const CTime& t)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // Leaves it to mktime to decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    return tm;
}

void fromTm(CTime& t, const struct tm& tm)
{
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    // Fills in the weekday, and clamps a year outside the supported range.
    t.normalize();
}

// Positions of the first 'y', 'M' and 'd' give the date order, or -1.
int dateOrderOf(const char* pattern)
{
    const char* y = strchr(pattern, 'y');
    const char* m = strchr(pattern, 'M');
    const char* d = strchr(pattern, 'd');
    if (y == nullptr || m == nullptr || d == nullptr) {
        return -1;
    }
    if (y < m && m < d) {
        return CTime::orderYearMonthDay;
    }
    if (m < d && d < y) {
        return CTime::orderMonthDayYear;
    }
    if (d < m && m < y) {
        return CTime::orderDayMonthYear;
    }
    // Other orders, such as year, day, month, are not supported and also give -1.
    return -1;
}

std::string numberText(int value, bool twoDigits)
{
    char buf[16];
    snprintf(buf, sizeof(buf), twoDigits ? "%02d" : "%d", value);
    return buf;
}

size_t countOf(const char* pattern, char c)
{
    size_t n = 0;
    for (const char* p = pattern; *p != '\0'; ++p) {
        n += *p == c ? 1 : 0;
    }
    return n;
}

size_t runLength(const char* p, bool (*member)(char, char))
{
    // Starts at 1 because the caller already stands on a letter of the run.
    size_t n = 1;
    while (p[n] != '\0' && member(p[0], p[n])) {
        ++n;
    }
    return n;
}

bool sameLetter(char first, char c)
{
    return c == first;
}

// Ignores the first letter, so upper and lower case mixed still count as a single hour run.
bool hourLetter(char, char c)
{
    return c == 'H' || c == 'h';
}

// The setter used unless setTimeSetter replaces it. It has no return value, so failures are left
// in the last error for setCurrentTime to read.
void builtinTimeSetter(const CTime& requested, int tolerance)
{
    static const CTime earliest(2000, 1, 1, 0, 0, 0);
    static const CTime latest(2038, 1, 1, 0, 0, 0);
    CTime time = requested;
    time.normalize();
    if (time < earliest) {
        time = earliest;
    } else if (time > latest) {
        time = latest;
    }
    if (tolerance != 0) {
        int64_t diff = time - CTime::currentLocalTime();
        if (diff < 0) {
            diff = -diff;
        }
        // A clock already close enough is left alone, and this counts as success because no error
        // is set. With a tolerance of 2, a difference of 2 seconds writes nothing; a tolerance of
        // 0 skips the check and always writes.
        if (diff <= tolerance) {
            return;
        }
    }
    CTime::ClockWriteProc writer = settings().clockWriter;
    if (writer.empty() || !writer(time)) {
        setLastError(CTime::errorClockRefused);
        return;
    }
    // Called after the clock has been written. A callback that refuses makes setCurrentTime return
    // false, but the new time stays in place.
    CTime::TimeChangedProc callback = settings().changed;
    if (callback.empty()) {
        printInfo("CTime::setCurrentTime() success without callback function\n");
    } else if (callback(time)) {
        printInfo("CTime::setCurrentTime() successful\n");
    } else {
        printError("CTime::setCurrentTime()  callback function failed\n");
        setLastError(CTime::errorCallbackRefused);
    }
}

bool writeSystemClock(const CTime& time)
{
    struct tm tm = toTm(time);
    time_t seconds = mktime(&tm);
    if (seconds == static_cast<time_t>(-1)) {
        return false;
    }
    struct timespec ts = {seconds, 0};
    // Linux refuses this without the privilege to set the clock, and the false result then becomes
    // errorClockRefused.
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

} // namespace

CTime::CTime(int y, int mo, int d, int h, int mi, int s)
    : year(y), month(mo), day(d), wday(0), hour(h), minute(mi), second(s), reserved(0)
{
    normalize();
}

CTime::CTime(uint64_t utcSeconds)
{
    setUtcSeconds(utcSeconds);
}

// Clamps each field instead of carrying into the next: month 13 becomes 12, and 31 February 2023
// becomes the 28th. The order matters, as the month length needs a valid year and month, and the
// month is used as a table index.
void CTime::normalize()
{
    if (year < 1970) {
        year = 1970;
    } else if (year > 2038) {
        year = 2038;
    }
    if (month <= 0) {
        month = 1;
    } else if (month > 12) {
        month = 12;
    }
    bool leap = isLeapYear(year);
    int length = s_daysInMonth[month - 1] + (leap && month == 2 ? 1 : 0);
    if (day <= 0) {
        day = 1;
    } else if (day > length) {
        day = length;
    }
    // The division below counts the leap day from the start of a leap year, so January and
    // February take it back.
    int c = (leap && month <= 2) ? 1 : 0;
    // 365 days leave a remainder of 1 by 7, so each year moves the weekday by one and each leap
    // day by one more. For 1 January 2024: 2024 + 14 + 0 + 1 - 1967 - 1 = 71, and 71 % 7 = 1, a
    // Monday; Sunday is 0. Counting every fourth year is enough because 2000, the only century in
    // range, is a leap year.
    wday = (year + (year - 1968) / 4 + s_daysBeforeMonth[month - 1] + day - 1967 - c) % 7;
    if (hour < 0) {
        hour = 0;
    } else if (hour > 23) {
        // An hour past the end means the last second of the day, so 24:00:00 becomes 23:59:59 and
        // not 23:00:00.
        hour = 23;
        minute = 59;
        second = 59;
    }
    if (minute < 0) {
        minute = 0;
    } else if (minute >= 60) {
        minute = 59;
    }
    if (second < 0) {
        second = 0;
    } else if (second >= 60) {
        second = 59;
    }
}

CTime CTime::currentLocalTime()
{
    // The same clock as currentUtcSeconds: time() may read a coarser clock
    // that lags it across a second boundary.
    time_t now = static_cast<time_t>(currentUtcSeconds());
    struct tm tm;
    localtime_r(&now, &tm);
    CTime t;
    fromTm(t, tm);
    return t;
}

uint64_t CTime::currentUtcSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

uint64_t CTime::monotonicMicroseconds()
{
    return monotonicNowMicroseconds() - clockStart();
}

// Keeps the result from going backwards between threads by remembering the highest value returned.
// If this thread reads 1005 while another has just stored 1006, the exchange fails, last is
// reloaded as 1006, the loop ends and 1006 is returned. Relaxed order is enough, as no other data
// depends on this value.
uint64_t CTime::monotonicMilliseconds()
{
    uint64_t now = monotonicMicroseconds() / 1000u;
    uint64_t last = s_lastMilliseconds.load(std::memory_order_relaxed);
    while (now > last) {
        if (s_lastMilliseconds.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
            return now;
        }
    }
    return last;
}

int64_t CTime::calendarSeconds() const
{
    CTime t = *this;
    t.normalize();
    // Days since 1 January 1970, for which the sum is 719050 + 0 + 0 + 1 - 719051 = 0. For 1
    // January 2024 it gives 19724, and the leap year correction below makes that 19723.
    int64_t days = 365LL * t.year + s_daysBeforeMonth[t.month - 1] + (t.year - 1968) / 4 + t.day - 719051;
    if (isLeapYear(t.year) && t.month <= 2) {
        --days;
    }
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// The inverse of calendarSeconds: it uses gmtime_r so that no zone offset enters.
void CTime::setCalendarSeconds(int64_t seconds)
{
    time_t value = static_cast<time_t>(seconds);
    struct tm tm;
    gmtime_r(&value, &tm);
    fromTm(*this, tm);
}

// Daylight saving applied by both conversions: without its bias a summer time would be read an hour off its instant.
uint64_t CTime::toUtcSeconds() const
{
    if (!settings().timeZone) {
        return static_cast<uint64_t>(calendarSeconds());
    }
    CTime t = *this;
    t.normalize();
    struct tm tm = toTm(t);
    time_t seconds = mktime(&tm);
    // Covers both the -1 that mktime returns on failure and local times that fall before the
    // epoch.
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// Daylight saving included, as in toUtcSeconds.
void CTime::setUtcSeconds(uint64_t seconds)
{
    if (!settings().timeZone) {
        setCalendarSeconds(static_cast<int64_t>(seconds));
        return;
    }
    time_t value = static_cast<time_t>(seconds);
    struct tm tm;
    localtime_r(&value, &tm);
    fromTm(*this, tm);
}

// Works on the calendar reading, without daylight saving: adding 86400 gives the same time of day
// on the next date, even when the local clock changes in between.
CTime CTime::operator+(int64_t seconds) const
{
    CTime t;
    t.setCalendarSeconds(calendarSeconds() + seconds);
    return t;
}

CTime CTime::operator-(int64_t seconds) const
{
    return *this + (-seconds);
}

CTime& CTime::operator+=(int64_t seconds)
{
    *this = *this + seconds;
    return *this;
}

CTime& CTime::operator-=(int64_t seconds)
{
    *this = *this + (-seconds);
    return *this;
}

int64_t CTime::operator-(const CTime& other) const
{
    return calendarSeconds() - other.calendarSeconds();
}

bool CTime::operator==(const CTime& o) const
{
    // The weekday is left out because it follows from the date.
    return year == o.year && month == o.month && day == o.day && hour == o.hour && minute == o.minute &&
           second == o.second;
}

bool CTime::operator<(const CTime& o) const
{
    const int a[6] = {year, month, day, hour, minute, second};
    const int b[6] = {o.year, o.month, o.day, o.hour, o.minute, o.second};
    // Compares from year down to second; the first field that differs decides.
    for (int i = 0; i < 6; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i];
        }
    }
    return false;
}

// Writes the time as pattern describes, or in the default form when pattern is null. No length is
// passed, so buf must have room for the whole text and its terminator. Unless flags say otherwise,
// the date order, separator and 12-hour choice come from the default form and not from the
// pattern.
void CTime::format(char* buf, const char* pattern, int flags) const
{
    INFRA_ASSERT(buf);
    const FormatSettings s = formatSettings();
    if (pattern == nullptr) {
        // Points into the local copy s, which lives until the function returns.
        pattern = s.pattern.c_str();
    }

    size_t ys = countOf(pattern, 'y');
    size_t ms = countOf(pattern, 'M');
    size_t ds = countOf(pattern, 'd');
    std::string yearText;
    // Three or more letters give four digits; one or two give the last two, so 2024 becomes 24.
    if (ys >= 3) {
        char text[16];
        snprintf(text, sizeof(text), "%04d", year);
        yearText = text;
    } else if (ys > 0) {
        yearText = numberText(year % 100, true);
    }
    std::string monthText = ms == 0 ? "" : numberText(month, ms >= 2 || month >= 10);
    std::string dayText = ds == 0 ? "" : numberText(day, ds >= 2 || day >= 10);

    int order = s.dateOrder;
    if (flags & formatOrderFromPattern) {
        order = dateOrderOf(pattern);
        if (order < 0) {
            reportAssertionFailure("0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
    }
    std::string parts[3];
    // The parts are laid out in output order, and each date run in the pattern takes the next one.
    // With a default order of day, month, year and separator '.', the pattern "yyyy-MM-dd" writes
    // 5 March 2024 as 05.03.2024.
    switch (order) {
    case orderMonthDayYear:
        parts[0] = monthText, parts[1] = dayText, parts[2] = yearText;
        break;
    case orderDayMonthYear:
        parts[0] = dayText, parts[1] = monthText, parts[2] = yearText;
        break;
    default:
        parts[0] = yearText, parts[1] = monthText, parts[2] = dayText;
        break;
    }
    // A field missing from the pattern must not use up a run, so the later parts move forward. For
    // "MM-dd" in year-first order the empty year is dropped, and the two runs get month and day.
    if (parts[0].empty()) {
        parts[0] = parts[1];
        parts[1] = parts[2];
    } else if (parts[1].empty()) {
        parts[1] = parts[2];
    }

    bool twelve = (flags & format12HourFromPattern) ? strchr(pattern, 'h') != nullptr : s.twelveHour;
    int shownHour = hour;
    if (twelve) {
        // Hour 0 shows as 12, 12 stays 12, and 13 becomes 1.
        shownHour = hour > 12 ? hour - 12 : (hour == 0 ? 12 : hour);
    }

    std::string out;
    size_t datePart = 0;
    for (const char* p = pattern; *p != '\0';) {
        char c = *p;
        size_t run = 1;
        switch (c) {
        case '-':
        case '.':
        case '/':
            out += (flags & formatKeepSeparators) ? c : s.separator;
            break;
        case 'H':
        case 'h':
            run = runLength(p, hourLetter);
            out += numberText(shownHour, run > 1 || shownHour >= 10);
            break;
        case 'y':
        case 'M':
        case 'd':
            run = runLength(p, sameLetter);
            // A fourth date run has no part left and writes nothing.
            if (datePart < 3) {
                out += parts[datePart++];
            }
            break;
        case 'm':
            run = runLength(p, sameLetter);
            out += numberText(minute, run > 1 || minute >= 10);
            break;
        case 's':
            run = runLength(p, sameLetter);
            out += numberText(second, run > 1 || second >= 10);
            break;
        case 't':
            run = runLength(p, sameLetter);
            if (twelve) {
                out += hour >= 12 ? "PM" : "AM";
            } else {
                for (size_t i = 0; i < run; ++i) {
                    // In 24-hour form the marker writes nothing and also removes the blanks before
                    // it, so "HH:mm tt" gives "14:05" with no trailing space.
                    while (!out.empty() && out.back() == ' ') {
                        out.pop_back();
                    }
                }
            }
            break;
        default:
            out += c;
            break;
        }
        p += run;
    }
    memcpy(buf, out.c_str(), out.size() + 1);
}

// Reads six numbers from text, separated by any characters that are not digits; pattern supplies
// the date order and whether the hour is a 12-hour one. Text should begin with a digit, since
// anything else in front yields a first number of 0. On failure the date and time fields are
// zeroed.
bool CTime::parse(const char* text, const char* pattern)
{
    int numbers[6] = {0, 0, 0, 0, 0, 0};
    int count = 0;
    if (text != nullptr) {
        const char* p = text;
        while (count < 6) {
            long value = 0;
            while (*p >= '0' && *p <= '9') {
                // Further digits are dropped once the value reaches nine digits, so it stays at or
                // below 999999999 and fits an int.
                if (value < 100000000) {
                    value = value * 10 + (*p - '0');
                }
                ++p;
            }
            numbers[count++] = static_cast<int>(value);
            while (*p != '\0' && !(*p >= '0' && *p <= '9')) {
                ++p;
            }
            if (*p == '\0') {
                break;
            }
        }
    }
    if (pattern == nullptr) {
        pattern = "";
    }
    bool ok = false;
    if (count < 6) {
        printError("[%s:%d] this:%p tid:%d, CTime parser input information is not enough.\n", __FILE__, __LINE__,
                   static_cast<void*>(this), Detail::systemThreadId());
    } else {
        switch (dateOrderOf(pattern)) {
        case orderYearMonthDay:
            year = numbers[0], month = numbers[1], day = numbers[2];
            break;
        case orderMonthDayYear:
            month = numbers[0], day = numbers[1], year = numbers[2];
            break;
        case orderDayMonthYear:
            day = numbers[0], month = numbers[1], year = numbers[2];
            break;
        // A pattern without a recognised date order leaves the date as it was, and only the time
        // of day is taken from the text.
        default:
            break;
        }
        hour = numbers[3];
        minute = numbers[4];
        second = numbers[5];
        if (strchr(pattern, 'h') == nullptr) {
            ok = true;
        } else if (hour > 12) {
            printError("[%s:%d] this:%p tid:%d, CTime parser input hour format is not accord with real value format.\n",
                       __FILE__, __LINE__, static_cast<void*>(this), Detail::systemThreadId());
        } else if (strstr(text, "PM") != nullptr) {
            // 3 PM becomes 15 and 12 PM stays 12; in the branch below, 12 AM becomes 0.
            hour = hour == 12 ? 12 : hour + 12;
            ok = true;
        } else if (strstr(text, "AM") != nullptr) {
            hour = hour == 12 ? 0 : hour;
            ok = true;
        } else {
            printError("[%s:%d] this:%p tid:%d, 12 hours time point is unclear.\n", __FILE__, __LINE__,
                       static_cast<void*>(this), Detail::systemThreadId());
        }
    }
    if (!ok) {
        // Returns without normalize, which would turn the zeros into 1 January 1970.
        year = month = day = hour = minute = second = 0;
        return false;
    }
    normalize();
    return true;
}

void CTime::setFormatString(const char* pattern)
{
    if (pattern == nullptr) {
        pattern = "";
    }
    FormatSettings f;
    f.pattern = pattern;
    // The test order decides, not the position: a '.' anywhere wins over '/', and '/' over '-'.
    // With none of them the failure is reported and '-' stays.
    if (strchr(pattern, '.') != nullptr) {
        f.separator = '.';
    } else if (strchr(pattern, '/') != nullptr) {
        f.separator = '/';
    } else if (strchr(pattern, '-') != nullptr) {
        f.separator = '-';
    } else {
        reportAssertionFailure("0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    f.twelveHour = strchr(pattern, 'h') != nullptr;
    int order = dateOrderOf(pattern);
    if (order < 0) {
        reportAssertionFailure("0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    // An unrecognised order is stored as -1, which format treats as year, month, day.
    f.dateOrder = order;
    TimeSettings& s = settings();
    // The new form is built completely before the lock is taken, so readers see either the old or
    // the new one.
    std::lock_guard<std::mutex> guard(s.formatLock);
    s.format = std::move(f);
}

void CTime::setFormatString(const flex_string& pattern)
{
    setFormatString(pattern.c_str());
}

flex_string CTime::getFormatString()
{
    return formatSettings().pattern;
}

int CTime::getDateOrder()
{
    return formatSettings().dateOrder;
}

char CTime::getSeparator()
{
    return formatSettings().separator;
}

bool CTime::is12Hour()
{
    return formatSettings().twelveHour;
}

bool CTime::setCurrentTime(const CTime& time, int toleranceSeconds)
{
    CTime copy = time;
    copy.normalize();
    // Cleared first, so that an error left by an earlier call is not taken for a failure of this
    // one.
    setLastError(0);
    TimeSetProc setter = settings().setter;
    if (!setter.empty()) {
        setter(copy, toleranceSeconds);
    }
    int error = getLastError();
    // Just these two codes count as failure, so a replacement setter must set one of them to make
    // this return false. With an empty setter nothing is changed and the result is true.
    return error != errorClockRefused && error != errorCallbackRefused;
}

CTime::TimeSetProc CTime::setTimeSetter(const TimeSetProc& setter)
{
    // The previous setter is returned so that the caller can put it back later.
    TimeSetProc previous = settings().setter;
    settings().setter = setter;
    return previous;
}

bool CTime::setTimeChangedCallback(const TimeChangedProc& callback)
{
    settings().changed = callback;
    return !callback.empty();
}

CTime::ClockWriteProc CTime::setSystemClockWriter(const ClockWriteProc& writer)
{
    ClockWriteProc previous = settings().clockWriter;
    settings().clockWriter = writer;
    return previous;
}

int CTime::disableTimeZone()
{
    // From here on toUtcSeconds and setUtcSeconds treat the fields as UTC; currentLocalTime still
    // gives local time.
    settings().timeZone = false;
    return 0;
}

} // namespace Infra
} // namespace Orvik
