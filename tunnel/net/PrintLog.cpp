/*
 * Filters log lines by one process-wide level, formats those that pass and hands them to the base
 * library's printer for their level. The level is a relaxed atomic: it guards no other data, so it
 * can be changed from any thread without a lock.
 */
#include "tunnel/net/PrintLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/Infra3/Print.h"

namespace Orvik {
namespace NATTraver {

namespace {

std::atomic<int> stackLevel{5};

const char* baseName(const char* file)
{
    if (file == nullptr) {
        return "";
    }
    const char* name = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            // The last separator wins: "a/b\c.cpp" gives "c.cpp", and a path ending in one gives
            // an empty name.
            name = p + 1;
        }
    }
    return name;
}

} // namespace

int printLog(const char* file, int line, const char* /*function*/, int level, const char* format, ...)
{
    if (level > stackLevel.load(std::memory_order_relaxed)) {
        return 0;
    }
    char message[10240];
    va_list args;
    va_start(args, format);
    // A longer text is cut to 10239 characters and the terminator.
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    const char* name = baseName(file);
    switch (level) {
    case logError:
        Infra::printError("<%s:%d>%s", name, line, message);
        break;
    case logWarning:
        Infra::printWarn("<%s:%d>%s", name, line, message);
        break;
    case logInfo:
        Infra::printInfo("<%s:%d>%s", name, line, message);
        break;
    case logDebug:
        Infra::printDebug("<%s:%d>%s", name, line, message);
        break;
    // logTrace lands here, as does any level outside the enum that passes the filter.
    default:
        Infra::printTrace("<%s:%d>%s", name, line, message);
        break;
    }
    fflush(stdout);
    return 0;
}

void setPrintLogLevel(int level)
{
    stackLevel.store(level, std::memory_order_relaxed);
}

int getPrintLogLevel()
{
    return stackLevel.load(std::memory_order_relaxed);
}

} // namespace NATTraver
} // namespace Orvik
