// A socket of the tests joined to a multicast group on a port: whether
// datagrams come, and the next one.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace Orvik {
namespace MulticastTest {

class CGroupListener {
public:
    CGroupListener(const char* group, int port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, group, &address.sin_addr);
        EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        ip_mreq join = {};
        inet_pton(AF_INET, group, &join.imr_multiaddr);
        EXPECT_EQ(0, setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)));
    }
    ~CGroupListener() { ::close(m_fd); }
    CGroupListener(const CGroupListener&) = delete;
    CGroupListener& operator=(const CGroupListener&) = delete;

    // The next datagram within a minute, what waited before dropped; empty
    // when none came.
    std::string next()
    {
        drain();
        pollfd ready = { m_fd, POLLIN, 0 };
        char buffer[65536];
        ssize_t n = ::poll(&ready, 1, 60000) == 1 ? ::recv(m_fd, buffer, sizeof(buffer), 0) : -1;
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    bool nextArrives() { return !next().empty(); }
    // Whether nothing comes for the given time.
    bool quietFor(int ms)
    {
        drain();
        pollfd ready = { m_fd, POLLIN, 0 };
        return ::poll(&ready, 1, ms) == 0;
    }

    // The datagrams waiting, dropped.
    size_t drained()
    {
        char buffer[65536];
        size_t count = 0;
        while (::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
            ++count;
        }
        return count;
    }

private:
    void drain() { drained(); }

    int m_fd = -1;
};

} // namespace MulticastTest
} // namespace Orvik
