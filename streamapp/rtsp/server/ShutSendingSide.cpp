/*
 * Asks the kernel for the socket's type before the half-close, so a negative handle or a datagram
 * socket is left untouched.
 */
#include "streamapp/rtsp/server/ShutSendingSide.h"

#include <sys/socket.h>

namespace Orvik {
namespace StreamApp {

bool shutSendingSide(int handle)
{
    int type = 0;
    socklen_t length = sizeof(type);
    if (handle < 0 || ::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    return ::shutdown(handle, SHUT_WR) == 0;
}

} // namespace StreamApp
} // namespace Orvik
