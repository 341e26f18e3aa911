/*
 * Owns one descriptor and translates system socket addresses into the library's address objects.
 * Attach, Detach and Close move ownership in and out, -1 marks an empty object, and the destructor
 * closes what is still held. The wanted blocking mode is stored apart from the descriptor, so it
 * can be chosen before a handle arrives and is applied by Attach.
 */
#include "net/NetFramework/Sock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/NetFramework/NetLog.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrIPv6.h"
#include "net/NetFramework/SockAddrStorage.h"

namespace Orvik {
namespace NetFramework {

namespace Detail {

// The type tag alone decides the cast, so a class must set the tag that matches it. A family that
// does not fit an IPv4 or IPv6 object gives -1 and leaves the object unchanged.
int fillSockAddr(CSockAddr* addr, const struct sockaddr* from)
{
    switch (addr->GetType()) {
    case SOCKADDR_TYPE_IPV4:
        if (from->sa_family != AF_INET) {
            return -1;
        }
        return static_cast<CSockAddrIPv4*>(addr)->SetSockAddr(reinterpret_cast<const struct sockaddr_in*>(from));
    case SOCKADDR_TYPE_IPV6:
        if (from->sa_family != AF_INET6) {
            return -1;
        }
        return static_cast<CSockAddrIPv6*>(addr)->SetSockAddr(reinterpret_cast<const struct sockaddr_in6*>(from));
    case SOCKADDR_TYPE_STORAGE:
        return static_cast<CSockAddrStorage*>(addr)->SetAddr(from);
    default:
        return -1;
    }
}

int familyOf(const CSockAddr& addr)
{
    switch (addr.GetType()) {
    case SOCKADDR_TYPE_IPV4:
        return CSockAddrStorage::familyIPv4;
    case SOCKADDR_TYPE_IPV6:
        return CSockAddrStorage::familyIPv6;
    case SOCKADDR_TYPE_STORAGE:
        return static_cast<const CSockAddrStorage&>(addr).GetAddrFamily();
    default:
        return CSockAddrStorage::familyNone;
    }
}

bool isTransient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace Detail

namespace {

typedef int (*NameQuery)(int, struct sockaddr*, socklen_t*);

int queryAddr(int handle, NameQuery query, CSockAddr* addr)
{
    if (addr == nullptr) {
        return -1;
    }
    // Large enough for either family, since the socket's family is not known before the query.
    struct sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    socklen_t length = sizeof(storage);
    if (query(handle, reinterpret_cast<struct sockaddr*>(&storage), &length) != 0) {
        return -1;
    }
    return Detail::fillSockAddr(addr, reinterpret_cast<struct sockaddr*>(&storage));
}

} // namespace

CSock::CSock() : m_handle(-1), m_type(sockTypeSock), m_blocking(false) {}

CSock::CSock(int handle, int type) : m_handle(handle), m_type(type), m_blocking(false) {}

CSock::~CSock()
{
    if (m_handle >= 0) {
        ::close(m_handle);
    }
}

int CSock::Close()
{
    if (m_handle < 0) {
        return -1;
    }
    int rc = ::close(m_handle);
    // Forgotten even when close fails: Linux has released the number by then, and a second close
    // could hit a descriptor opened since.
    m_handle = -1;
    return rc == 0 ? 0 : -1;
}

int CSock::Detach()
{
    int handle = m_handle;
    m_handle = -1;
    return handle;
}

int CSock::Attach(int handle)
{
    if (m_handle != -1) {
        return -1;
    }
    // Stored before the mode is applied, so after a failure there this object still owns the
    // handle and the caller must not close it.
    m_handle = handle;
    if (handle >= 0) {
        return set_block_opt();
    }
    return 0;
}

int CSock::SetBlockOpt(bool blocking)
{
    if (blocking == m_blocking) {
        return 0;
    }
    m_blocking = blocking;
    return set_block_opt();
}

int CSock::set_block_opt()
{
    // Not an error: the stored mode waits for the next Attach.
    if (m_handle < 0) {
        return 0;
    }
    int flags = fcntl(m_handle, F_GETFL);
    if (flags >= 0) {
        // Changes one bit of the flags just read, so the other status flags survive.
        flags = m_blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        if (fcntl(m_handle, F_SETFL, flags) == 0) {
            return 0;
        }
    }
    // Saved first, as later calls may overwrite errno.
    int error = errno;
    NETFRAMEWORK_ERROR("set socket block failed! %s\n", Detail::errorText(error).c_str());
    return -1;
}

int CSock::GetLocalAddr(CSockAddr* addr) const
{
    return queryAddr(m_handle, ::getsockname, addr);
}

int CSock::GetRemoteAddr(CSockAddr* addr) const
{
    return queryAddr(m_handle, ::getpeername, addr);
}

} // namespace NetFramework
} // namespace Orvik
