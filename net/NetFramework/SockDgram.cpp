/*
 * Sends and receives UDP datagrams over IPv4 or IPv6, with an optional default destination and
 * multicast group. Open comes first: it creates the socket, fixes its family, and clears the
 * remote and group of an earlier use, so SetRemote must follow it. SetRemote stores the
 * destination that Send falls back on and WriteV needs. A multicast local address given to Open
 * becomes the stored group, which the interface and loop setters require and from which they pick
 * the option level. Sending and receiving return 0 when the call would have to wait, so callers
 * try again later.
 */
#include "net/NetFramework/SockDgram.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "net/NetFramework/NetLog.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrIPv6.h"
#include "net/NetFramework/SockAddrStorage.h"

namespace Orvik {
namespace NetFramework {

namespace {

const int udpBufferSize = 256000;

// The limited broadcast address or the broadcast address of an interface of
// this host; only these need SO_BROADCAST and must stay unconnected.
bool isBroadcast(uint32_t ip)
{
    // ip is in host order, as are the constant and the converted interface address below.
    if (ip == INADDR_BROADCAST) {
        return true;
    }
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // Without the interface list, an interface's own broadcast address is treated as unicast
        // by SetRemote.
        return false;
    }
    bool found = false;
    for (struct ifaddrs* p = list; p != nullptr && !found; p = p->ifa_next) {
        if ((p->ifa_flags & IFF_BROADCAST) != 0 && p->ifa_broadaddr != nullptr &&
            p->ifa_broadaddr->sa_family == AF_INET) {
            found = ntohl(reinterpret_cast<const struct sockaddr_in*>(p->ifa_broadaddr)->sin_addr.s_addr) == ip;
        }
    }
    freeifaddrs(list);
    return found;
}

} // namespace

// State that outlives a single call. remote is a private copy, so the caller's object may go away
// after SetRemote. group is set once Open has joined it, and ipv4 tells the TTL setter which
// protocol level the socket takes.
struct CSockDgram::Internal {
    std::unique_ptr<CSockAddr> remote;
    std::unique_ptr<CSockAddr> group;
    bool ipv4 = true;
};

CSockDgram::CSockDgram() : CSock(-1, sockTypeDgram), m_internal(new Internal) {}

// Defined here because unique_ptr needs the complete Internal to delete it, and the header just
// declares it.
CSockDgram::~CSockDgram() = default;

int CSockDgram::Open(const CSockAddr* local, bool reuse)
{
    // Checked before Close, so a refused call leaves the current socket as it was.
    if (reuse && local == nullptr) {
        return -1;
    }
    // Without a local address the socket is IPv4; a local address that familyOf does not report as
    // IPv4 leads to an IPv6 one.
    bool ipv4 = local == nullptr || Detail::familyOf(*local) == CSockAddrStorage::familyIPv4;
    Close();
    // The old destination and group belonged to the closed socket; kept, they would steer Send and
    // the multicast setters on the new one.
    m_internal->remote.reset();
    m_internal->group.reset();

    m_handle = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_handle < 0) {
        // errno is saved at once, since building the log text may change it.
        int error = errno;
        m_handle = -1;
        NETFRAMEWORK_ERROR("create socket failed, %s\n.", Detail::errorText(error).c_str());
        return -1;
    }
    m_internal->ipv4 = ipv4;
    if (set_block_opt() != 0) {
        return -1;
    }
    int size = udpBufferSize;
    // A refused buffer size is logged and no more: the socket still works with the size the system
    // gave it.
    if (setsockopt(m_handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("udp RCVBUF setsockopt failed! %s\n", Detail::errorText(error).c_str());
    }
    if (setsockopt(m_handle, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("udp SNDBUF setsockopt failed! %s\n", Detail::errorText(error).c_str());
    }
    if (local == nullptr) {
        return 0;
    }

    struct sockaddr_storage bindAddr;
    memset(&bindAddr, 0, sizeof(bindAddr));
    if (local->GetAddr(reinterpret_cast<struct sockaddr*>(&bindAddr)) == nullptr) {
        return -1;
    }
    // Held locally until the join succeeds, so m_internal->group does not name a group this socket
    // failed to join.
    std::unique_ptr<CSockAddr> group;
    uint16_t port = 0;
    socklen_t bindLength = 0;
    if (ipv4) {
        struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&bindAddr);
        sin->sin_family = AF_INET;
        port = ntohs(sin->sin_port);
        if (IN_MULTICAST(ntohl(sin->sin_addr.s_addr))) {
            group.reset(new CSockAddrIPv4(*sin));
            sin->sin_addr.s_addr = htonl(INADDR_ANY);
        }
        bindLength = sizeof(*sin);
    } else {
        struct sockaddr_in6* sin6 = reinterpret_cast<struct sockaddr_in6*>(&bindAddr);
        if (bindAddr.ss_family == AF_INET) {
            // A storage object that is not valid yet still names an IPv4
            // address; an IPv6 socket binds its mapped form.
            struct sockaddr_in sin = *reinterpret_cast<struct sockaddr_in*>(&bindAddr);
            memset(&bindAddr, 0, sizeof(bindAddr));
            sin6->sin6_port = sin.sin_port;
            sin6->sin6_addr.s6_addr[10] = 0xFF;
            sin6->sin6_addr.s6_addr[11] = 0xFF;
            memcpy(&sin6->sin6_addr.s6_addr[12], &sin.sin_addr, 4);
        }
        sin6->sin6_family = AF_INET6;
        port = ntohs(sin6->sin6_port);
        if (IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr)) {
            group.reset(new CSockAddrIPv6(sin6));
            sin6->sin6_addr = in6addr_any;
            // The scope belonged to the group address and has no meaning for the any-address.
            sin6->sin6_scope_id = 0;
        }
        bindLength = sizeof(*sin6);
    }
    // The option must be set before bind to have an effect on it. With port 0 the system picks a
    // free port, so there is none to share.
    if (reuse && port != 0) {
        int on = 1;
        if (setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            int error = errno;
            NETFRAMEWORK_ERROR("set reuseaddr failed!, %s\n", Detail::errorText(error).c_str());
            return -1;
        }
    }
    if (::bind(m_handle, reinterpret_cast<struct sockaddr*>(&bindAddr), bindLength) != 0) {
        return -1;
    }
    if (group && joinGroup(*group) != 0) {
        return -1;
    }
    m_internal->group = std::move(group);
    return 0;
}

// Joins group on an interface the system picks. Open passes either a CSockAddrIPv4 or a
// CSockAddrIPv6 it built itself, so the type alone decides between the two requests.
int CSockDgram::joinGroup(const CSockAddr& group)
{
    struct sockaddr_storage addr;
    group.GetAddr(reinterpret_cast<struct sockaddr*>(&addr));
    if (group.GetType() == SOCKADDR_TYPE_IPV4) {
        struct ip_mreq request;
        request.imr_multiaddr = reinterpret_cast<struct sockaddr_in*>(&addr)->sin_addr;
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(m_handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
            int error = errno;
            NETFRAMEWORK_ERROR("IP_ADD_MEMBERSHIP failed, %s\n", Detail::errorText(error).c_str());
            return -1;
        }
        return 0;
    }
    struct ipv6_mreq request;
    request.ipv6mr_multiaddr = reinterpret_cast<struct sockaddr_in6*>(&addr)->sin6_addr;
    // Index 0 leaves the interface to the system, as INADDR_ANY does above.
    request.ipv6mr_interface = 0;
    if (setsockopt(m_handle, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request)) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("IPV6_JOIN_GROUP failed, %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    return 0;
}

int CSockDgram::SetRemote(const CSockAddr* remote)
{
    if (remote == nullptr) {
        NETFRAMEWORK_ERROR("invalid remote addresst type!\n");
        return -1;
    }
    int family = Detail::familyOf(*remote);
    // Cleared before the address is examined, so an address refused below leaves no default
    // destination; a null argument returned earlier and keeps the old one.
    m_internal->remote.reset();
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    if (remote->GetAddr(reinterpret_cast<struct sockaddr*>(&addr)) == nullptr) {
        NETFRAMEWORK_ERROR("invalid remote addresst type!\n");
        return -1;
    }
    bool unicast = true;
    if (family == CSockAddrStorage::familyIPv4) {
        const struct sockaddr_in& sin = reinterpret_cast<const struct sockaddr_in&>(addr);
        m_internal->remote.reset(new CSockAddrIPv4(sin));
        uint32_t ip = ntohl(sin.sin_addr.s_addr);
        if (isBroadcast(ip)) {
            // Without SO_BROADCAST the system refuses datagrams to a broadcast address.
            int on = 1;
            setsockopt(m_handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
            unicast = false;
        } else if (IN_MULTICAST(ip)) {
            unicast = false;
        }
    } else if (family == CSockAddrStorage::familyIPv6) {
        const struct sockaddr_in6& sin6 = reinterpret_cast<const struct sockaddr_in6&>(addr);
        m_internal->remote.reset(new CSockAddrIPv6(&sin6));
        unicast = !IN6_IS_ADDR_MULTICAST(&sin6.sin6_addr);
    } else {
        NETFRAMEWORK_ERROR("CSockDgram::SetRemote error!\n");
        return -1;
    }
    // A connected UDP socket receives from its peer address alone. Answers to a broadcast or
    // multicast come from the hosts' own addresses and would be dropped, so such remotes are just
    // stored.
    if (!unicast) {
        return 0;
    }
    // The length comes from the stored copy, whose type was chosen to match the structure in addr.
    if (::connect(m_handle, reinterpret_cast<struct sockaddr*>(&addr), m_internal->remote->GetAddrLen()) == 0) {
        return 0;
    }
    int error = errno;
    if (Detail::isTransient(error) || error == EINPROGRESS) {
        return 0;
    }
    NETFRAMEWORK_ERROR("connect faield! %s\n", Detail::errorText(error).c_str());
    Close();
    return -1;
}

int CSockDgram::Send(const char* data, int len, const CSockAddr* dest)
{
    if (data == nullptr || len <= 0) {
        return -1;
    }
    // dest applies to this call alone and leaves the stored remote unchanged.
    const CSockAddr* to = dest != nullptr ? dest : m_internal->remote.get();
    if (to == nullptr || !to->IsValid()) {
        return -1;
    }
    struct sockaddr_storage addr;
    to->GetAddr(reinterpret_cast<struct sockaddr*>(&addr));
    ssize_t n = ::sendto(m_handle, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                         reinterpret_cast<struct sockaddr*>(&addr), static_cast<socklen_t>(to->GetAddrLen()));
    if (n >= 0) {
        return static_cast<int>(n);
    }
    int error = errno;
    // Since len is at least 1, a result of 0 means the datagram was not taken and can be offered
    // again.
    if (Detail::isTransient(error)) {
        return 0;
    }
    NETFRAMEWORK_ERROR("send to failed! %s\n", Detail::errorText(error).c_str());
    return -1;
}

int CSockDgram::WriteV(const struct iovec* buffers, int count)
{
    const CSockAddr* remote = m_internal->remote.get();
    if (buffers == nullptr || remote == nullptr || count < 0) {
        return -1;
    }
    ssize_t n = -1;
    // Stays in place when count is above IOV_MAX: sendmsg is then skipped and the code below
    // handles the call as a message that is too large.
    int error = EMSGSIZE;
    // A datagram cannot be split over several calls.
    if (count <= IOV_MAX) {
        struct sockaddr_storage addr;
        remote->GetAddr(reinterpret_cast<struct sockaddr*>(&addr));
        struct msghdr message;
        memset(&message, 0, sizeof(message));
        // Named on every call so that broadcast and multicast remotes, which
        // stay unconnected, are reached too.
        message.msg_name = &addr;
        message.msg_namelen = static_cast<socklen_t>(remote->GetAddrLen());
        // msghdr has no const pointer for the pieces; sendmsg reads them and does not change them.
        message.msg_iov = const_cast<struct iovec*>(buffers);
        message.msg_iovlen = static_cast<size_t>(count);
        n = ::sendmsg(m_handle, &message, MSG_NOSIGNAL);
        error = errno;
    }
    if (n >= 0) {
        return static_cast<int>(n);
    }
    if (Detail::isTransient(error)) {
        return 0;
    }
    NETFRAMEWORK_ERROR("send failed! %s\n", Detail::errorText(error).c_str());
    return -1;
}

int CSockDgram::Recv(char* buf, int size, CSockAddr* from)
{
    if (buf == nullptr || size <= 0) {
        return -1;
    }
    // Refused before reading, because a datagram taken from the queue could not be put back.
    if (from != nullptr && from->GetType() != SOCKADDR_TYPE_IPV4 && from->GetType() != SOCKADDR_TYPE_IPV6 &&
        from->GetType() != SOCKADDR_TYPE_STORAGE) {
        return -1;
    }
    struct sockaddr_storage sender;
    memset(&sender, 0, sizeof(sender));
    socklen_t length = sizeof(sender);
    // MSG_TRUNC gives the real length, so a datagram cut to fit is an error
    // as it is where the sender's size is reported.
    ssize_t n = ::recvfrom(m_handle, buf, static_cast<size_t>(size), MSG_TRUNC,
                           reinterpret_cast<struct sockaddr*>(&sender), &length);
    // A datagram that was cut sets no errno, so one is supplied. With size 100 and a datagram of
    // 150 bytes, n is 150 and the call fails; the datagram is gone from the queue.
    int error = n < 0 ? errno : EMSGSIZE;
    if (n < 0 && Detail::isTransient(error)) {
        return 0;
    }
    if (n < 0 || n > size) {
        NETFRAMEWORK_ERROR("recv from failed! %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    // An empty datagram also returns 0 and leaves from untouched, so a caller cannot tell it from
    // an empty queue.
    if (n > 0 && from != nullptr) {
        // The data is still returned when the sender does not fit the caller's type; from then
        // keeps its old content.
        if (from->GetType() == SOCKADDR_TYPE_IPV4 && sender.ss_family == AF_INET6) {
            NETFRAMEWORK_ERROR("a ipv6 address can not put into CSockAddrIPv4!\n");
        } else {
            Detail::fillSockAddr(from, reinterpret_cast<struct sockaddr*>(&sender));
        }
    }
    return static_cast<int>(n);
}

// Moves the IPv4 group to the interface with this address, given in host order, and sends
// multicast through it too. It needs a group joined by Open.
int CSockDgram::SetMulticastIF(uint32_t interfaceIp)
{
    const CSockAddr* group = m_internal->group.get();
    if (group == nullptr || group->GetType() != SOCKADDR_TYPE_IPV4) {
        return -1;
    }
    struct ip_mreq request;
    request.imr_multiaddr.s_addr = htonl(static_cast<const CSockAddrIPv4*>(group)->GetIp());
    // Open joined through INADDR_ANY, so the same request undoes that membership. Without the
    // drop, the group would also stay joined on the interface the system had picked.
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    setsockopt(m_handle, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request));
    request.imr_interface.s_addr = htonl(interfaceIp);
    if (setsockopt(m_handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("IP_ADD_MEMBERSHIP failed, %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    // Membership governs receiving; the interface for outgoing multicast is a separate option.
    if (setsockopt(m_handle, IPPROTO_IP, IP_MULTICAST_IF, &request.imr_interface, sizeof(request.imr_interface)) !=
        0) {
        int error = errno;
        NETFRAMEWORK_ERROR("IP_MULTICAST_IF failed, %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    return 0;
}

int CSockDgram::SetMulticastIF(const char* interfaceIp)
{
    const CSockAddr* group = m_internal->group.get();
    if (interfaceIp == nullptr || group == nullptr) {
        return -1;
    }
    if (group->GetType() == SOCKADDR_TYPE_IPV4) {
        struct in_addr address;
        if (inet_pton(AF_INET, interfaceIp, &address) != 1) {
            NETFRAMEWORK_ERROR("inet_addr failed,, %s\n", interfaceIp);
            return -1;
        }
        return SetMulticastIF(ntohl(address.s_addr));
    }
    // Index 0 leaves the interface for outgoing IPv6 multicast to the system.
    unsigned int index = 0;
    if (setsockopt(m_handle, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("IPV6_MULTICAST_IF faied, %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    return 0;
}

// Goes by the socket's family rather than the group, so a socket that just sends can set it. The
// low eight bits count: 300 becomes 44, and 256 becomes 0, which keeps multicast on this host.
int CSockDgram::SetMulticastTTL(int ttl)
{
    if (m_internal->ipv4) {
        unsigned char value = static_cast<unsigned char>(ttl & 0xFF);
        if (setsockopt(m_handle, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value)) != 0) {
            int error = errno;
            NETFRAMEWORK_ERROR("IP_MULTICAST_TTL failed, %s\n", Detail::errorText(error).c_str());
            return -1;
        }
        return 0;
    }
    // The IPv6 option takes an int, where the IPv4 one is given a single byte.
    int hops = ttl & 0xFF;
    if (setsockopt(m_handle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("IP_MULTICAST_HOPS failed, %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    return 0;
}

// On Linux this decides whether multicast sent from this socket is also delivered to listeners on
// this host. It fails unless Open joined a group, whose type selects the option level.
int CSockDgram::SetMulticastLoop(bool on)
{
    const CSockAddr* group = m_internal->group.get();
    if (group == nullptr) {
        return -1;
    }
    int value = on ? 1 : 0;
    if (group->GetType() == SOCKADDR_TYPE_IPV4) {
        if (setsockopt(m_handle, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof(value)) != 0) {
            int error = errno;
            NETFRAMEWORK_ERROR("IP_MULTICAST_LOOP failed, %s\n", Detail::errorText(error).c_str());
            return -1;
        }
        return 0;
    }
    if (setsockopt(m_handle, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &value, sizeof(value)) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("IPV6_MULTICAST_LOOP failed, %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    return 0;
}

} // namespace NetFramework
} // namespace Orvik
