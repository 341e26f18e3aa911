// Calendar time (year to second, years 1970 to 2038) and the process clocks.
// Instances are plain values. The process-wide settings (default pattern,
// setter, callback, time-zone switch) are meant to be set before other
// threads format or set times; the clocks may be read from any thread.
#pragma once

#include <cstdint>

#include "base/Infra3/FlexString.h"
#include "base/Infra3/Function.h"

namespace Orvik {
namespace Infra {

class CTime {
public:
    // Flags of format().
    enum {
        formatKeepSeparators = 1,   // write '-', '.', '/' as the pattern has them
        formatOrderFromPattern = 2, // date order from the pattern, not the default
        format12HourFromPattern = 4 // 12-hour mode when the pattern has 'h'
    };
    enum DateOrder { orderYearMonthDay = 0, orderMonthDayYear = 1, orderDayMonthYear = 2 };

    // Sets the system clock to a time; a failure sets the last error.
    typedef TFunction2<void, const CTime&, int> TimeSetProc;
    typedef TFunction1<bool, CTime> TimeChangedProc;
    // Writes a local time to the system clock; false when the system refuses.
    typedef TFunction1<bool, const CTime&> ClockWriteProc;

    static constexpr int errorClockRefused = 0x1000000E;
    static constexpr int errorCallbackRefused = 0x1000000F;

    CTime() = default;
    CTime(int year, int month, int day, int hour, int minute, int second);
    explicit CTime(uint64_t utcSeconds);

    void normalize();

    static CTime currentLocalTime();
    static uint64_t currentUtcSeconds();
    // Since the library was loaded; never smaller than a value returned before.
    static uint64_t monotonicMilliseconds();
    static uint64_t monotonicMicroseconds();

    // The fields read as local time.
    uint64_t toUtcSeconds() const;
    void setUtcSeconds(uint64_t seconds);

    CTime operator+(int64_t seconds) const;
    CTime operator-(int64_t seconds) const;
    CTime& operator+=(int64_t seconds);
    CTime& operator-=(int64_t seconds);
    // Seconds from other to this.
    int64_t operator-(const CTime& other) const;

    bool operator==(const CTime& other) const;
    bool operator!=(const CTime& other) const { return !(*this == other); }
    bool operator<(const CTime& other) const;
    bool operator>(const CTime& other) const { return other < *this; }
    bool operator<=(const CTime& other) const { return !(other < *this); }
    bool operator>=(const CTime& other) const { return !(*this < other); }

    // Pattern letters: y year, M month, d day, H/h hour, m minute, s second,
    // t AM/PM. A null pattern takes the default pattern. buf must be large
    // enough: four times the pattern length plus one always is.
    void format(char* buf, const char* pattern, int flags = 0) const;
    // Reads six numbers (date in the pattern's order, then hour, minute,
    // second); on failure the fields are zeroed and false returned.
    bool parse(const char* text, const char* pattern);

    static void setFormatString(const char* pattern);
    static void setFormatString(const flex_string& pattern);
    static flex_string getFormatString();
    static int getDateOrder();
    static char getSeparator();
    static bool is12Hour();

    // Clears the caller's last error, runs the time setter; false when the
    // setter left errorClockRefused or errorCallbackRefused.
    // No answerless form with the same arguments beside it: C++ cannot overload on the result alone; callers ignore this answer.
    static bool setCurrentTime(const CTime& time, int toleranceSeconds);
    static TimeSetProc setTimeSetter(const TimeSetProc& setter);
    static bool setTimeChangedCallback(const TimeChangedProc& callback);
    // The built-in setter writes the system clock through this; tests replace it.
    static ClockWriteProc setSystemClockWriter(const ClockWriteProc& writer);
    static int disableTimeZone();

    int year = 0;
    int month = 0;
    int day = 0;
    int wday = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int reserved = 0;

private:
    // Seconds since 1970-01-01 00:00:00 of the fields, without any zone.
    int64_t calendarSeconds() const;
    void setCalendarSeconds(int64_t seconds);
};

} // namespace Infra
} // namespace Orvik
