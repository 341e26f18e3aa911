// Loopback sockets made through the classes under test: a socket bound to a
// free port, and a connected TCP pair (a listening acceptor on port 0, a
// non-blocking connect, an accept).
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

// An acceptor or datagram socket bound to ip ("127.0.0.1", "::1", ...) on a
// free port; its address in bound. Port 0 picks a free port; storage objects
// need a real port, so this goes through the plain address classes.
template <typename Socket>
void openBound(Socket& sock, const char* ip, Orvik::NetFramework::CSockAddrStorage& bound)
{
    using namespace Orvik::NetFramework;
    if (strchr(ip, ':') == nullptr) {
        CSockAddrIPv4 local(ip, 0);
        ASSERT_EQ(sock.Open(&local), 0);
    } else {
        CSockAddrIPv6 local(ip, 0);
        ASSERT_EQ(sock.Open(&local), 0);
    }
    ASSERT_EQ(sock.GetLocalAddr(&bound), 0);
    ASSERT_TRUE(bound.IsValid());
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
        ASSERT_NO_FATAL_FAILURE(openBound(acceptor, ip, listenAddr));
        ASSERT_EQ(client.Connect(&listenAddr), 0);
        ASSERT_NE(waitFor(client.GetHandle(), POLLOUT) & POLLOUT, 0);
        ASSERT_EQ(client.GetConnectStatus(), 0);
        ASSERT_NE(waitFor(acceptor.GetHandle(), POLLIN) & POLLIN, 0);
        server = acceptor.Accept(&peer);
        ASSERT_NE(server, nullptr);
    }
};

} // namespace NetTest
