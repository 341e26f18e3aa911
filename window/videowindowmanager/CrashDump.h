// The crash report of the process: on SEGV, BUS, ILL, FPE and ABRT a handler
// on an alternate stack writes "%04d%02d%02d-%02d_%02d_%02d-tv.dmp" (local
// time) with the signal, fault address, thread, backtrace and the executable
// mappings, then ends the process. No memory contents are written. The file
// goes to the current directory, else to $XDG_STATE_HOME/tarvelle (else
// ~/.local/state/tarvelle); mode 0600, never through a link.
//
// Threads: installCrashHandler from any thread (each call installs the
// handler over whatever handler is there and gives the calling thread its
// alternate stack); the handler runs on the failing thread and uses only
// async-signal-safe calls.
#pragma once

#include <cstdint>

namespace Orvik {
namespace Window {

// The last installer wins: every manager installs the same handler, over
// any other one (a sanitizer's too).
void installCrashHandler();

// The UTC seconds the handler names the file by; null restores the real
// clock. The clock must be async-signal-safe.
void setCrashClock(int64_t (*clock)());

} // namespace Window
} // namespace Orvik
