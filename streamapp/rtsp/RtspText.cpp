/*
 * Builds message text by appending to a string the caller owns, so pieces can be chained in wire
 * order. Short formatted parts go through appendFormat and its fixed buffer, while the body is
 * added directly because it may be longer.
 */
#include "streamapp/rtsp/RtspText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace Orvik {
namespace StreamApp {
namespace RtspText {

void appendFormat(std::string& text, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, or a negative value on error. The
    // clamp turns 3000 into the 1023 characters really in the buffer, and an error into nothing.
    text.append(line, static_cast<size_t>(std::min<int>(std::max(length, 0), sizeof(line) - 1)));
}

bool hasDate(const ClockTime& time) { return time.year > 0 && time.month > 0 && time.day > 0; }

void appendClock(std::string& text, const ClockTime& time)
{
    appendFormat(
        text, "%04d%02d%02dT%02d%02d%02d", time.year, time.month, time.day, time.hour, time.minute, time.second);
    // Five hundredths at 07:08:09 on 5 March 2024 give "20240305T070809.05Z"; zero leaves the
    // fraction out.
    if (time.hundredths > 0) {
        appendFormat(text, ".%02d", time.hundredths);
    }
    text += "Z";
}

void appendByteRange(std::string& text, const RangeInfo& range)
{
    if (range.byteStart == UINT64_MAX) {
        return;
    }
    appendFormat(text, "Range: byte=%llu-", static_cast<unsigned long long>(range.byteStart));
    // An open end keeps the bare dash, as in "byte=100-".
    if (range.byteEnd != RangeInfo::byteOpenEnd) {
        appendFormat(text, "%llu", static_cast<unsigned long long>(range.byteEnd));
    }
    text += "\r\n";
}

void appendBody(std::string& text, const std::string& contentType, const std::string& body)
{
    if (body.empty()) {
        text += "\r\n";
        return;
    }
    appendFormat(text, "Content-Length: %d\r\n", static_cast<int>(body.size()));
    text += "Content-Type: " + (contentType.empty() ? std::string("text/parameters") : contentType) + "\r\n\r\n" + body;
}

} // namespace RtspText
} // namespace StreamApp
} // namespace Orvik
