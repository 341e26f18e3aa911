/*
 * Wraps a connected local socket pair as a pipe with plain integer results. Read and Write sort
 * errors through Detail::isTransient, so that a caller sees 0 for "try again later" and -1 for a
 * failure.
 */
#include "net/NetFramework/WINPipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/NetFramework/NetLog.h"
#include "net/NetFramework/Sock.h"

namespace Orvik {
namespace NetFramework {

bool CWINPipe::CreatePipe(int pair[2], bool nonBlocking)
{
    // A local socket pair needs no port and works whatever the loopback
    // interface's state.
    int type = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    if (socketpair(AF_UNIX, type, 0, pair) != 0) {
        // Copied first, since later calls may overwrite errno.
        int error = errno;
        pair[0] = -1;
        pair[1] = -1;
        NETFRAMEWORK_STATIC_ERROR("socketpair failed, %s\n", Detail::errorText(error).c_str());
        return false;
    }
    return true;
}

int CWINPipe::Read(int handle, char* buf, int size)
{
    ssize_t n = recv(handle, buf, static_cast<size_t>(size), 0);
    if (n > 0) {
        return static_cast<int>(n);
    }
    // End of stream becomes -1, because 0 already means that nothing could be read yet.
    if (n == 0) {
        NETFRAMEWORK_STATIC_ERROR("socket disconnected\n");
        return -1;
    }
    int error = errno;
    if (Detail::isTransient(error)) {
        return 0;
    }
    // A reset by the peer still returns -1, but without a log line.
    if (error != ECONNRESET) {
        NETFRAMEWORK_STATIC_ERROR("recv failed, %s\n", Detail::errorText(error).c_str());
    }
    return -1;
}

int CWINPipe::Write(int handle, const char* data, int length)
{
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
    // the process; this way it is an ordinary error.
    ssize_t n = send(handle, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    int error = errno;
    if (Detail::isTransient(error)) {
        return 0;
    }
    NETFRAMEWORK_STATIC_ERROR("send failed! %s\n", Detail::errorText(error).c_str());
    return -1;
}

bool CWINPipe::ClosePipe(int handle)
{
    return close(handle) == 0;
}

} // namespace NetFramework
} // namespace Orvik
