// One IPv6 address and port; IPv4 names are held in their IPv4-mapped form.
#pragma once

#include <cstdint>

#include "net/NetFramework/SockAddr.h"

namespace Orvik {
namespace NetFramework {

class CSockAddrIPv6 : public CSockAddr {
public:
    CSockAddrIPv6();
    // Copied only when addr is an AF_INET6 address.
    explicit CSockAddrIPv6(const struct sockaddr_in6* addr);
    CSockAddrIPv6(const char* text, uint16_t port);
    CSockAddrIPv6(const CSockAddrIPv6& other);
    CSockAddrIPv6& operator=(const CSockAddrIPv6& other);
    ~CSockAddrIPv6() override;

    // IPv6 text or name, else an IPv4 one as its mapped form; keeps the port.
    int SetIp(const char* text);
    int SetPort(uint16_t port);
    int SetAddr(const char* text, uint16_t port);
    int SetSockAddr(const struct sockaddr_in6* addr);

    uint16_t GetPort() const;
    // Numeric text; null when buf is null or len <= 16.
    char* GetIpStr(char* buf, int len) const;

    struct sockaddr* GetAddr(struct sockaddr* out) const override;
    int GetAddrLen() const override;
    // A port and an address that is not all zero.
    bool IsValid() const override;

    bool operator==(const CSockAddrIPv6& other) const;

private:
    struct sockaddr_in6 m_addr;
};

} // namespace NetFramework
} // namespace Orvik
