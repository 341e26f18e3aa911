/*
 * Opens a listening TCP socket and turns waiting connections into streams. Open drops any earlier
 * socket, then creates, binds and listens, and applies the stored blocking mode last. A failure
 * after the socket exists leaves the handle held until Close, the next Open or destruction, so
 * Open's result, not IsOpen, tells whether it listens.
 */
#include "net/NetFramework/SockAcceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/NetFramework/NetLog.h"
#include "net/NetFramework/SockAddr.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockStream.h"

namespace Orvik {
namespace NetFramework {

namespace {

const int listenBacklog = 1024;

bool isAddressType(int type)
{
    return type == SOCKADDR_TYPE_IPV4 || type == SOCKADDR_TYPE_IPV6 || type == SOCKADDR_TYPE_STORAGE;
}

} // namespace

CSockAcceptor::CSockAcceptor() : CSock(-1, sockTypeAcceptor) {}

int CSockAcceptor::Open(const CSockAddr* local)
{
    Close();
    // A null address and an unresolved storage object both end up as familyNone and are refused
    // before a socket is made.
    int family = local != nullptr ? Detail::familyOf(*local) : CSockAddrStorage::familyNone;
    if (family != CSockAddrStorage::familyIPv4 && family != CSockAddrStorage::familyIPv6) {
        NETFRAMEWORK_ERROR("invalid local addresst type!\n");
        return -1;
    }
    m_handle = ::socket(family == CSockAddrStorage::familyIPv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_handle < 0) {
        int error = errno;
        m_handle = -1;
        NETFRAMEWORK_ERROR("socket failed, %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    int on = 1;
    // Must come before bind to have an effect; on Linux it lets a restarted listener take a port
    // whose old connections are still in TIME_WAIT.
    if (setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("set reuseaddr failed! %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    struct sockaddr_storage addr;
    local->GetAddr(reinterpret_cast<struct sockaddr*>(&addr));
    if (::bind(m_handle, reinterpret_cast<struct sockaddr*>(&addr), static_cast<socklen_t>(local->GetAddrLen())) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("bind failed! %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    if (::listen(m_handle, listenBacklog) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("listen failed! %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    return set_block_opt();
}

int CSockAcceptor::Accept(CSockStream& stream, CSockAddr* peer)
{
    // Checked before accept4, so a wrong peer object does not cost a waiting connection.
    if (peer != nullptr && !isAddressType(peer->GetType())) {
        NETFRAMEWORK_ERROR("invalid local addresst type!\n");
        return -1;
    }
    struct sockaddr_storage from;
    memset(&from, 0, sizeof(from));
    socklen_t length = sizeof(from);
    int handle = ::accept4(m_handle, reinterpret_cast<struct sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (handle < 0) {
        return -1;
    }
    if (peer != nullptr) {
        // The connection is still delivered here, with peer left as it was. The result of
        // fillSockAddr is ignored too, so an IPv6 peer object stays unchanged for an IPv4 client.
        if (peer->GetType() == SOCKADDR_TYPE_IPV4 && from.ss_family == AF_INET6) {
            Infra::printWarn("[%s:%d] this:%p tid:%d, a ipv6 address can't be put into CSockAddrIPv4!\n", __FILE__,
                             __LINE__, static_cast<const void*>(this), Infra::Detail::systemThreadId());
        } else {
            Detail::fillSockAddr(peer, reinterpret_cast<struct sockaddr*>(&from));
        }
    }
    // Attach can also fail after adopting the handle, when the mode cannot be set. The stream then
    // closes it, and closing it here as well would be a double close; comparing the handles tells
    // the two cases apart.
    if (stream.Attach(handle) != 0) {
        // A stream that already held a handle did not take this one.
        if (stream.GetHandle() != handle) {
            ::close(handle);
        }
        return -1;
    }
    return 0;
}

std::unique_ptr<CSockStream> CSockAcceptor::Accept(CSockAddr* peer)
{
    std::unique_ptr<CSockStream> stream(new CSockStream);
    if (Accept(*stream, peer) != 0) {
        stream.reset();
    }
    return stream;
}

} // namespace NetFramework
} // namespace Orvik
