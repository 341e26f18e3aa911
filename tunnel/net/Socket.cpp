/*
 * Wraps one socket descriptor, stream or datagram, in non-blocking mode and adds waits with time
 * limits. createSocket makes the descriptor late, at the first bind, connect or sendTo, in the
 * family of the address given; accept hands back a raw descriptor that another Socket may wrap.
 * Transfers pass their results through classify, which folds errno into a count, 0 for try later
 * or -1, and waits go through poll in waitFd. m_fd is negative while there is no descriptor, and
 * m_connected, set by connect and reset by close, opens recv and recvv.
 */
#include "tunnel/net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace NATTraver {

namespace {

// 16759 + 48776 = 65535, so the candidates run from 16759 up to the last valid port. Fewer tries
// than ports means that one bind does not try the same port twice.
const int firstPort = 16759;
const int portSpan = 48777;
const int portTries = 30000;

std::atomic<uint16_t> portCounter{0};

enum { kindSend = 1, kindRecv = 2 };

const char* errorText(int code, char* buffer, size_t size)
{
    // The GNU form of strerror_r may answer a static text and leave the buffer alone, so the
    // returned pointer is what counts.
    return strerror_r(code, buffer, size);
}

// 0 for "try later", -1 for a failure or a closed stream, else the count.
int classify(ssize_t r, int kind)
{
    if (r < 0) {
        // errno is read before any other call can change it; the callers bring the system call's
        // result here without a call between.
        int e = errno;
        return e == 0 || e == EINTR || e == EAGAIN || e == EWOULDBLOCK ? 0 : -1;
    }
    if (r == 0) {
        return kind == kindSend ? 0 : -1;
    }
    return static_cast<int>(r);
}

int waitFd(int fd, int mode, int timeoutMs)
{
    struct pollfd p;
    p.fd = fd;
    p.events = static_cast<short>(((mode & Socket::selectRead) != 0 ? POLLIN : 0) |
                                  ((mode & Socket::selectWrite) != 0 ? POLLOUT : 0));
    p.revents = 0;
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && (errno == EINTR || errno == EAGAIN));
    return r;
}

int setIntOption(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof(value));
}

int getIntOption(int fd, int level, int name, int* value)
{
    socklen_t length = sizeof(*value);
    return getsockopt(fd, level, name, value, &length);
}

int setTimeOption(int fd, int name, int ms)
{
    struct timeval tv;
    // 1500 ms becomes 1 s and 500000 microseconds; 0 gives a zero timeval, which the system takes
    // as no time limit.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof(tv));
}

int getTimeOption(int fd, int name, int* ms)
{
    struct timeval tv;
    socklen_t length = sizeof(tv);
    int r = getsockopt(fd, SOL_SOCKET, name, &tv, &length);
    if (r == 0) {
        *ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    }
    return r;
}

} // namespace

Socket::Socket(bool datagram) : m_type(datagram ? typeDatagram : typeStream) {}

// Adopts an existing descriptor: family and type are asked from the system, and the descriptor is
// switched to non-blocking, which its other holders see too, as the flag belongs to the open file.
Socket::Socket(int fd, bool owns) : m_fd(fd), m_type(typeStream), m_owns(owns)
{
    Address local;
    if (getLocalAddr(local) == 0) {
        m_family = local.getSockAddr()->sa_family;
    }
    int type = -1;
    if (getOption(optionType, &type) != 0) {
        m_type = -1;
        NAT_LOG(logError, "getOption[SOCKTYPE] failed\n");
    } else {
        m_type = type;
    }
    setOption(optionNonBlocking, 1);
}

Socket::~Socket()
{
    // Only the destructor looks at m_owns; a direct close() closes a borrowed descriptor as well.
    if (m_owns) {
        close();
    }
}

unsigned short Socket::portCandidate(uint16_t counter, int i)
{
    // With counter 48770 and i 10 the sum 48780 wraps to 3, giving port 16762.
    return static_cast<unsigned short>((static_cast<unsigned int>(counter) + i) % portSpan + firstPort);
}

void Socket::applyDefaults(int fd, bool stream)
{
    // setOption works on m_fd, so it is pointed at fd for the moment and put back after; in accept
    // it holds the listening descriptor. The results are not looked at, so a refused buffer size
    // does not stop the socket.
    int saved = m_fd;
    m_fd = fd;
    setOption(optionNonBlocking, 1);
    setOption(optionSendBuffer, 65536);
    setOption(optionRecvBuffer, 262144);
    setOption(optionNoOp, 1);
    if (stream) {
        setOption(optionNoDelay, 1);
    }
    m_fd = saved;
}

int Socket::createSocket(const Address& address)
{
    if (m_fd >= 0) {
        return m_fd;
    }
    int family = address.getKind() != Address::kindIpv4 ? AF_INET6 : AF_INET;
    int fd = ::socket(family, m_type == typeDatagram ? SOCK_DGRAM : SOCK_STREAM, m_protocol);
    if (fd < 0) {
        int e = errno;
        char text[128];
        NAT_LOG(logError, "[Socket::createSocket]create socket error, errno %d, info: %s\n", e,
                errorText(e, text, sizeof(text)));
        return -1;
    }
    m_family = family;
    applyDefaults(fd, m_type == typeStream);
    m_fd = fd;
    return fd;
}

int Socket::bind(Address& address)
{
    if (createSocket(address) < 0) {
        return -1;
    }
    // A port chosen by the caller gets one attempt; port 0 starts the search below, and address
    // then carries the port found.
    if (address.getPort() != 0) {
        return ::bind(m_fd, address.getSockAddr(), address.getLength()) == 0 ? 0 : -1;
    }
    uint16_t counter = static_cast<uint16_t>(portCounter.fetch_add(1) + 1);
    for (int i = 0; i < portTries; ++i) {
        address.setPort(portCandidate(counter, i));
        if (::bind(m_fd, address.getSockAddr(), address.getLength()) == 0) {
            // The counter moves on to the candidate that worked, so the next search begins just
            // after it.
            portCounter.store(static_cast<uint16_t>(counter + i));
            return 0;
        }
    }
    return -1;
}

int Socket::listen()
{
    if (m_fd < 0) {
        return -1;
    }
    return ::listen(m_fd, 32);
}

int Socket::accept(Address& peer, int waitMs)
{
    if (m_fd < 0) {
        return -1;
    }
    // A time-out (0) falls through: the listening socket does not block, so with no connection
    // waiting accept fails at once and the answer is still -1.
    if (waitMs != 0 && select(selectRead, waitMs) < 0) {
        return -1;
    }
    struct sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    int fd = ::accept(m_fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (fd < 0) {
        return -1;
    }
    peer.setSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
    // An accepted descriptor does not inherit non-blocking mode on Linux, so it gets the defaults
    // here. It is the caller's to close.
    applyDefaults(fd, true);
    return fd;
}

int Socket::connect(const Address& address, int waitMs)
{
    if (m_connected) {
        return 0;
    }
    if (m_fd < 0 && createSocket(address) < 0) {
        return -1;
    }
    if (::connect(m_fd, address.getSockAddr(), address.getLength()) == 0) {
        m_connected = true;
        return 0;
    }
    int e = errno;
    char text[128];
    if (e != 0 && e != EINPROGRESS && e != EWOULDBLOCK && e != EAGAIN) {
        NAT_LOG(logError, "[Socket::connect] errno = %d, strerror = %s\n", e, errorText(e, text, sizeof(text)));
        return -1;
    }
    if (waitMs == 0) {
        return -1;
    }
    int r = waitFd(m_fd, selectWrite, waitMs);
    if (r == 0) {
        return -1;
    }
    // Writable also when the connection failed: without its error a refused connection was reported as made.
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (r > 0 && getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0) {
        m_connected = true;
        return 0;
    }
    // After a failed poll the getsockopt above was skipped, so errno is still poll's.
    int code = r < 0 ? errno : pending;
    NAT_LOG(logError, "[Socket::connect] selct return %d, errno = %d, strerror = %s\n", r, code,
            errorText(code, text, sizeof(text)));
    return -1;
}

// Sends until all is out, the limit passes or an error comes. A limitMs of 0 or less makes a
// single try, so 600 of 1000 bytes may be the answer; a failure answers -1 even after part has
// gone.
int Socket::send(const void* data, int length, int limitMs)
{
    if (m_fd < 0) {
        return -1;
    }
    const char* p = static_cast<const char*>(data);
    uint64_t start = limitMs > 0 ? Infra::CTime::monotonicMilliseconds() : 0;
    int sent = 0;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which ends the process by default.
        int r = classify(::send(m_fd, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL), kindSend);
        if (r < 0) {
            return -1;
        }
        sent += r;
        if (sent >= length || limitMs <= 0) {
            return sent;
        }
        Infra::CThread::sleepMs(10);
        if (Infra::CTime::monotonicMilliseconds() - start > static_cast<uint64_t>(limitMs)) {
            return sent;
        }
    }
}

// Changes the caller's array: bytes that went out are cut off the front of the entries, so after a
// partial send the same array describes the rest.
int Socket::sendv(struct iovec* buffers, int count, int limitMs)
{
    if (m_fd < 0 || buffers == nullptr || count <= 0 || count > maxSendBuffers) {
        return -1;
    }
    uint64_t start = limitMs > 0 ? Infra::CTime::monotonicMilliseconds() : 0;
    int total = 0;
    int first = 0;
    for (;;) {
        while (first < count && buffers[first].iov_len == 0) {
            ++first;
        }
        if (first == count) {
            return total;
        }
        struct msghdr message;
        std::memset(&message, 0, sizeof(message));
        message.msg_iov = buffers + first;
        message.msg_iovlen = static_cast<size_t>(count - first);
        int r = classify(::sendmsg(m_fd, &message, MSG_NOSIGNAL), kindSend);
        if (r < 0) {
            return -1;
        }
        total += r;
        size_t left = static_cast<size_t>(r);
        // For entries of 100 and 50 bytes and r = 120, the first drops to 0 and the second moves
        // on by 20, leaving 30.
        for (int i = first; i < count && left > 0; ++i) {
            size_t n = left < buffers[i].iov_len ? left : buffers[i].iov_len;
            buffers[i].iov_base = static_cast<char*>(buffers[i].iov_base) + n;
            buffers[i].iov_len -= n;
            left -= n;
        }
        if (limitMs <= 0) {
            return total;
        }
        bool done = true;
        for (int i = first; i < count; ++i) {
            done = done && buffers[i].iov_len == 0;
        }
        if (done) {
            return total;
        }
        Infra::CThread::sleepMs(10);
        if (Infra::CTime::monotonicMilliseconds() - start > static_cast<uint64_t>(limitMs)) {
            return total;
        }
    }
}

int Socket::sendTo(const void* data, int length, const Address& to)
{
    if (m_fd < 0 && createSocket(to) < 0) {
        return -1;
    }
    return classify(::sendto(m_fd, data, static_cast<size_t>(length), MSG_NOSIGNAL, to.getSockAddr(), to.getLength()),
                    kindSend);
}

int Socket::truncationFlag() const
{
    // On a TCP socket Linux takes MSG_TRUNC as an order to throw the received bytes away, so
    // streams must not pass it.
    return m_type == typeDatagram ? MSG_TRUNC : 0;
}

// A datagram larger than the buffer is cut silently here; with MSG_TRUNC the
// call answers its whole length, and a cut datagram is an error, not data.
int Socket::classifyReceived(ssize_t r, int size)
{
    // A 1500-byte datagram in a 1400-byte buffer gives r = 1500 and ends here; a negative r goes
    // on to classify with errno untouched.
    if (r > size) {
        NAT_LOG(logError, "[Socket::recv] datagram of %d bytes cut to %d\n", static_cast<int>(r), size);
        return -1;
    }
    return classify(r, kindRecv);
}

int Socket::recv(void* buffer, int size, int waitMs)
{
    if (m_fd < 0 || !m_connected) {
        return -1;
    }
    // With a wait, a time-out answers -1; without one, an open stream with nothing to read answers
    // 0. A negative waitMs waits without end.
    if (waitMs != 0 && select(selectRead, waitMs) <= 0) {
        return -1;
    }
    return classifyReceived(::recv(m_fd, buffer, static_cast<size_t>(size), truncationFlag()), size);
}

int Socket::recvv(struct iovec* buffers, int count)
{
    if (m_fd < 0 || !m_connected || buffers == nullptr || count <= 0) {
        return -1;
    }
    return classify(::readv(m_fd, buffers, count), kindRecv);
}

int Socket::recvFrom(void* buffer, int size, Address& from, int waitMs)
{
    if (m_fd < 0) {
        return -1;
    }
    if (waitMs != 0 && select(selectRead, waitMs) <= 0) {
        return -1;
    }
    struct sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    ssize_t r = ::recvfrom(m_fd, buffer, static_cast<size_t>(size), truncationFlag(),
                           reinterpret_cast<sockaddr*>(&storage), &length);
    // The sender is stored also for a cut datagram, whose answer is -1; when the call fails the
    // caller's address stays as it was.
    if (r > 0) {
        from.setSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
    }
    return classifyReceived(r, size);
}

// 0 is a time-out and above 0 is ready; poll also counts an error or a hang-up as ready, so the
// next call on the socket brings out the cause.
int Socket::select(int mode, int timeoutMs)
{
    if (m_fd < 0) {
        return -1;
    }
    int r = waitFd(m_fd, mode, timeoutMs);
    if (r < 0) {
        int e = errno;
        char text[128];
        NAT_LOG(logError, "[Socket::select] errno = %d, strerror = %s\n", e, errorText(e, text, sizeof(text)));
    }
    return r;
}

int Socket::setOption(int number, int value)
{
    if (m_fd < 0) {
        return -1;
    }
    switch (number) {
    case optionReuseAddr:
        return setIntOption(m_fd, SOL_SOCKET, SO_REUSEADDR, value);
    case optionReusePort:
        return setIntOption(m_fd, SOL_SOCKET, SO_REUSEPORT, value);
    case optionSendBuffer:
        return setIntOption(m_fd, SOL_SOCKET, SO_SNDBUF, value);
    case optionRecvBuffer:
        return setIntOption(m_fd, SOL_SOCKET, SO_RCVBUF, value);
    case optionNonBlocking:
        return ioctl(m_fd, FIONBIO, &value);
    case optionNoDelay:
        return setIntOption(m_fd, IPPROTO_TCP, TCP_NODELAY, value);
    case optionSendTimeout:
        return setTimeOption(m_fd, SO_SNDTIMEO, value);
    case optionRecvTimeout:
        return setTimeOption(m_fd, SO_RCVTIMEO, value);
    case optionBroadcast:
        return setIntOption(m_fd, SOL_SOCKET, SO_BROADCAST, value);
    case optionNoOp:
        return 0;
    default:
        return -1;
    }
}

int Socket::getOption(int number, int* value)
{
    if (m_fd < 0 || value == nullptr) {
        return -1;
    }
    switch (number) {
    case optionReuseAddr:
        return getIntOption(m_fd, SOL_SOCKET, SO_REUSEADDR, value);
    case optionReusePort:
        return getIntOption(m_fd, SOL_SOCKET, SO_REUSEPORT, value);
    case optionSendBuffer:
        // Linux doubles the size it is given, so the 65536 of applyDefaults reads back as 131072
        // where the system limit allows it.
        return getIntOption(m_fd, SOL_SOCKET, SO_SNDBUF, value);
    case optionRecvBuffer:
        return getIntOption(m_fd, SOL_SOCKET, SO_RCVBUF, value);
    case optionNoDelay:
        return getIntOption(m_fd, IPPROTO_TCP, TCP_NODELAY, value);
    case optionSendTimeout:
        return getTimeOption(m_fd, SO_SNDTIMEO, value);
    case optionRecvTimeout:
        return getTimeOption(m_fd, SO_RCVTIMEO, value);
    case optionBroadcast:
        return getIntOption(m_fd, SOL_SOCKET, SO_BROADCAST, value);
    case optionType:
        return getIntOption(m_fd, SOL_SOCKET, SO_TYPE, value);
    default:
        return -1;
    }
}

int Socket::getLocalAddr(Address& address)
{
    struct sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return -1;
    }
    address.setSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
    return 0;
}

int Socket::getPeerAddr(Address& address)
{
    struct sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return -1;
    }
    address.setSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
    return 0;
}

int Socket::membership(const char* group, int option)
{
    if (m_fd < 0 || m_family != AF_INET || group == nullptr) {
        return -1;
    }
    struct ip_mreq request;
    std::memset(&request, 0, sizeof(request));
    if (inet_pton(AF_INET, group, &request.imr_multiaddr) != 1) {
        return -1;
    }
    // INADDR_ANY leaves the choice of interface to the system; leaving builds the same request, so
    // it matches the join.
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(m_fd, IPPROTO_IP, option, &request, sizeof(request));
}

int Socket::joinGroup(const char* group)
{
    return membership(group, IP_ADD_MEMBERSHIP);
}

int Socket::leaveGroup(const char* group)
{
    return membership(group, IP_DROP_MEMBERSHIP);
}

int Socket::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Reset so that a second close, such as the destructor's, cannot hit a number the system
        // has given to another file meanwhile.
        m_fd = -1;
    }
    // Left set, it would make connect answer 0 at once for the closed socket.
    m_connected = false;
    return 0;
}

} // namespace NATTraver
} // namespace Orvik
