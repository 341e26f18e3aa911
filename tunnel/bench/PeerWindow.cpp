// Apart from the benchmarks: the kernel's tcp_info with its newer fields
// clashes with the C library's <netinet/tcp.h> that they include.
#include "tunnel/bench/PeerWindow.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace TunnelBench {

uint32_t peerWindow(int tcpSocket)
{
    struct tcp_info info;
    std::memset(&info, 0, sizeof(info));
    socklen_t length = sizeof(info);
    if (getsockopt(tcpSocket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd)) {
        return 0;
    }
    return info.tcpi_snd_wnd;
}

int receiveBufferFor(int window, int tried, uint32_t advertised)
{
    if (advertised == 0) {
        return tried;
    }
    return static_cast<int>(static_cast<double>(tried) * window / advertised);
}

void setReceiveBuffer(int tcpSocket, int bytes)
{
    if (setsockopt(tcpSocket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
        setsockopt(tcpSocket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
}

} // namespace TunnelBench
