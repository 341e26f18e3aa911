// Receiving on a UDP transport without the reactor: a datagram socket pair
// per data channel, whose one end the transport reads, and the receive
// handler run on the fuzzing thread as the receive thread would run it. No
// reactor pool runs, so no receive thread reads beside the fuzzer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

#include "net/NetFramework/MediaStreamReceiver.h"
#include "streamsvr/transport/Transport.h"

namespace StreamSvrFuzz {

// Reaches the receive handler that only the reactor calls.
struct ReceiverAccess : Orvik::NetFramework::CMediaStreamReceiver {
    static int32_t receive(Orvik::NetFramework::CMediaStreamReceiver& receiver)
    {
        int32_t (CMediaStreamReceiver::*handler)() = &ReceiverAccess::handle_receive;
        return (receiver.*handler)();
    }
};

// Reads all that waits on the transport's socket through its handler.
inline int32_t receiveAll(Orvik::StreamSvr::CTransport* transport)
{
    auto* udp = dynamic_cast<Orvik::StreamSvr::CTransportUdp*>(transport);
    return udp == nullptr ? -1 : ReceiverAccess::receive(*udp);
}

// A connected pair of non-blocking datagram sockets: the transport takes the
// one (and closes it), the fuzzer writes into the other.
struct DatagramPair {
    int transportEnd = -1;
    int peerEnd = -1;

    DatagramPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            transportEnd = fds[0];
            peerEnd = fds[1];
        }
    }
    ~DatagramPair()
    {
        if (peerEnd != -1) {
            close(peerEnd);
        }
    }
    DatagramPair(const DatagramPair&) = delete;
    DatagramPair& operator=(const DatagramPair&) = delete;

    bool send(const uint8_t* data, size_t size) const
    {
        return ::send(peerEnd, data, size, 0) == static_cast<ssize_t>(size);
    }
};

// Cuts the rest of a fuzz input into datagrams: a byte naming the data
// channel, a 16-bit length (cut to what is left), the datagram's bytes.
struct DatagramReader {
    const uint8_t* data;
    size_t size;
    size_t at;

    bool next(int channels, int& id, const uint8_t*& datagram, size_t& length)
    {
        if (at + 3 > size) {
            return false;
        }
        id = data[at] % channels;
        length = std::min<size_t>((data[at + 1] << 8 | data[at + 2]) % 4400, size - at - 3);
        datagram = data + at + 3;
        at += 3 + length;
        return true;
    }
};

} // namespace StreamSvrFuzz
