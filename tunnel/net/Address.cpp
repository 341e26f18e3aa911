/*
 * Wraps a socket address with its kind and length, and converts between text, port and raw
 * sockaddr. A process-wide switch decides the kind of a new address and how setIp rewrites IPv4
 * texts. Each way of setting an address first clears the storage through init, so a port has to be
 * set after the IP. The text and port accessors serve IPv4 only and give null or zero for other
 * kinds.
 */
#include "tunnel/net/Address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace NATTraver {

namespace {

// Relaxed ordering is enough for a lone flag. Addresses that already exist keep their kind when it
// changes.
std::atomic<bool> ipv6Switch{false};

int lengthOf(int kind)
{
    // Every kind other than IPv4 gets the IPv6 length, including local and unknown ones.
    return kind == Address::kindIpv4 ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
}

int kindOfFamily(int family)
{
    switch (family) {
    case AF_INET:
        return Address::kindIpv4;
    case AF_INET6:
        return Address::kindIpv6;
    case AF_UNIX:
        return Address::kindLocal;
    default:
        return Address::kindUnknown;
    }
}

} // namespace

void Address::setIpv6Enabled(bool enabled)
{
    ipv6Switch.store(enabled, std::memory_order_relaxed);
}

bool Address::ipv6Enabled()
{
    return ipv6Switch.load(std::memory_order_relaxed);
}

Address::Address()
{
    init(ipv6Enabled() ? kindIpv6 : kindIpv4);
}

Address::Address(const char* ip, unsigned short port) : Address()
{
    // The result is not checked: if the lookup fails, the address stays zeroed as the default
    // constructor left it, and an IPv4 one still receives the port.
    setIp(ip);
    setPort(port);
}

void Address::init(int kind)
{
    std::memset(&m_storage, 0, sizeof(m_storage));
    std::memset(m_text, 0, sizeof(m_text));
    m_kind = kind;
    m_length = lengthOf(kind);
    // Other kinds keep family 0 until a caller copies a sockaddr over the storage.
    if (kind == kindIpv4) {
        m_storage.ss_family = AF_INET;
    }
}

int Address::setIp(const char* text)
{
    std::string name = text != nullptr ? text : "";
    if (ipv6Enabled()) {
        // IPv4 texts reach IPv4 peers through NAT64's well-known prefix.
        if (name == "0.0.0.0") {
            name = "::";
        } else if (name == "127.0.0.1") {
            name = "::1";
        } else if (name.find(':') == std::string::npos) {
            name = "64:ff9b::" + name;
        }
    }
    struct addrinfo hints;
    // Zeroed hints admit every family and also host names, so this call can wait for a name
    // server. A null text skips the lookup and takes the error path.
    std::memset(&hints, 0, sizeof(hints));
    struct addrinfo* result = nullptr;
    int rc = text != nullptr ? getaddrinfo(name.c_str(), nullptr, &hints, &result) : EAI_NONAME;
    if (rc != 0 || result == nullptr) {
        // Keeping the old address and answering success sent callers to a stale peer.
        NAT_LOG(logError, "getaddrinfo failed with error: %d\n", rc);
        return -1;
    }
    int kind = kindOfFamily(result->ai_family);
    if (kind == kindUnknown) {
        NAT_LOG(logWarning, "Address family: unknown\n");
    }
    // Runs only after a successful lookup, so a failure leaves the old address intact. The port is
    // cleared here too.
    init(kind);
    // Only the first result is used, and the copy is limited to the smaller of the two lengths.
    size_t n = result->ai_addrlen < static_cast<socklen_t>(m_length) ? result->ai_addrlen : m_length;
    std::memcpy(&m_storage, result->ai_addr, n);
    freeaddrinfo(result);
    return 0;
}

void Address::setPort(unsigned short port)
{
    // For other kinds the port is silently ignored.
    if (m_kind == kindIpv4) {
        reinterpret_cast<sockaddr_in*>(&m_storage)->sin_port = htons(port);
    }
}

const char* Address::getIp() const
{
    if (m_kind != kindIpv4) {
        return nullptr;
    }
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&m_storage);
    // The text lives in this object, so the pointer is good only until the address is set again or
    // destroyed. Each call rewrites the buffer even though the method is const.
    return inet_ntop(AF_INET, &in->sin_addr, m_text, sizeof(m_text));
}

unsigned short Address::getPort() const
{
    if (m_kind != kindIpv4) {
        return 0;
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_port);
}

bool Address::getLocalIP(std::set<std::string>& ips)
{
    // The interfaces, not the host name's: on Debian that resolves to 127.0.1.1 alone, so no real address was found.
    ips.clear();
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        char text[128];
        NAT_LOG(logError, "getifaddrs error: %s\n", strerror_r(errno, text, sizeof(text)));
        return false;
    }
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // An interface may have no address at all, so the null test has to come before the family
        // is read.
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET || (ifa->ifa_flags & IFF_UP) == 0 ||
            (ifa->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) {
            ips.insert(text);
        }
    }
    freeifaddrs(list);
    // True means that the interfaces could be listed; the set may still be empty.
    return true;
}

void Address::setSockAddr(const struct sockaddr* addr, socklen_t length)
{
    init(kindOfFamily(addr->sa_family));
    // A shorter input leaves the rest zero, and a longer one is cut to the storage.
    size_t n = length < static_cast<socklen_t>(sizeof(m_storage)) ? length : sizeof(m_storage);
    std::memcpy(&m_storage, addr, n);
}

bool Address::operator==(const Address& other) const
{
    // Compares raw bytes, port and padding included, which is why init zeroes the storage before
    // it is filled.
    return m_length == other.m_length && std::memcmp(&m_storage, &other.m_storage, m_length) == 0;
}

} // namespace NATTraver
} // namespace Orvik
