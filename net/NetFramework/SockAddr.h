// Base of every socket endpoint the library takes: the concrete class hands
// its system address and length to the socket calls. Address objects are
// plain values used by one thread at a time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace Orvik {
namespace NetFramework {

enum {
    SOCKADDR_TYPE_NONE = 0,
    SOCKADDR_TYPE_IPV4 = 1,
    SOCKADDR_TYPE_IPV6 = 2,
    SOCKADDR_TYPE_STORAGE = 3,
};

class CSockAddr {
public:
    virtual ~CSockAddr() = default;

    // Copies the system address into out, which holds at least
    // sizeof(sockaddr_in6) bytes; null when there is nothing to give.
    virtual struct sockaddr* GetAddr(struct sockaddr* out) const = 0;
    virtual int GetAddrLen() const = 0;
    virtual bool IsValid() const = 0;

    // Sockets and the tokenizer branch on this instead of on run-time types.
    int GetType() const { return m_type; }

    // Ports that devices keep for their own services; IPv4 objects only.
    bool IsReservedPort() const;

protected:
    CSockAddr() = default;
    CSockAddr(const CSockAddr&) = default;
    CSockAddr& operator=(const CSockAddr&) = default;

    int m_type = SOCKADDR_TYPE_NONE;
};

} // namespace NetFramework
} // namespace Orvik
