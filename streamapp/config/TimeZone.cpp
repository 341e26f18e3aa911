/*
 * Converts calendar times between UTC and a fixed-offset zone by turning the fields into seconds
 * since 1970, shifting them by the table's offset and splitting the sum into fields again. Both
 * conversions check the zone index first and leave the output untouched when it is refused. The
 * offsets are constants, so daylight saving is not applied.
 */
#include "streamapp/config/TimeZone.h"

#include <ctime>

#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

// Indexed directly by zone number, so each entry's position must equal its code.
const TimeZoneEntry timeZoneTable[timeZoneCount] = {
    {0, 0, "GMT+00:00"},       {1, 3600, "GMT+01:00"},    {2, 7200, "GMT+02:00"},    {3, 10800, "GMT+03:00"},
    {4, 12600, "GMT+03:30"},   {5, 14400, "GMT+04:00"},   {6, 16200, "GMT+04:30"},   {7, 18000, "GMT+05:00"},
    {8, 19800, "GMT+05:30"},   {9, 20700, "GMT+05:45"},   {10, 21600, "GMT+06:00"},  {11, 23400, "GMT+06:30"},
    {12, 25200, "GMT+07:00"},  {13, 28800, "GMT+08:00"},  {14, 32400, "GMT+09:00"},  {15, 34200, "GMT+09:30"},
    {16, 36000, "GMT+10:00"},  {17, 39600, "GMT+11:00"},  {18, 43200, "GMT+12:00"},  {19, 46800, "GMT+13:00"},
    {20, -3600, "GMT-01:00"},  {21, -7200, "GMT-02:00"},  {22, -10800, "GMT-03:00"}, {23, -12600, "GMT-03:30"},
    {24, -14400, "GMT-04:00"}, {25, -18000, "GMT-05:00"}, {26, -21600, "GMT-06:00"}, {27, -25200, "GMT-07:00"},
    {28, -28800, "GMT-08:00"}, {29, -32400, "GMT-09:00"}, {30, -36000, "GMT-10:00"}, {31, -39600, "GMT-11:00"},
    {32, -43200, "GMT-12:00"},
};

namespace {

bool validZone(int zone)
{
    if (zone < 0 || zone >= timeZoneCount) {
        RTSP_LOG(nullptr, "TimeZone", Error, "Time Zone Error!\n");
        return false;
    }
    return true;
}

// Calendar arithmetic without any zone of the process.
int64_t secondsOf(int year, int month, int day, int hour, int minute, int second)
{
    struct tm fields = {};
    // struct tm counts years from 1900 and months from 0. timegm also normalises fields out of
    // range, so 31 April becomes 1 May.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<int64_t>(timegm(&fields));
}

void fill(int64_t seconds, DateTime& out)
{
    time_t value = static_cast<time_t>(seconds);
    struct tm fields = {};
    gmtime_r(&value, &fields);
    out = DateTime{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                   fields.tm_sec, 0};
}

} // namespace

int toLocalTime(int zone, int year, int month, int day, int hour, int minute, int second, DateTime& out)
{
    if (!validZone(zone)) {
        return -1;
    }
    // Year 0 yields 1970-01-01 00:00:00 with no offset added, whatever the other fields hold.
    if (year == 0) {
        fill(0, out);
        return 0;
    }
    // For zone 13, 2024-01-01 20:00:00 UTC plus 28800 seconds gives 2024-01-02 04:00:00.
    fill(secondsOf(year, month, day, hour, minute, second) + timeZoneTable[zone].offset, out);
    return 0;
}

int toUtcTime(int zone, int year, int month, int day, int hour, int minute, int second, DateTime& out)
{
    if (!validZone(zone)) {
        return -1;
    }
    int64_t seconds = secondsOf(year, month, day, hour, minute, second);
    // Exactly 0 seconds is passed through unshifted, so 1970-01-01 00:00:00 stays the same in
    // every zone instead of moving to, say, 16:00 the day before for zone 13.
    if (seconds != 0) {
        seconds -= timeZoneTable[zone].offset;
    }
    fill(seconds, out);
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
