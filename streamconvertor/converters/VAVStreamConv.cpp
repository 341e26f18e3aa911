/*
 * Fills the records for the VXAV writer: the base class's mapping runs first, then the overrides
 * add each picture's milliseconds, date and two tag values, and the sound's bit rate.
 */
#include "streamconvertor/converters/VAVStreamConv.h"

#include <ctime>

namespace Orvik {
namespace StreamConvertor {

using StreamPackage::SG_FRAME_INFO;
using StreamParser::SP_FRAME_INFO;

namespace {

// The frame's date as seconds since 1970 in local time; 0 without a date.
uint32_t absoluteTimeOf(const SP_FRAME_INFO& frame)
{
    // A year below 2000 counts as no date, and so does 2000 with month, day and hour all zero,
    // whatever its minute.
    if (frame.year < 2000 || (frame.year == 2000 && frame.month == 0 && frame.day == 0 && frame.hour == 0)) {
        return 0;
    }
    struct tm local {};
    local.tm_year = frame.year - 1900;
    local.tm_mon = frame.month - 1;
    local.tm_mday = frame.day;
    local.tm_hour = frame.hour;
    local.tm_min = frame.minute;
    local.tm_sec = frame.second;
    // Minus one lets mktime work out daylight saving for that date.
    local.tm_isdst = -1;
    time_t seconds = mktime(&local);
    // mktime answers -1 for a time it cannot represent, which becomes 0 here.
    return seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
}

} // namespace

CVAVStreamConv::CVAVStreamConv(int convType)
    : CPackagedStreamConv(convType, StreamPackage::SG_PACKAGE_VAV, true)
{
}

bool CVAVStreamConv::mapVideo(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    mapCommonVideo(frame, out);
    out.timestamp = static_cast<uint32_t>(frame.timestamp);
    out.absoluteTime = absoluteTimeOf(frame);
    out.tag92First = frame.ext92_first;
    out.tag92Second = frame.ext92_second;
    return true;
}

bool CVAVStreamConv::mapAudio(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    CPackagedStreamConv::mapAudio(frame, out);
    out.audioBitRate = static_cast<uint32_t>(frame.audio_bit_rate);
    return true;
}

} // namespace StreamConvertor
} // namespace Orvik
