// The receive window a kernel TCP socket's peer last advertised, in bytes
// (0 when the kernel does not say). The benchmarks report it beside the
// 1 MiB asked for: the kernel doubles SO_RCVBUF and advertises a share of
// it that depends on the packets' memory overhead.
#pragma once

#include <cstdint>

namespace TunnelBench {

uint32_t peerWindow(int tcpSocket);

// SO_RCVBUF does not say the window: the kernel doubles the buffer and
// advertises a share of it that depends on the packets' memory overhead
// (1279 KiB for 1 MiB here), and this kernel recomputes TCP_WINDOW_CLAMP
// from the buffer, so a clamp does not hold either. What does: a buffer
// scaled by the share a run with another buffer showed. From a run with
// SO_RCVBUF tried whose peer saw the window advertised: the SO_RCVBUF for
// the window asked for (tried when the run saw no window).
int receiveBufferFor(int window, int tried, uint32_t advertised);

// SO_RCVBUF, past the system's maximum where the process may.
void setReceiveBuffer(int tcpSocket, int bytes);

} // namespace TunnelBench
