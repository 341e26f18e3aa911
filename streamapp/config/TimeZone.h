// The 33 device time zones (index = "NTP" "TimeZone") and the conversions of
// PLAY range times between UTC and the device's local time. No state.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamApp {

struct TimeZoneEntry {
    int32_t code;
    // Seconds east of UTC.
    int32_t offset;
    const char* name;
};

enum { timeZoneCount = 33 };
extern const TimeZoneEntry timeZoneTable[timeZoneCount];

// {year, month, day, hour, minute, second, 0}.
struct DateTime {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t reserved;
};

// 0, or -1 for a zone index outside the table.
int toLocalTime(int zone, int year, int month, int day, int hour, int minute, int second, DateTime& out);
int toUtcTime(int zone, int year, int month, int day, int hour, int minute, int second, DateTime& out);

} // namespace StreamApp
} // namespace Orvik
