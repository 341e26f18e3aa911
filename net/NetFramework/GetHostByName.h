// Blocking name resolution behind the address classes. Stateless and safe on
// any thread: every lookup goes through getaddrinfo.
#pragma once

#include <sys/socket.h>

namespace Orvik {
namespace NetFramework {

class CGetHostByName {
public:
    // Made on first use; deleted by the reactor pool's teardown, after which
    // the next use makes it again.
    static CGetHostByName* instance();
    static void destroyInstance();

    // family AF_INET6 fills out as a sockaddr_in6 (a name known only as IPv4
    // gives its IPv4-mapped form); any other family fills the address and
    // family of a sockaddr_in, keeping its port. outLen and timeoutMs are
    // accepted for the callers' sake: the lookup takes as long as the system
    // takes.
    bool GetAddressInfo(const char* name, int family, struct sockaddr* out, int outLen, int timeoutMs);

private:
    CGetHostByName() = default;
};

} // namespace NetFramework
} // namespace Orvik
