// The socket-like face of one PhonyTcp stream, as a PTCP channel uses it.
#pragma once

#include "base/Memory/Packet.h"
#include "tunnel/PTCP/PhonyTcp.h"
#include "tunnel/PTCP/PhonyTcpTransport.h"

namespace Orvik {
namespace Tou {

// Every operation forwards to the transport or its stream (see their
// threads); release ends the object.
class CPtcp {
public:
    CPtcp(IPtcpNotify* notify, int number);

    int bind(int fd);
    int listen(const char* ip, int port);
    int connect(const char* ip, int port);
    int send(const Memory::CPacket& packet, int flags);
    int send(const void* bytes, int length, int flags);
    int recv(Memory::CPacket& packet, bool peek);
    void pop();
    int peek(Memory::CPacket* packets, int count);
    void pop(int count);
    int sendv(const Memory::CPacket* packets, int count, int* queued);
    int readv();
    int setsockopt(int option, const void* value, int length);
    int getsockopt(int option, void* value, int* length);
    int getError();
    void getStatus(PtcpStatus* status);
    int perform(PtcpTraffic* traffic, bool reset);
    // Stops the stream's threads' work on it, then deletes this object.
    void release();

    CPhonyTcp* getStream() { return m_transport->getStream(); }

protected:
    virtual ~CPtcp();

private:
    CPhonyTcpTransport* m_transport;
};

} // namespace Tou
} // namespace Orvik
