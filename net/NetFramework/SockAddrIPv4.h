// One IPv4 address and port. Numbers passed in and out are in host order;
// the system structure keeps network order.
#pragma once

#include <cstdint>

#include "net/NetFramework/SockAddr.h"

namespace Orvik {
namespace NetFramework {

class CSockAddrIPv4 : public CSockAddr {
public:
    CSockAddrIPv4();
    explicit CSockAddrIPv4(const struct sockaddr_in& addr);
    CSockAddrIPv4(uint32_t ip, uint16_t port);
    // The port is taken only when the text resolves.
    CSockAddrIPv4(const char* text, uint16_t port);
    CSockAddrIPv4(const CSockAddrIPv4& other);
    CSockAddrIPv4& operator=(const CSockAddrIPv4& other);

    // Dotted text, an IPv4-mapped IPv6 text or a host name; null or empty
    // text is 0.0.0.0. 0, or -1 with the object unchanged.
    int SetIp(const char* text);
    int SetIp(uint32_t ip);
    int SetPort(uint16_t port);
    int SetAddr(const char* text, uint16_t port);
    int SetAddr(uint32_t ip, uint16_t port);
    int SetSockAddr(const struct sockaddr_in* addr);

    uint32_t GetIp() const;
    uint16_t GetPort() const;
    // Null when buf is null or len < 7; the text is cut to len - 1 characters.
    char* GetIpStr(char* buf, int len) const;

    struct sockaddr* GetAddr(struct sockaddr* out) const override;
    int GetAddrLen() const override;
    // Only 255.255.255.255 with port 0 is invalid.
    bool IsValid() const override;

    bool operator==(const CSockAddrIPv4& other) const;

private:
    struct sockaddr_in m_addr;
};

} // namespace NetFramework
} // namespace Orvik
