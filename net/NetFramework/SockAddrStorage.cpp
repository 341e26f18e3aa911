/*
 * Turns host text, or a system address first converted back to text, into a socket address of
 * either family and keeps the text beside it. SetIp is the centre: both SetAddr forms and the text
 * constructor lead to it, and it records two families, the one the text names and the one of the
 * structure that GetAddr copies out. The port is held separately in host order, so SetIp and
 * SetPort may come in either order. The getters read this record and resolve nothing again.
 */
#include "net/NetFramework/SockAddrStorage.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "net/NetFramework/NetLog.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrIPv6.h"

namespace Orvik {
namespace NetFramework {

CSockAddrStorage::CSockAddrStorage()
{
    m_type = SOCKADDR_TYPE_STORAGE;
    memset(&m_record, 0, sizeof(m_record));
}

CSockAddrStorage::CSockAddrStorage(const char* text, uint16_t port) : CSockAddrStorage()
{
    // The result is dropped here; after a failed lookup IsValid returns false, because SetIp
    // clears both families.
    SetAddr(text, port);
}

CSockAddrStorage::CSockAddrStorage(const CSockAddrStorage& other) : CSockAddr(other), m_record(other.m_record) {}

CSockAddrStorage& CSockAddrStorage::operator=(const CSockAddrStorage& other)
{
    if (this != &other) {
        CSockAddr::operator=(other);
        m_record = other.m_record;
    }
    return *this;
}

int CSockAddrStorage::SetIp(const char* text)
{
    if (text == nullptr) {
        return -1;
    }
    // Longer text is cut to 47 characters for GetIpStr and operator==, while the lookups below
    // still get the whole text.
    size_t length = strnlen(text, textSize - 1);
    memcpy(m_record.text, text, length);
    m_record.text[length] = '\0';
    bool colon = strchr(text, ':') != nullptr;
    m_record.addrFamily = colon ? familyIPv6 : familyNone;

    if (!colon) {
        // IPv4 comes first, so a name known in both families is held as IPv4.
        CSockAddrIPv4 v4;
        if (v4.SetIp(text) == 0) {
            m_record.realFamily = familyIPv4;
            m_record.addrFamily = familyIPv4;
            v4.GetAddr(reinterpret_cast<struct sockaddr*>(&m_record.addr4));
            // The port already in the record is written in, so a SetPort made before SetIp still
            // counts.
            m_record.addr4.sin_port = htons(m_record.port);
            return 0;
        }
    }
    CSockAddrIPv6 v6;
    if (v6.SetIp(text) != 0) {
        // A failed text leaves nothing usable behind, whatever was held before.
        m_record.realFamily = familyNone;
        m_record.addrFamily = familyNone;
        return -1;
    }
    v6.GetAddr(reinterpret_cast<struct sockaddr*>(&m_record.addr6));
    m_record.addr6.sin6_family = AF_INET6;
    m_record.addr6.sin6_port = htons(m_record.port);
    // What CSockAddrIPv4::SetIp accepts among texts with ':': a "::" text
    // naming an IPv4-mapped address.
    bool mapped = strstr(text, "::") != nullptr && IN6_IS_ADDR_V4MAPPED(&m_record.addr6.sin6_addr);
    m_record.realFamily = mapped ? familyIPv4 : familyIPv6;
    m_record.addrFamily = familyIPv6;
    return 0;
}

int CSockAddrStorage::SetPort(uint16_t port)
{
    m_record.port = port;
    // Both structures get the port, whichever one is in use now.
    m_record.addr4.sin_port = htons(port);
    m_record.addr6.sin6_port = htons(port);
    return 0;
}

int CSockAddrStorage::SetAddr(const char* text, uint16_t port)
{
    // A failed text leaves the port as it was.
    if (SetIp(text) != 0) {
        return -1;
    }
    return SetPort(port);
}

int CSockAddrStorage::SetAddr(const struct sockaddr* addr)
{
    if (addr == nullptr) {
        return -1;
    }
    char text[128];
    uint16_t port = 0;
    if (addr->sa_family == AF_INET) {
        const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(addr);
        port = ntohs(sin->sin_port);
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    } else if (addr->sa_family == AF_INET6) {
        const struct sockaddr_in6* sin6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        port = ntohs(sin6->sin6_port);
        // Unlike inet_ntop, getnameinfo keeps the scope of a link-local address in the text, as in
        // "fe80::1%eth0".
        if (getnameinfo(addr, sizeof(*sin6), text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) {
            return -1;
        }
    } else {
        return -1;
    }
    return SetAddr(text, port);
}

char* CSockAddrStorage::GetIpStr(char* buf, int len) const
{
    if (buf == nullptr || m_record.realFamily == familyNone) {
        return nullptr;
    }
    size_t length = strlen(m_record.text);
    if (len < 0 || length + 1 > static_cast<size_t>(len)) {
        return nullptr;
    }
    memcpy(buf, m_record.text, length + 1);
    return buf;
}

uint16_t CSockAddrStorage::GetPort() const
{
    return IsValid() ? m_record.port : 0;
}

int CSockAddrStorage::GetFamily() const
{
    return m_record.realFamily;
}

int CSockAddrStorage::GetAddrFamily() const
{
    return IsValid() ? m_record.addrFamily : familyNone;
}

bool CSockAddrStorage::GetRealSockAddr(struct sockaddr*, int) const
{
    NETFRAMEWORK_ERROR("this interface is no support in windows system!\n");
    return false;
}

struct sockaddr* CSockAddrStorage::GetAddr(struct sockaddr* out) const
{
    if (out == nullptr) {
        return nullptr;
    }
    // The port is not looked at, so an address with port 0 is given even though IsValid is false.
    // The caller's buffer must hold a whole sockaddr_in or sockaddr_in6.
    if (m_record.addrFamily == familyIPv4) {
        memcpy(out, &m_record.addr4, sizeof(m_record.addr4));
        return out;
    }
    if (m_record.addrFamily == familyIPv6) {
        memcpy(out, &m_record.addr6, sizeof(m_record.addr6));
        return out;
    }
    return nullptr;
}

int CSockAddrStorage::GetAddrLen() const
{
    switch (m_record.addrFamily) {
    case familyIPv4:
        return sizeof(struct sockaddr_in);
    case familyIPv6:
        return sizeof(struct sockaddr_in6);
    default:
        return 0;
    }
}

bool CSockAddrStorage::IsValid() const
{
    return (m_record.addrFamily == familyIPv4 || m_record.addrFamily == familyIPv6) && m_record.port != 0 &&
           m_record.text[0] != '\0';
}

bool CSockAddrStorage::operator==(const CSockAddrStorage& other) const
{
    // An invalid address equals nothing, not even itself. Texts are compared rather than resolved
    // addresses, so "::1" and "0:0:0:0:0:0:0:1" differ.
    return IsValid() && other.IsValid() && m_type == other.m_type && m_record.addrFamily == other.m_record.addrFamily &&
           strncmp(m_record.text, other.m_record.text, textSize) == 0 && m_record.port == other.m_record.port;
}

} // namespace NetFramework
} // namespace Orvik
