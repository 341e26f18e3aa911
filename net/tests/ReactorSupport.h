// Helpers of the reactor's tests: the pool started once per test program,
// waiting for a condition with a generous limit, bound loopback sockets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockDgram.h"
#include "net/tests/StreamPair.h"

namespace NetTest {

using Orvik::Test::eventually;

// The reactor is process-wide: every test of a program shares one pool.
inline void startReactor()
{
    static const int rc = Orvik::NetFramework::InitNetFramework(4, 0);
    ASSERT_EQ(rc, 0);
}

inline int64_t monotonicUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A UDP socket on 127.0.0.1 with a free port; its address in bound.
inline void openLoopbackDgram(Orvik::NetFramework::CSockDgram& sock, Orvik::NetFramework::CSockAddrStorage& bound)
{
    openBound(sock, "127.0.0.1", bound);
}

} // namespace NetTest
