// One socket descriptor with the traversal stack's conventions: always
// non-blocking, fixed buffer sizes, waits done by polling the one
// descriptor, and a port picked by the stack when the caller binds port 0.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

#include "tunnel/net/Address.h"

namespace Orvik {
namespace NATTraver {

// Used by one thread at a time; the owner serialises access. The port
// counter behind port-0 binds is process-wide and atomic.
class Socket {
public:
    enum { typeStream = 1, typeDatagram = 2 };
    // The stack's own option numbers (see setOption).
    enum {
        optionReuseAddr = 0,
        optionReusePort = 1,
        optionSendBuffer = 2,
        optionRecvBuffer = 3,
        optionNonBlocking = 4,
        optionNoDelay = 5,
        optionSendTimeout = 6,
        optionRecvTimeout = 7,
        optionBroadcast = 8,
        optionNoOp = 11,
        optionType = 12
    };
    enum { selectRead = 1, selectWrite = 2 };
    enum { maxSendBuffers = 32 };

    explicit Socket(bool datagram);
    // Adopts a descriptor and makes it non-blocking; owns: close it at the end.
    Socket(int fd, bool owns);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int createSocket(const Address& address);
    // Port 0 picks the port from 16759..65535 after the last one bound and
    // stores it in the address.
    int bind(Address& address);
    int listen();
    int accept(Address& peer, int waitMs);
    // 0 connected; -1 failed, or still in progress when waitMs is 0.
    int connect(const Address& address, int waitMs);
    // Sends the whole buffer within limitMs (one attempt when 0); bytes sent or -1.
    int send(const void* data, int length, int limitMs);
    // Gathered send of at most 32 entries; sent entries are consumed in place.
    int sendv(struct iovec* buffers, int count, int limitMs);
    // Bytes sent, 0 when the socket would block, -1 on error.
    int sendTo(const void* data, int length, const Address& to);
    // Bytes, 0 when nothing is there, -1 on error, closed stream or not connected.
    int recv(void* buffer, int size, int waitMs);
    // One read into the buffers in turn (a stream socket that is
    // connected), answered as recv answers one without a wait.
    int recvv(struct iovec* buffers, int count);
    int recvFrom(void* buffer, int size, Address& from, int waitMs);
    // mode: selectRead and/or selectWrite; positive ready, 0 time-out, -1 error.
    int select(int mode, int timeoutMs);

    int setOption(int number, int value);
    int getOption(int number, int* value);

    int getLocalAddr(Address& address);
    int getPeerAddr(Address& address);
    int joinGroup(const char* group);
    int leaveGroup(const char* group);

    int close();
    void setConnected(bool connected) { m_connected = connected; }
    bool isConnected() const { return m_connected; }
    int getFd() const { return m_fd; }
    int getFamily() const { return m_family; }
    int getType() const { return m_type; }

    // Candidate i of a port-0 bind that started with counter value counter.
    static unsigned short portCandidate(uint16_t counter, int i);

private:
    void applyDefaults(int fd, bool stream);
    int truncationFlag() const;
    int classifyReceived(ssize_t r, int size);
    int membership(const char* group, int option);

    int m_fd = -1;
    int m_family = 0;
    int m_type;
    int m_protocol = 0;
    bool m_owns = true;
    bool m_connected = false;
};

} // namespace NATTraver
} // namespace Orvik
