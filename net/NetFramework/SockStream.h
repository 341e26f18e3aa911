// TCP client side: non-blocking connect, sends and receives that report 0
// when they would block, and the blocking Send_n/Recv_n with a time-out
// (not for reactor callbacks). One owner uses it at a time (see CSock).
#pragma once

#include <sys/uio.h>

#include "net/NetFramework/Sock.h"

namespace Orvik {
namespace NetFramework {

class CSockStream : public CSock {
public:
    CSockStream();

    // 0 once the connect is under way: the owner waits for writability and
    // asks GetConnectStatus. A connect refused at once closes the socket.
    int Connect(const CSockAddr* remote, const CSockAddr* local = nullptr);
    // 0 when the pending connect succeeded, -2 otherwise.
    int GetConnectStatus();

    int SetSockRecvBuf(int size);
    int SetSockSendBuf(int size);
    int GetSockRecvBuf();
    int GetSockSendBuf();
    int SetSockKeepAlive(bool on);
    int SetSockNoDelay(bool on);

    int Send(const char* data, int len);
    int WriteV(const struct iovec* buffers, int count);
    // A closed peer gives -1 with errno ECONNRESET, like a reset.
    int Recv(char* buf, int size);

    // Time-outs in microseconds; both return the bytes moved when the time
    // runs out, -1 on failure.
    int Send_n(const char* data, int len, int timeoutUs);
    int Recv_n(char* buf, int len, int timeoutUs);

private:
    int setOption(int level, int name, int value);
    int getOption(int level, int name);
};

} // namespace NetFramework
} // namespace Orvik
