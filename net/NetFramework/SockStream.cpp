/*
 * Opens TCP connections and moves bytes over them, either in one attempt or within a time limit.
 * Connect may return while the connection is still being made; GetConnectStatus later reports how
 * it ended. Send, WriteV and Recv make no wait of their own and return 0 when the socket is not
 * ready, whereas Send_n and Recv_n wait in ppoll and retry until the length is reached or the time
 * is used up. Counts may fall short of the request, so callers must go on from the count returned.
 */
#include "net/NetFramework/SockStream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/Infra3/Time.h"
#include "net/NetFramework/NetLog.h"
#include "net/NetFramework/SockAddr.h"
#include "net/NetFramework/SockAddrStorage.h"

namespace Orvik {
namespace NetFramework {

namespace {

using Infra::CTime;

// Waits up to leftUs for events on handle: the poll result, revents set.
int waitFor(int handle, short events, int64_t leftUs, short& revents)
{
    // Splits the time for ppoll: 2500000 us becomes 2 s and 500000000 ns. leftUs must not be
    // negative; both callers return before that can happen. A signal can end the wait early with
    // EINTR, which they handle.
    struct pollfd fd;
    fd.fd = handle;
    fd.events = events;
    fd.revents = 0;
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(leftUs / 1000000);
    wait.tv_nsec = static_cast<long>(leftUs % 1000000) * 1000;
    int rc = ppoll(&fd, 1, &wait, nullptr);
    revents = fd.revents;
    return rc;
}

} // namespace

CSockStream::CSockStream() : CSock(-1, sockTypeStream) {}

int CSockStream::Connect(const CSockAddr* remote, const CSockAddr* local)
{
    // A null remote becomes familyNone and is refused by the same check as an unusable address.
    // That check comes before Close, so bad arguments leave an existing connection alone.
    int family = remote != nullptr ? Detail::familyOf(*remote) : CSockAddrStorage::familyNone;
    if ((family != CSockAddrStorage::familyIPv4 && family != CSockAddrStorage::familyIPv6) ||
        (local != nullptr && Detail::familyOf(*local) != family)) {
        NETFRAMEWORK_ERROR("SockAddr type error\n");
        return -1;
    }
    Close();
    m_handle = ::socket(family == CSockAddrStorage::familyIPv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_handle < 0) {
        int error = errno;
        m_handle = -1;
        NETFRAMEWORK_ERROR("create socket failed! %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    if (set_block_opt() != 0) {
        return -1;
    }
    struct sockaddr_storage addr;
    if (local != nullptr) {
        // addr serves both addresses in turn: the local one is finished with after bind, then the
        // remote one overwrites it.
        local->GetAddr(reinterpret_cast<struct sockaddr*>(&addr));
        if (::bind(m_handle, reinterpret_cast<struct sockaddr*>(&addr), static_cast<socklen_t>(local->GetAddrLen())) !=
            0) {
            int error = errno;
            NETFRAMEWORK_ERROR("bind failed! %s\n", Detail::errorText(error).c_str());
            return -1;
        }
    }
    remote->GetAddr(reinterpret_cast<struct sockaddr*>(&addr));
    if (::connect(m_handle, reinterpret_cast<struct sockaddr*>(&addr), static_cast<socklen_t>(remote->GetAddrLen())) ==
        0) {
        return 0;
    }
    int error = errno;
    // The handshake goes on in the background, so 0 means started, not connected. The caller waits
    // until the socket is writable and then asks GetConnectStatus.
    if (Detail::isTransient(error) || error == EINPROGRESS) {
        return 0;
    }
    NETFRAMEWORK_ERROR("connect faield! %s\n", Detail::errorText(error).c_str());
    Close();
    return -1;
}

int CSockStream::GetConnectStatus()
{
    // Reading SO_ERROR also clears it, so a failure is reported once. A result of 0 also comes
    // while the connect is still under way, so it proves success only after the socket has become
    // writable.
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(m_handle, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("getsockopt error, %s\n", Detail::errorText(error).c_str());
        return -2;
    }
    if (pending != 0) {
        NETFRAMEWORK_ERROR("error: %d\n", pending);
        return -2;
    }
    return 0;
}

int CSockStream::setOption(int level, int name, int value)
{
    if (setsockopt(m_handle, level, name, &value, sizeof(value)) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("setsockopt failed! %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    return 0;
}

// Returns the value itself, with -1 for failure. Linux reports twice the buffer size that was set:
// 65536 accepted by SetSockRecvBuf reads back as 131072.
int CSockStream::getOption(int level, int name)
{
    int value = 0;
    socklen_t length = sizeof(value);
    if (getsockopt(m_handle, level, name, &value, &length) != 0) {
        int error = errno;
        NETFRAMEWORK_ERROR("getsockopt failed! %s\n", Detail::errorText(error).c_str());
        return -1;
    }
    return value;
}

int CSockStream::SetSockRecvBuf(int size)
{
    return setOption(SOL_SOCKET, SO_RCVBUF, size);
}

int CSockStream::SetSockSendBuf(int size)
{
    return setOption(SOL_SOCKET, SO_SNDBUF, size);
}

int CSockStream::GetSockRecvBuf()
{
    return getOption(SOL_SOCKET, SO_RCVBUF);
}

int CSockStream::GetSockSendBuf()
{
    return getOption(SOL_SOCKET, SO_SNDBUF);
}

int CSockStream::SetSockKeepAlive(bool on)
{
    return setOption(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

int CSockStream::SetSockNoDelay(bool on)
{
    // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
    // acknowledged.
    return setOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int CSockStream::Send(const char* data, int len)
{
    if (data == nullptr || len < 0) {
        return -1;
    }
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which would end the process by default.
    ssize_t n = ::send(m_handle, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    int error = errno;
    if (Detail::isTransient(error)) {
        return 0;
    }
    NETFRAMEWORK_ERROR("send failed! %s\n", Detail::errorText(error).c_str());
    return -1;
}

int CSockStream::WriteV(const struct iovec* buffers, int count)
{
    if (buffers == nullptr || count < 0) {
        return -1;
    }
    int64_t total = 0;
    // At most IOV_MAX pieces a call; a later call only after the earlier
    // pieces went out whole.
    for (int first = 0; first < count;) {
        // With an IOV_MAX of 1024, 2500 pieces go out as 1024, 1024 and 452.
        int pieces = std::min(count - first, IOV_MAX);
        struct msghdr message;
        memset(&message, 0, sizeof(message));
        message.msg_iov = const_cast<struct iovec*>(buffers + first);
        message.msg_iovlen = static_cast<size_t>(pieces);
        ssize_t n = ::sendmsg(m_handle, &message, MSG_NOSIGNAL);
        if (n < 0) {
            int error = errno;
            if (Detail::isTransient(error)) {
                // Bytes from earlier rounds still count, so total is returned; it is 0 when
                // nothing went out.
                break;
            }
            NETFRAMEWORK_ERROR("send failed! %s\n", Detail::errorText(error).c_str());
            return -1;
        }
        total += n;
        size_t wanted = 0;
        for (int i = first; i < first + pieces; ++i) {
            wanted += buffers[i].iov_len;
        }
        // A short write may end inside a piece. Going on with the next group would leave a gap in
        // the stream, so the caller must resume at the byte count returned.
        if (static_cast<size_t>(n) < wanted) {
            break;
        }
        first += pieces;
    }
    // total is 64-bit because several rounds can add up to more than the int result can hold.
    return static_cast<int>(std::min<int64_t>(total, INT_MAX));
}

int CSockStream::Recv(char* buf, int size)
{
    if (buf == nullptr || size < 0) {
        return -1;
    }
    if (size == 0) {
        // recv of nothing also gives 0, which would read as a closed peer.
        return 0;
    }
    ssize_t n = ::recv(m_handle, buf, static_cast<size_t>(size), 0);
    if (n > 0) {
        return static_cast<int>(n);
    }
    if (n == 0) {
        // An orderly close is reported like a reset, since 0 already means that no data is
        // waiting. errno is set because recv leaves it alone in this case.
        errno = ECONNRESET;
        return -1;
    }
    int error = errno;
    if (Detail::isTransient(error)) {
        return 0;
    }
    if (error != ECONNRESET) {
        NETFRAMEWORK_ERROR("recv failed, %s\n", Detail::errorText(error).c_str());
    }
    return -1;
}

int CSockStream::Send_n(const char* data, int len, int timeoutUs)
{
    // The first attempt is made without waiting; with no time allowed, its result is the answer.
    int sent = Send(data, len);
    if (sent < 0 || timeoutUs <= 0) {
        return sent;
    }
    uint64_t start = CTime::monotonicMicroseconds();
    while (sent < len) {
        // The limit covers the whole call, so progress does not extend it: with 5000 us allowed
        // and 3200 gone, the next wait is at most 1800. The monotonic clock keeps changes of the
        // system time out of this.
        int64_t elapsed = static_cast<int64_t>(CTime::monotonicMicroseconds() - start);
        if (elapsed >= timeoutUs) {
            return sent;
        }
        short revents = 0;
        int rc = waitFor(m_handle, POLLOUT, timeoutUs - elapsed, revents);
        if (rc < 0) {
            int error = errno;
            if (error == EINTR) {
                // The remaining time is worked out again at the top, so signals do not lengthen
                // the call.
                continue;
            }
            NETFRAMEWORK_ERROR("Send_n failed, %s\n", Detail::errorText(error).c_str());
            return -1;
        }
        if (rc == 0) {
            return sent;
        }
        // A failed connect or a reset shows here rather than as writable.
        if ((revents & (POLLERR | POLLNVAL)) != 0) {
            NETFRAMEWORK_ERROR("Send_n error, socket exception!\n");
            return -1;
        }
        // A hang-up is let through so that send itself reports the error.
        if ((revents & (POLLOUT | POLLHUP)) == 0) {
            return -1;
        }
        ssize_t n = ::send(m_handle, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n < 0) {
            int error = errno;
            if (Detail::isTransient(error)) {
                continue;
            }
            NETFRAMEWORK_ERROR("send error, %s\n", Detail::errorText(error).c_str());
            return -1;
        }
        sent += static_cast<int>(n);
    }
    return len;
}

int CSockStream::Recv_n(char* buf, int len, int timeoutUs)
{
    if (buf == nullptr) {
        return -1;
    }
    // Unlike Send_n, no attempt is made without time: nothing is read and 0 is returned.
    if (timeoutUs <= 0) {
        return 0;
    }
    int got = 0;
    uint64_t start = CTime::monotonicMicroseconds();
    while (got < len) {
        int64_t elapsed = static_cast<int64_t>(CTime::monotonicMicroseconds() - start);
        if (elapsed >= timeoutUs) {
            return got;
        }
        short revents = 0;
        int rc = waitFor(m_handle, POLLIN, timeoutUs - elapsed, revents);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (rc == 0) {
            return got;
        }
        // Readable data goes first even when an error is flagged too, so bytes that arrived before
        // the failure are not lost.
        if ((revents & POLLIN) == 0 && (revents & (POLLERR | POLLNVAL)) != 0) {
            NETFRAMEWORK_ERROR("Recv_n error, socket exception!\n");
            return -1;
        }
        // POLLHUP without POLLIN goes on to recv, which then reports the end of the stream.
        if ((revents & (POLLIN | POLLHUP)) == 0) {
            return -1;
        }
        ssize_t n = ::recv(m_handle, buf + got, static_cast<size_t>(len - got), 0);
        if (n == 0) {
            // Bytes already read are handed over first; the next call with time allowed meets the
            // close again and returns -1. A short count can therefore mean either a timeout or a
            // closed peer.
            return got > 0 ? got : -1;
        }
        if (n < 0) {
            int error = errno;
            if (error == ECONNRESET) {
                return -1;
            }
            if (Detail::isTransient(error)) {
                continue;
            }
            NETFRAMEWORK_ERROR("recv error %s\n", Detail::errorText(error).c_str());
            return -1;
        }
        got += static_cast<int>(n);
    }
    return len;
}

} // namespace NetFramework
} // namespace Orvik
