// Lines of the client's log on the standard output. Any thread.
#pragma once

#include <QByteArray>

class QUrl;

// Writes the line whole, at once: it is out even when the output is a file or
// a pipe and the program ends by a signal right after.
void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Addresses may carry signed tokens in their query or credentials: the log
// shows neither.
QByteArray loggable(const QUrl& url);
