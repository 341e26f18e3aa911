/*
 * Measures a log line with a dry run of vsnprintf, formats it into a buffer of that size and
 * writes it to the descriptor directly, past stdio's own buffer.
 */
#include "client/LogLine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <QUrl>

void printLine(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list counting;
    // Each vsnprintf uses up the list it is given, so the dry run gets a copy.
    va_copy(counting, arguments);
    int length = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (length < 0) {
        va_end(arguments);
        return;
    }
    // "ab\n" measures 3 but needs 4 bytes: vsnprintf adds a zero at the end, which chop(1) drops
    // again.
    QByteArray line(length + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, arguments);
    va_end(arguments);
    line.chop(1);
    // One write behind whatever other code left in the stream's buffer, and
    // no other line in between.
    flockfile(stdout);
    std::fflush(stdout);
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        // A pipe may take 10 of 30 bytes; the next round sends the other 20.
        data += written;
        left -= written;
    }
    funlockfile(stdout);
}

QByteArray loggable(const QUrl& url)
{
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment).toLocal8Bit();
}
