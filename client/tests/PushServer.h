// The python push server of the tests (PUSH_SERVER, defined by the build).
#pragma once

#include <gtest/gtest.h>

#include <QProcess>

#include "platform/browser/tests/EventWait.h"

// Starts the server for the application secret; it prints its port first.
inline void startPushServer(QProcess& server, const char* secret, int& port)
{
    server.start("/usr/bin/python3", {PUSH_SERVER, secret});
    ASSERT_TRUE(server.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return server.canReadLine(); }));
    port = server.readLine().trimmed().toInt();
    ASSERT_GT(port, 0);
}
