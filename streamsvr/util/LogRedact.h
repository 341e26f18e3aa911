// The one masking of credentials for every log line, print and dump of the
// RTSP road: the value of an Authorization header, the value of an
// "authbasic=" URL parameter and the user information of a URL
// ("rtsp://user:pass@host"). Stateless; any thread.
#pragma once

#include <string>

namespace Orvik {
namespace StreamSvr {

// The text with each of those replaced by "***"; everything else as it was.
std::string redactedForLog(const std::string& text);

} // namespace StreamSvr
} // namespace Orvik
