// The log printer of the stream libraries: one line per call with a fixed
// prefix, filtered by a global level and per-module levels, written to
// standard output, standard error (the debugger channel), a daily log file
// under a size limit, and one callback.
#pragma once

#include <cstdarg>

#include "base/Infra3/Function.h"
#include "base/Infra3/Time.h"

namespace Orvik {

// Any thread prints and configures. The level and the switches are atomics;
// the printer's mutex guards the file, the module table and the callback, so a
// line is never written to a descriptor another thread has closed.
class CStreamLogPrinter {
public:
    // A line passes when its level is at least the threshold.
    enum Level {
        levelCircuit = 0, // passes any global level
        levelDebug = 2,
        levelNote = 3,
        levelInfo = 4,
        levelWarn = 5,
        levelError = 6,
    };

    // Receives every printed line; the result is ignored.
    typedef Infra::TFunction1<int, const char*> LogCallback;
    // The local time of each line; the default reads the system clock.
    typedef Infra::TFunction0<Infra::CTime> ClockProc;

    static CStreamLogPrinter* instance();

    // Stops file output, then, for a non-empty prefix, creates the prefix's
    // folders and writes to "<prefix>-yyyy-mm-dd.log"; a negative limit keeps
    // the previous one. -1 when a folder cannot be created.
    int setLogFile(const char* prefix, int sizeLimitKB);
    // -1 when negative; 0 means no limit.
    int setLogSize(int sizeLimitKB);
    int setConsoleOutput(bool on);
    int setDebuggerOutput(bool on);
    int setLevel(int level);
    // A module's own level replaces the global one for its lines. A null name
    // clears the table, a negative level removes the module; at most 64 modules.
    int setModuleLevel(const char* module, int level);
    int setCallback(const LogCallback& callback);
    // Switches the callback off; forgets it when it equals the installed one.
    // Returns once no callback runs any more (at once inside a callback).
    int removeCallback(const LogCallback& callback);
    // An empty clock restores the system clock.
    void setClock(const ClockProc& clock);
    // The source file whose code prints its per-frame trace lines, by its name
    // after the last folder separator (any folder form may be given); null or
    // empty names none.
    int setFileFilter(const char* file);
    // True while the file filter names this source file (as __FILE__ gives it).
    bool fileFilterNames(const char* file) const;

    int print(const char* file, int line, const char* module, int level, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    // Adds "[object], tid:N, " after the prefix when object is not null and threadId is above 0.
    int printWithObject(const void* object, int threadId, const char* file, int line, const char* module, int level,
                        const char* format, ...) __attribute__((format(printf, 8, 9)));

private:
    CStreamLogPrinter();
    ~CStreamLogPrinter() = default;
    CStreamLogPrinter(const CStreamLogPrinter&) = delete;
    CStreamLogPrinter& operator=(const CStreamLogPrinter&) = delete;

    int printLine(const void* object, int threadId, const char* file, int line, const char* module, int level,
                  const char* format, va_list args);

    struct Internal;
    Internal* m_internal;
};

} // namespace Orvik
