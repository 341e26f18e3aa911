// Log lines of the separators: the stream log printer with the object and
// thread prefix.
#pragma once

#include "base/Infra3/StreamLogPrinter.h"
#include "base/Infra3/ThreadId.h"

#define SEPARATOR_LOG(level, format, ...)                                                                      \
    ::Orvik::CStreamLogPrinter::instance()->printWithObject(                                                   \
        this, ::Orvik::Infra::Detail::systemThreadId(), __FILE__, __LINE__, "StreamSvr",                       \
        ::Orvik::CStreamLogPrinter::level, format, ##__VA_ARGS__)
