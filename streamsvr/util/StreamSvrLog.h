// One log line of the stream server libraries through the stream log
// printer, with the source place, the object and the calling thread.
#pragma once

#include <cstring>
#include <string>

#include "base/Infra3/StreamLogPrinter.h"
#include "base/Infra3/ThreadId.h"

// severity: Debug, Info, Warn or Error. object may be null (static code).
#define STREAMSVR_LOG(object, severity, format, ...)                                                              \
    ::Orvik::CStreamLogPrinter::instance()->printWithObject(                                                   \
        object, ::Orvik::Infra::Detail::systemThreadId(), __FILE__, __LINE__, "StreamSvr",                    \
        ::Orvik::CStreamLogPrinter::level##severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamSvr {
namespace Detail {

// The system's text for an errno value, for log lines.
inline std::string errorText(int error)
{
    char buf[256];
    // The GNU strerror_r may answer a static text instead of filling buf.
    return strerror_r(error, buf, sizeof(buf));
}

} // namespace Detail
} // namespace StreamSvr
} // namespace Orvik
