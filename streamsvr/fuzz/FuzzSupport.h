// What the fuzz targets of the stream server libraries share.
#pragma once

#include "base/Infra3/Print.h"
#include "base/Infra3/StreamLogPrinter.h"

namespace StreamSvrFuzz {

// A promise of the code under test is broken: stop where the fuzzer sees it.
inline void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// Broken input is the rule here: log lines would only slow the run.
inline void quietLogs()
{
    Orvik::CStreamLogPrinter::instance()->setConsoleOutput(false);
    Orvik::CStreamLogPrinter::instance()->setDebuggerOutput(false);
    Orvik::Infra::setPrintLevel(Orvik::Infra::printLevelNone);
}

} // namespace StreamSvrFuzz
