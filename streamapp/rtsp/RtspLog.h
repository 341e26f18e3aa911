// One log line of the RTSP library through the stream log printer, with the
// source place, the object and the calling thread.
#pragma once

#include "base/Infra3/StreamLogPrinter.h"
#include "base/Infra3/ThreadId.h"

// module: the unit's name ("RtspParser"); severity: Debug, Info, Warn or
// Error. object may be null (static code).
#define RTSP_LOG(object, module, severity, format, ...)                                                                \
    ::Orvik::CStreamLogPrinter::instance()->printWithObject(object, ::Orvik::Infra::Detail::systemThreadId(),          \
        __FILE__, __LINE__, module, ::Orvik::CStreamLogPrinter::level##severity, format, ##__VA_ARGS__)
