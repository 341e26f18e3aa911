// Waiting in the Qt tests: events keep running while a test waits.
#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QTest>

// Runs events until the condition holds; false after limitMs. Generous, so
// that a loaded machine does not fail it.
inline bool waitUntil(const std::function<bool()>& condition, int limitMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QTest::qWait(10);
    }
    return true;
}

// Runs events for the time, for what must not happen in it.
inline void runFor(int ms)
{
    waitUntil([] { return false; }, ms);
}
