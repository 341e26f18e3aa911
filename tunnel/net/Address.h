// One IPv4 or IPv6 socket address of the traversal stack, with its own text
// area for the dotted form.
#pragma once

#include <sys/socket.h>

#include <set>
#include <string>

namespace Orvik {
namespace NATTraver {

// A value used by one thread at a time; its owner serialises access.
class Address {
public:
    enum Kind { kindIpv4 = 0, kindIpv6 = 1, kindLocal = 2, kindUnknown = 3 };

    // Default-constructed addresses are IPv6 while the switch is on. It is set
    // once, while the tunnel client is created, before any address is built.
    static void setIpv6Enabled(bool enabled);
    static bool ipv6Enabled();

    Address();
    Address(const char* ip, unsigned short port);

    // 0, or -1 when the text does not resolve (the address is then unchanged).
    int setIp(const char* text);
    // IPv4 only.
    void setPort(unsigned short port);
    // The dotted text of an IPv4 address, in this address's own text area
    // (valid until the next call on this address); null for other kinds.
    const char* getIp() const;
    unsigned short getPort() const;

    // The IPv4 addresses of the interfaces that are up, loopback left out.
    static bool getLocalIP(std::set<std::string>& ips);

    // Takes a socket address as the system gives it (getsockname, recvfrom).
    void setSockAddr(const struct sockaddr* addr, socklen_t length);
    struct sockaddr* getSockAddr() { return reinterpret_cast<struct sockaddr*>(&m_storage); }
    const struct sockaddr* getSockAddr() const { return reinterpret_cast<const struct sockaddr*>(&m_storage); }
    socklen_t getLength() const { return static_cast<socklen_t>(m_length); }
    int getKind() const { return m_kind; }

    bool operator==(const Address& other) const;
    bool operator!=(const Address& other) const { return !(*this == other); }

private:
    void init(int kind);

    int m_kind = kindIpv4;
    int m_length = 0;
    struct sockaddr_storage m_storage;
    mutable char m_text[65];
};

static_assert(sizeof(sockaddr_storage) == 128, "the address storage holds 128 bytes");

} // namespace NATTraver
} // namespace Orvik
