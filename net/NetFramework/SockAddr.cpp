/*
 * Checks an IPv4 port against fixed ranges and a short list of single ports; other address kinds
 * give false.
 */
#include "net/NetFramework/SockAddr.h"

#include "net/NetFramework/SockAddrIPv4.h"

namespace Orvik {
namespace NetFramework {

bool CSockAddr::IsReservedPort() const
{
    if (m_type != SOCKADDR_TYPE_IPV4) {
        return false;
    }
    unsigned port = static_cast<const CSockAddrIPv4*>(this)->GetPort();
    static const unsigned reserved[] = {1900, 3800, 5000, 5050, 9999, 37776, 37777, 37778, 39999};
    // Range ends are included: 8121 is reserved, 8122 is not. Port 0 counts as reserved.
    if (port <= 1024 || (port >= 37780 && port <= 37880) || (port >= 8090 && port <= 8121)) {
        return true;
    }
    for (unsigned r : reserved) {
        if (port == r) {
            return true;
        }
    }
    return false;
}

} // namespace NetFramework
} // namespace Orvik
