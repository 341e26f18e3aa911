// Plain UDP sockets for the traversal tests' own ends and peers.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace TunnelTest {

// A bound UDP socket, closed with the object.
class CUdpSocket {
public:
    // Port 0 lets the system choose a free port, which port() then reports. A failed bind throws
    // nothing and leaves fd() at -1, so a caller that names a port should check it.
    explicit CUdpSocket(const char* ip = "127.0.0.1", int port = 0)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~CUdpSocket()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    // A copy would close the same descriptor a second time.
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    int fd() const { return m_fd; }
    int port() const
    {
        sockaddr_in a = {};
        socklen_t n = sizeof(a);
        // Asks the kernel rather than keeping the constructor's argument, which may have been 0.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

    // One datagram, or empty after limitMs; from gets the sender.
    std::vector<uint8_t> receive(sockaddr_in* from = nullptr, int limitMs = 60000)
    {
        struct pollfd p = { m_fd, POLLIN, 0 };
        // A timeout and a poll error both end here, with from left untouched.
        if (poll(&p, 1, limitMs) <= 0) {
            return {};
        }
        // A longer datagram is cut to 4096 bytes and its rest is lost.
        std::vector<uint8_t> data(4096);
        sockaddr_in a = {};
        socklen_t n = sizeof(a);
        ssize_t r = recvfrom(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), &n);
        // An empty datagram also gives an empty vector, but unlike a timeout it fills from.
        data.resize(r > 0 ? static_cast<size_t>(r) : 0);
        if (from != nullptr) {
            *from = a;
        }
        return data;
    }

    bool sendTo(const std::vector<uint8_t>& data, const sockaddr_in& to)
    {
        // True only if the whole datagram was accepted for sending, which does not prove delivery.
        return sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to))
            == static_cast<ssize_t>(data.size());
    }

private:
    int m_fd = -1;
};

// Address and port are stored in network byte order, ready for sendTo.
inline sockaddr_in endpoint(const char* ip, int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

} // namespace TunnelTest
