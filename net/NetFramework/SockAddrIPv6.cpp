/*
 * Keeps one IPv6 endpoint in a system structure, whose scope and flow fields are copied along with
 * address and port. Text is resolved into a copy that replaces the stored structure only on
 * success, and system addresses are taken only when their family is AF_INET6.
 */
#include "net/NetFramework/SockAddrIPv6.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "base/Infra3/Print.h"
#include "net/NetFramework/GetHostByName.h"
#include "net/NetFramework/NetLog.h"

namespace Orvik {
namespace NetFramework {

namespace {

const int resolveTimeoutMs = 2000;

} // namespace

CSockAddrIPv6::CSockAddrIPv6()
{
    m_type = SOCKADDR_TYPE_IPV6;
    memset(&m_addr, 0, sizeof(m_addr));
}

CSockAddrIPv6::CSockAddrIPv6(const struct sockaddr_in6* addr) : CSockAddrIPv6()
{
    // The result is dropped: a null or non-IPv6 address leaves the object zeroed, which IsValid
    // reports as invalid.
    SetSockAddr(addr);
}

CSockAddrIPv6::CSockAddrIPv6(const char* text, uint16_t port) : CSockAddrIPv6()
{
    SetAddr(text, port);
}

CSockAddrIPv6::CSockAddrIPv6(const CSockAddrIPv6& other) : CSockAddr(other), m_addr(other.m_addr) {}

CSockAddrIPv6& CSockAddrIPv6::operator=(const CSockAddrIPv6& other)
{
    if (this != &other) {
        CSockAddr::operator=(other);
        m_addr = other.m_addr;
    }
    return *this;
}

CSockAddrIPv6::~CSockAddrIPv6()
{
    INFRA_ASSERT(m_type == SOCKADDR_TYPE_IPV6);
}

int CSockAddrIPv6::SetIp(const char* text)
{
    if (text == nullptr) {
        return -1;
    }
    // The resolver gets the whole structure to fill, port included, so the current port is saved
    // here and put back afterwards.
    in_port_t port = m_addr.sin6_port;
    struct sockaddr_in6 resolved = m_addr;
    if (!CGetHostByName::instance()->GetAddressInfo(text, AF_INET6, reinterpret_cast<struct sockaddr*>(&resolved),
                                                    sizeof(resolved), resolveTimeoutMs)) {
        return -1;
    }
    m_addr = resolved;
    m_addr.sin6_family = AF_INET6;
    m_addr.sin6_port = port;
    return 0;
}

int CSockAddrIPv6::SetPort(uint16_t port)
{
    m_addr.sin6_family = AF_INET6;
    m_addr.sin6_port = htons(port);
    return 0;
}

int CSockAddrIPv6::SetAddr(const char* text, uint16_t port)
{
    // Unlike the IPv4 class, this clears the object first: a failed lookup loses the old address
    // and port. Clearing also keeps an old scope from carrying over into the new address.
    memset(&m_addr, 0, sizeof(m_addr));
    if (SetIp(text) != 0) {
        return -1;
    }
    return SetPort(port);
}

int CSockAddrIPv6::SetSockAddr(const struct sockaddr_in6* addr)
{
    if (addr == nullptr || addr->sin6_family != AF_INET6) {
        return -1;
    }
    m_addr = *addr;
    return 0;
}

uint16_t CSockAddrIPv6::GetPort() const
{
    return ntohs(m_addr.sin6_port);
}

char* CSockAddrIPv6::GetIpStr(char* buf, int len) const
{
    if (buf == nullptr || len <= 16) {
        return nullptr;
    }
    // NI_NUMERICHOST formats the number without a name lookup. A buffer that passed the length
    // check can still be too short for a long address; the call then fails and the caller gets
    // null, not a cut text.
    int rc = getnameinfo(reinterpret_cast<const struct sockaddr*>(&m_addr), sizeof(m_addr), buf,
                         static_cast<socklen_t>(len), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        NETFRAMEWORK_ERROR("getaddrinfo error:%s\n", gai_strerror(rc));
        return nullptr;
    }
    return buf;
}

struct sockaddr* CSockAddrIPv6::GetAddr(struct sockaddr* out) const
{
    if (out == nullptr) {
        return nullptr;
    }
    memcpy(out, &m_addr, sizeof(m_addr));
    return out;
}

int CSockAddrIPv6::GetAddrLen() const
{
    return sizeof(struct sockaddr_in6);
}

bool CSockAddrIPv6::IsValid() const
{
    // Stricter than IPv4: the wildcard address is invalid with any port, and so is any address
    // with port 0.
    return m_addr.sin6_port != 0 && !IN6_IS_ADDR_UNSPECIFIED(&m_addr.sin6_addr);
}

bool CSockAddrIPv6::operator==(const CSockAddrIPv6& other) const
{
    // Scope is left out, so the same link-local address on two interfaces compares equal. Two
    // identical objects with port 0 are unequal, as neither is valid.
    return IsValid() && other.IsValid() && m_type == other.m_type && m_addr.sin6_family == other.m_addr.sin6_family &&
           m_addr.sin6_port == other.m_addr.sin6_port &&
           memcmp(&m_addr.sin6_addr, &other.m_addr.sin6_addr, sizeof(m_addr.sin6_addr)) == 0;
}

} // namespace NetFramework
} // namespace Orvik
