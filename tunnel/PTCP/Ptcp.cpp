/*
 * Passes socket-like calls to one transport and the stream inside it: set-up and options go to the
 * transport, while packets, errors and status go straight to the stream. Only perform computes
 * something, turning the stream's byte counters into rates. The transport is made with the object
 * and ended by release, after which no call may be made.
 */
#include "tunnel/PTCP/Ptcp.h"

#include "base/Infra3/Time.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;

CPtcp::CPtcp(IPtcpNotify* notify, int number)
    : m_transport(new CPhonyTcpTransport(notify, number))
{
}

CPtcp::~CPtcp() { NAT_LOG(logTrace, "~~CPtcp [%p]\r\n", static_cast<void*>(this)); }

int CPtcp::bind(int fd) { return m_transport->bind(fd); }

int CPtcp::listen(const char* ip, int port) { return m_transport->listen(ip, port); }

int CPtcp::connect(const char* ip, int port) { return m_transport->connect(ip, port); }

int CPtcp::send(const Memory::CPacket& packet, int) { return getStream()->send(packet); }

int CPtcp::send(const void*, int, int)
{
    NAT_LOG(logError, "%s:%d,  un-implement now.\n", __FILE__, __LINE__);
    return -1;
}

int CPtcp::recv(Memory::CPacket& packet, bool peek) { return getStream()->recv(packet, peek); }

void CPtcp::pop() { getStream()->pop(); }

int CPtcp::peek(Memory::CPacket* packets, int count) { return getStream()->peek(packets, count); }

void CPtcp::pop(int count) { getStream()->pop(count); }

int CPtcp::sendv(const Memory::CPacket* packets, int count, int* queued)
{
    return getStream()->sendv(packets, count, queued);
}

int CPtcp::readv() { return getStream()->readv(); }

int CPtcp::setsockopt(int option, const void* value, int length)
{
    return m_transport->setsockopt(option, value, length);
}

int CPtcp::getsockopt(int option, void* value, int* length) { return m_transport->getsockopt(option, value, length); }

int CPtcp::getError() { return getStream()->getError(); }

void CPtcp::getStatus(PtcpStatus* status) { getStream()->getStatus(status); }

// Takes the counters and the start of their period from the stream, then derives both rates in
// units of 1024 bits per second. With 1048576 bytes sent in 2000 ms the scale is 8000 / (2000 *
// 1024) = 0.00390625, so sendRate is 4096.
int CPtcp::perform(PtcpTraffic* traffic, bool reset)
{
    if (traffic == nullptr) {
        NAT_LOG(logError, "%s %d Invalid param!\n", __FILE__, __LINE__);
        return -1;
    }
    uint64_t start = 0;
    getStream()->takeTraffic(traffic, &start, reset);
    uint64_t elapsed = Infra::CTime::monotonicMilliseconds() - start;
    // No time since the period began: no rate yet, rather than a division by zero.
    if (elapsed == 0) {
        traffic->sendRate = 0;
        traffic->recvRate = 0;
        return 0;
    }
    double scale = 8.0 * 1000 / (static_cast<double>(elapsed) * 1024);
    traffic->sendRate = static_cast<double>(traffic->bytesSent) * scale;
    traffic->recvRate = static_cast<double>(traffic->bytesReceived) * scale;
    return 0;
}

void CPtcp::release()
{
    // The destructor does not end the transport, so it has to be ended here first; after the
    // delete no member may be touched.
    m_transport->release();
    m_transport = nullptr;
    delete this;
}

} // namespace Tou
} // namespace Orvik
