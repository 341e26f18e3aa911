/*
 * Keeps one IPv4 endpoint in a system structure and swaps byte order in the numeric setters and
 * getters. Text goes through the shared resolver into local variables and is stored only on
 * success. The constructors that take text or numbers start from a zeroed object, so after a
 * failed lookup the address and port are both zero.
 */
#include "net/NetFramework/SockAddrIPv4.h"

#include <arpa/inet.h>

#include <cstring>

#include "net/NetFramework/GetHostByName.h"

namespace Orvik {
namespace NetFramework {

namespace {

// Callers of the resolver pass this time-out; it is not honoured.
const int resolveTimeoutMs = 2000;

} // namespace

CSockAddrIPv4::CSockAddrIPv4()
{
    m_type = SOCKADDR_TYPE_IPV4;
    memset(&m_addr, 0, sizeof(m_addr));
}

CSockAddrIPv4::CSockAddrIPv4(const struct sockaddr_in& addr) : CSockAddrIPv4()
{
    m_addr = addr;
}

CSockAddrIPv4::CSockAddrIPv4(uint32_t ip, uint16_t port) : CSockAddrIPv4()
{
    SetAddr(ip, port);
}

CSockAddrIPv4::CSockAddrIPv4(const char* text, uint16_t port) : CSockAddrIPv4()
{
    SetAddr(text, port);
}

CSockAddrIPv4::CSockAddrIPv4(const CSockAddrIPv4& other) : CSockAddr(other), m_addr(other.m_addr) {}

CSockAddrIPv4& CSockAddrIPv4::operator=(const CSockAddrIPv4& other)
{
    if (this != &other) {
        CSockAddr::operator=(other);
        m_addr = other.m_addr;
    }
    return *this;
}

int CSockAddrIPv4::SetIp(const char* text)
{
    struct in_addr address;
    // Null or empty text skips both lookups and keeps this wildcard address.
    address.s_addr = htonl(INADDR_ANY);
    if (text != nullptr && text[0] != '\0') {
        if (strstr(text, "::") != nullptr) {
            struct sockaddr_in6 sin6;
            memset(&sin6, 0, sizeof(sin6));
            if (!CGetHostByName::instance()->GetAddressInfo(text, AF_INET6, reinterpret_cast<struct sockaddr*>(&sin6),
                                                            sizeof(sin6), resolveTimeoutMs)) {
                return -1;
            }
            // A real IPv6 address has no IPv4 form, so it is refused rather than cut down.
            if (!IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
                return -1;
            }
            memcpy(&address, &sin6.sin6_addr.s6_addr[12], 4);
        } else {
            struct sockaddr_in sin;
            memset(&sin, 0, sizeof(sin));
            if (!CGetHostByName::instance()->GetAddressInfo(text, AF_INET, reinterpret_cast<struct sockaddr*>(&sin),
                                                            sizeof(sin), resolveTimeoutMs)) {
                return -1;
            }
            address = sin.sin_addr;
        }
    }
    m_addr.sin_family = AF_INET;
    m_addr.sin_addr = address;
    return 0;
}

int CSockAddrIPv4::SetIp(uint32_t ip)
{
    m_addr.sin_family = AF_INET;
    m_addr.sin_addr.s_addr = htonl(ip);
    return 0;
}

int CSockAddrIPv4::SetPort(uint16_t port)
{
    m_addr.sin_port = htons(port);
    return 0;
}

int CSockAddrIPv4::SetAddr(const char* text, uint16_t port)
{
    // The address goes first, so a failed lookup leaves the old port in place too.
    if (SetIp(text) != 0) {
        return -1;
    }
    return SetPort(port);
}

int CSockAddrIPv4::SetAddr(uint32_t ip, uint16_t port)
{
    SetIp(ip);
    return SetPort(port);
}

// Takes the family as given; fillSockAddr checks for AF_INET before it calls this.
int CSockAddrIPv4::SetSockAddr(const struct sockaddr_in* addr)
{
    if (addr == nullptr) {
        return -1;
    }
    m_addr = *addr;
    return 0;
}

uint32_t CSockAddrIPv4::GetIp() const
{
    return ntohl(m_addr.sin_addr.s_addr);
}

uint16_t CSockAddrIPv4::GetPort() const
{
    return ntohs(m_addr.sin_port);
}

char* CSockAddrIPv4::GetIpStr(char* buf, int len) const
{
    if (buf == nullptr || len < 7) {
        return nullptr;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &m_addr.sin_addr, text, sizeof(text));
    size_t n = strnlen(text, static_cast<size_t>(len - 1));
    memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

struct sockaddr* CSockAddrIPv4::GetAddr(struct sockaddr* out) const
{
    if (out == nullptr) {
        return nullptr;
    }
    memcpy(out, &m_addr, sizeof(m_addr));
    return out;
}

int CSockAddrIPv4::GetAddrLen() const
{
    return sizeof(struct sockaddr_in);
}

bool CSockAddrIPv4::IsValid() const
{
    return !(m_addr.sin_addr.s_addr == htonl(INADDR_BROADCAST) && m_addr.sin_port == 0);
}

// An invalid object equals nothing, not even itself. The family and the structure's padding are
// not compared.
bool CSockAddrIPv4::operator==(const CSockAddrIPv4& other) const
{
    return IsValid() && other.IsValid() && m_type == other.m_type && m_addr.sin_addr.s_addr == other.m_addr.sin_addr.s_addr &&
           m_addr.sin_port == other.m_addr.sin_port;
}

} // namespace NetFramework
} // namespace Orvik
