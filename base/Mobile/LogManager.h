// The component logger: the video component's own log. Each line goes to
// standard output and, once a file is set, to a rolling log file.
#pragma once

#include <cstdarg>

namespace Orvik {
namespace Mobile {

enum LogLevel {
    logFatal = 0,
    logError = 1,
    logWarn = 2,
    logInfo = 3,
    logDebug = 4,
};

// How a file sink names its files.
enum LogFileMode {
    logFileNumbered = 0,    // "<prefix>_<n>(<time>).log", n counted up in the folder's "logNo"
    logFileAlternating = 1, // "<prefix>_0.log" and "<prefix>_1.log" in turn
    logFileNone = 2,
};

// Any thread writes; the log lock serialises the sinks' writes, the
// installing of a file sink and the level table.
class CLogManager {
public:
    static CLogManager* instance();

    // Opens the first file of a new file sink at once and drops the previous
    // sink with its file. A new file starts when a line finds the current one
    // at or above sizeLimit bytes.
    void setLogFile(const char* prefix, unsigned int sizeLimit, int mode);
    // Lines above the level (more verbose) are dropped for that module; the
    // empty name sets every module. Without any level every line is written.
    void setLogLevel(int level, const char* module);
    // Levels 0..4; the function name is not written. A null file gives the short line form.
    void writeLog(const char* file, int line, const char* function, int level, const char* module,
                  const char* format, ...) __attribute__((format(printf, 7, 8)));
    void writeLogV(const char* file, int line, const char* function, int level, const char* module,
                   const char* format, va_list args);

private:
    CLogManager();
    ~CLogManager() = default;
    CLogManager(const CLogManager&) = delete;
    CLogManager& operator=(const CLogManager&) = delete;

    struct Internal;
    Internal* m_internal;
};

void setLogFile(const char* prefix, unsigned int sizeLimit, int mode);
void setLogLevel(int level, const char* module);
void writeLog(const char* file, int line, const char* function, int level, const char* module, const char* format,
              ...) __attribute__((format(printf, 6, 7)));

} // namespace Mobile
} // namespace Orvik
