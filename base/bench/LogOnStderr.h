// Included by a benchmark whose code logs: standard output carries the
// results alone (--benchmark_format=json stays valid), so log lines go to
// standard error instead.
#pragma once

#include "base/Infra3/StreamLogPrinter.h"

namespace Orvik {
namespace Bench {

inline const bool logOnStderr = [] {
    CStreamLogPrinter* printer = CStreamLogPrinter::instance();
    printer->setConsoleOutput(false);
    printer->setDebuggerOutput(true);
    return true;
}();

} // namespace Bench
} // namespace Orvik
