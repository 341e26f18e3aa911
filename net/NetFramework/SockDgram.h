// UDP socket with a default destination and multicast group membership.
// One owner uses it at a time (see CSock).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "net/NetFramework/Sock.h"

namespace Orvik {
namespace NetFramework {

class CSockDgram : public CSock {
public:
    CSockDgram();
    ~CSockDgram() override;

    // Creates the socket and binds it to local (unbound without one). A
    // multicast local address binds the any-address on its port and joins
    // the group. reuse needs a local address.
    int Open(const CSockAddr* local = nullptr, bool reuse = false);
    // Stores the default destination; a unicast one is also connected.
    int SetRemote(const CSockAddr* remote);

    // Bytes sent, 0 when it would block, -1 on failure.
    int Send(const char* data, int len, const CSockAddr* dest = nullptr);
    // One datagram from the pieces, to the connected remote.
    int WriteV(const struct iovec* buffers, int count);
    // Datagram length, 0 when none is waiting, -1 on failure (a datagram
    // larger than size included). from receives the sender.
    int Recv(char* buf, int size, CSockAddr* from = nullptr);

    int SetMulticastIF(uint32_t interfaceIp);
    int SetMulticastIF(const char* interfaceIp);
    int SetMulticastTTL(int ttl);
    int SetMulticastLoop(bool on);

private:
    int joinGroup(const CSockAddr& group);

    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace NetFramework
} // namespace Orvik
