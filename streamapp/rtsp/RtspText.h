// Pieces of message text that the request builder and the reply builder
// write alike. Stateless; any thread.
#pragma once

#include <string>

#include "streamapp/rtsp/RtspInfo.h"

namespace Orvik {
namespace StreamApp {
namespace RtspText {

// Appends at most 1023 characters of the formatted text.
void appendFormat(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool hasDate(const ClockTime& time);
// "YYYYMMDDThhmmss[.hh]Z".
void appendClock(std::string& text, const ClockTime& time);
// The byte Range line; none when the start is all ones.
void appendByteRange(std::string& text, const RangeInfo& range);
// Content-Length and Content-Type ("text/parameters" when none is given),
// the blank line and the body; only the blank line without a body.
void appendBody(std::string& text, const std::string& contentType, const std::string& body);

} // namespace RtspText
} // namespace StreamApp
} // namespace Orvik
