// A connected TCP pair on a loopback address, made through the classes under
// test: a listening acceptor on port 0, a non-blocking connect, an accept.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <memory>

#include "net/NetFramework/SockAcceptor.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrIPv6.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockStream.h"

namespace NetTest {

// Waits for events on a handle; the revents seen, 0 on time-out.
inline short waitFor(int handle, short events, int timeoutMs = 10000)
{
    struct pollfd fd = {handle, events, 0};
    return poll(&fd, 1, timeoutMs) == 1 ? fd.revents : 0;
}

struct StreamPair {
    Orvik::NetFramework::CSockAcceptor acceptor;
    Orvik::NetFramework::CSockStream client;
    std::unique_ptr<Orvik::NetFramework::CSockStream> server;
    Orvik::NetFramework::CSockAddrStorage listenAddr;
    Orvik::NetFramework::CSockAddrStorage peer;

    // ip: "127.0.0.1" or "::1".
    void connect(const char* ip)
    {
        using namespace Orvik::NetFramework;
        // Port 0 picks a free port; storage objects need a real port, so
        // listen through the plain address classes.
        if (strchr(ip, ':') == nullptr) {
            CSockAddrIPv4 local(ip, 0);
            ASSERT_EQ(acceptor.Open(&local), 0);
        } else {
            CSockAddrIPv6 local(ip, 0);
            ASSERT_EQ(acceptor.Open(&local), 0);
        }
        ASSERT_EQ(acceptor.GetLocalAddr(&listenAddr), 0);
        ASSERT_TRUE(listenAddr.IsValid());
        ASSERT_EQ(client.Connect(&listenAddr), 0);
        ASSERT_NE(waitFor(client.GetHandle(), POLLOUT) & POLLOUT, 0);
        ASSERT_EQ(client.GetConnectStatus(), 0);
        ASSERT_NE(waitFor(acceptor.GetHandle(), POLLIN) & POLLIN, 0);
        server = acceptor.Accept(&peer);
        ASSERT_NE(server, nullptr);
    }
};

} // namespace NetTest
