// The receive window a kernel TCP socket's peer last advertised, in bytes
// (0 when the kernel does not say). The benchmarks report it beside the
// 1 MiB asked for: the kernel doubles SO_RCVBUF and advertises a share of
// it that depends on the packets' memory overhead.
#pragma once

#include <cstdint>

namespace TunnelBench {

uint32_t peerWindow(int tcpSocket);

} // namespace TunnelBench
