// The base library's diagnostic output: levelled printf-like lines with a
// switchable prefix, console colours, a hook, listeners and a size-limited
// log file; and the assertion reporter that broken invariants end in.
// Process-wide state, guarded by one lock; callable from any thread.
#pragma once

#include <cstdarg>

#include "base/Infra3/Function.h"

namespace Orvik {
namespace Infra {

enum PrintLevel {
    printLevelNone = 0,
    printLevelFatal = 1,
    printLevelError = 2,
    printLevelWarn = 3,
    printLevelInfo = 4,
    printLevelTrace = 5,
    printLevelDebug = 6,
};

struct PrintOptions {
    bool noTime = false;
    bool noColour = false;
    bool noModule = false;
    bool noLevel = false;
};

// Receives every finished text (prefix plus the caller's text).
typedef TFunction1<void, const char*> PrintProc;

void setPrintLevel(int level);
int getPrintLevel();
void setPrintOptions(const PrintOptions& options);

// An empty function object removes the hook. While a hook is set it takes the
// place of standard output.
void setPrintHook(const PrintProc& hook);
bool addPrintListener(const PrintProc& listener);
bool removePrintListener(const PrintProc& listener);

// Each returns the number of characters formatted, or 0 when filtered out.
int printFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printByLevel(int level, const char* module, const char* format, ...) __attribute__((format(printf, 3, 4)));
int printLog(int level, const char* module, const char* file, const char* function, int line, const char* version,
             const char* format, ...) __attribute__((format(printf, 7, 8)));

void dumpHex(const void* data, int length);
void closeLogFile();

// The "logfilter" console command; argv excludes the command name.
int logFilter(int argc, const char* const* argv);

[[noreturn]] void reportAssertionFailure(const char* expression, const char* function, const char* file, long line);
[[noreturn]] void reportAssertionFailureWithText(const char* expression, const char* message, const char* function,
                                                 const char* file, long line);
[[noreturn]] void customAbort();

} // namespace Infra
} // namespace Orvik

// Broken invariants of the libraries end here.
#define INFRA_ASSERT(expr)                                                                                     \
    do {                                                                                                       \
        if (!(expr)) {                                                                                         \
            ::Orvik::Infra::reportAssertionFailure(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__);            \
        }                                                                                                      \
    } while (0)

#define INFRA_ASSERT_TEXT(expr, text)                                                                          \
    do {                                                                                                       \
        if (!(expr)) {                                                                                         \
            ::Orvik::Infra::reportAssertionFailureWithText(#expr, text, __PRETTY_FUNCTION__, __FILE__, __LINE__); \
        }                                                                                                      \
    } while (0)
