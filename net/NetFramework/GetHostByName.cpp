/*
 * Resolves a name with getaddrinfo and writes the first matching address into the caller's
 * sockaddr. IPv4 requests take one lookup; IPv6 requests try IPv6 first and fall back to an IPv4
 * lookup stored in mapped form. The shared resolver object is created under a mutex and read
 * through an atomic pointer.
 */
#include "net/NetFramework/GetHostByName.h"

#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "net/NetFramework/NetLog.h"

namespace Orvik {
namespace NetFramework {

namespace {

// The first address of the given family that getaddrinfo finds for name;
// the getaddrinfo result code.
int lookUp(const char* name, int family, void* address, size_t size)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) {
        return rc;
    }
    for (struct addrinfo* p = result; p != nullptr; p = p->ai_next) {
        // The length test keeps the copy from reading past the end of the entry's address.
        if (p->ai_family == family && p->ai_addr != nullptr && p->ai_addrlen >= size) {
            memcpy(address, p->ai_addr, size);
            break;
        }
    }
    freeaddrinfo(result);
    return 0;
}

bool lookUpIPv4(const char* name, struct in_addr& address)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    // The zeroed family shows whether anything was copied: lookUp returns 0 even when no entry
    // matched.
    if (lookUp(name, AF_INET, &sin, sizeof(sin)) != 0 || sin.sin_family != AF_INET) {
        return false;
    }
    address = sin.sin_addr;
    return true;
}

} // namespace

namespace {

std::mutex s_instanceLock;
std::atomic<CGetHostByName*> s_instance{nullptr};

} // namespace

CGetHostByName* CGetHostByName::instance()
{
    CGetHostByName* resolver = s_instance.load(std::memory_order_acquire);
    if (resolver != nullptr) {
        return resolver;
    }
    std::lock_guard<std::mutex> guard(s_instanceLock);
    // Read again because another thread may have created it while this one waited; relaxed is
    // enough, as the mutex gives the ordering.
    resolver = s_instance.load(std::memory_order_relaxed);
    if (resolver == nullptr) {
        resolver = new CGetHostByName;
        s_instance.store(resolver, std::memory_order_release);
    }
    return resolver;
}

void CGetHostByName::destroyInstance()
{
    std::lock_guard<std::mutex> guard(s_instanceLock);
    // Pointers obtained earlier from instance() dangle after this, so callers must be done with
    // them.
    delete s_instance.exchange(nullptr, std::memory_order_acq_rel);
}

bool CGetHostByName::GetAddressInfo(const char* name, int family, struct sockaddr* out, int, int)
{
    if (name == nullptr || out == nullptr) {
        return false;
    }
    if (family != AF_INET6) {
        struct in_addr address;
        if (!lookUpIPv4(name, address)) {
            return false;
        }
        struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(out);
        sin->sin_family = AF_INET;
        sin->sin_addr = address;
        return true;
    }

    struct sockaddr_in6* sin6 = reinterpret_cast<struct sockaddr_in6*>(out);
    // Set up front for the mapped fallback, which writes only the address bytes.
    sin6->sin6_family = AF_INET6;
    int rc = lookUp(name, AF_INET6, sin6, sizeof(*sin6));
    if (rc == 0) {
        return true;
    }
    struct in_addr address;
    if (lookUpIPv4(name, address)) {
        memset(&sin6->sin6_addr, 0, sizeof(sin6->sin6_addr));
        // Ten zero bytes, two of 0xFF, then the IPv4 address: 10, 1, 2, 3 lands in bytes 12 to 15,
        // already in network order.
        sin6->sin6_addr.s6_addr[10] = 0xFF;
        sin6->sin6_addr.s6_addr[11] = 0xFF;
        memcpy(&sin6->sin6_addr.s6_addr[12], &address, 4);
        return true;
    }
    // Reports the code of the IPv6 lookup, not that of the fallback.
    NETFRAMEWORK_ERROR("getaddrinfo error:%s\n", gai_strerror(rc));
    return false;
}

} // namespace NetFramework
} // namespace Orvik
