// The stack log of the tunnel: every line of the traversal and proxy code
// goes through printLog, filtered by the stack's own level and then by the
// base library's printers it ends in.
#pragma once

namespace Orvik {
namespace NATTraver {

enum { logError = 1, logWarning = 2, logInfo = 3, logTrace = 4, logDebug = 5 };

// Any thread. Prints "<file:line>message" when level is at or below the stack
// level; only the file's base name is printed, the function is not. Returns 0.
int printLog(const char* file, int line, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// 5 at start; 0 silences levels 1 to 5.
void setPrintLogLevel(int level);
int getPrintLogLevel();

} // namespace NATTraver
} // namespace Orvik

#define NAT_LOG(level, ...) ::Orvik::NATTraver::printLog(__FILE__, __LINE__, __PRETTY_FUNCTION__, level, __VA_ARGS__)
