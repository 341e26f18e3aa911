/*
 * Moves bytes between one local TCP socket and a packet stream reached through callbacks.
 * Outgoing, readTcp asks for the stream's free space, reads the socket straight into packets and
 * passes them to the gather callback. Incoming, onData and onDataRun write payloads to the socket
 * and keep at most one unfinished packet pending, which has to be finished before later data is
 * accepted. The connecting end learns the outcome in heartbeat and acknowledges it; the other end
 * takes its state from that acknowledgement, and its next heartbeat completes the step to success.
 */
#include "tunnel/Proxy/ProxySession.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

#include "base/Infra3/Time.h"
#include "tunnel/Proxy/StateNameTable.h"
#include "tunnel/Proxy/TouMessage.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

namespace {

const int localSocketBuffer = 524288;
// Counted from m_startTime, which the constructor sets and connect sets again.
const uint64_t connectLimitMs = 5000;

} // namespace

// A zero or negative mtu becomes defaultMtu, because readTcp divides by m_mtu. The start time set
// here is the one that counts for a session that waits for the peer's acknowledgement and does not
// call connect itself.
CProxySession::CProxySession(uint32_t id, const SendProc& send, const FreeSpaceProc& freeSpace,
    const GatherProc& gather, const std::string& ip, uint16_t port, int mtu, ClockProc clock)
    : m_id(id)
    , m_socket(new NATTraver::Socket(false))
    , m_send(send)
    , m_freeSpace(freeSpace)
    , m_gather(gather)
    , m_ip(ip)
    , m_port(port)
    , m_mtu(mtu > 0 ? mtu : defaultMtu)
    , m_clock(clock != nullptr ? clock : &Infra::CTime::monotonicMilliseconds)
{
    m_startTime = m_clock();
    NAT_LOG(logTrace, "CProxySession MTU :%d\n", m_mtu);
}

// The disconnect goes out whatever the state is, so the send callback must still be callable when
// the session is destroyed.
CProxySession::~CProxySession()
{
    sendAck(touAckDisconnect);
    // This text stays when the lookup finds no name, as for sessionConnAcked, whose value 5 is not
    // in the session table.
    char name[64] = "unkown state";
    CStateNameTable::instance()->getStateName(CStateNameTable::SessionState, getState(), name, sizeof(name));
    NAT_LOG(logTrace, "[%p][%u]CProxySession::~CProxySession state:[%s]()\n", static_cast<void*>(this), m_id, name);
    m_socket.reset();
    Infra::CGuard guard(m_pendingLock);
    m_pending.reset();
}

// The session takes over the descriptor. The state stays as it is: it changes when the peer's
// acknowledgement reaches onData.
void CProxySession::attachSocket(int fd)
{
    m_socket = Memory::TSharedPtr<NATTraver::Socket>(new NATTraver::Socket(fd, true));
    m_socket->setOption(NATTraver::Socket::optionRecvBuffer, localSocketBuffer);
    m_socket->setOption(NATTraver::Socket::optionSendBuffer, localSocketBuffer);
    m_socket->setConnected(true);
}

// The caller owns the returned descriptor and has to close it; -1 means there was no open socket
// or the duplication failed.
int CProxySession::detachSocket()
{
    // The socket object closes its descriptor when it goes: the replacement
    // gets a duplicate of the same connection.
    int fd = m_socket && m_socket->getFd() >= 0 ? fcntl(m_socket->getFd(), F_DUPFD_CLOEXEC, 0) : -1;
    // An empty socket object takes the place of the old one instead of null, because readTcp,
    // heartbeat and the send path use m_socket without testing it.
    m_socket = Memory::TSharedPtr<NATTraver::Socket>(new NATTraver::Socket(false));
    return fd;
}

// The result says that the attempt was started, not that it succeeded; a failure shows up in
// heartbeat as a socket error or as the time limit.
bool CProxySession::connect(const std::string& ip, uint16_t port, int recvBuffer, int sendBuffer)
{
    NAT_LOG(logTrace, "session connect <%s:%d>\n", ip.c_str(), port);
    NATTraver::Address target(ip.c_str(), port);
    if (m_socket->getFd() < 0) {
        m_socket->createSocket(target);
    }
    // The buffers are set before connecting because TCP settles its window scaling in the
    // handshake, from the receive buffer of that moment.
    m_socket->setOption(NATTraver::Socket::optionRecvBuffer, recvBuffer);
    m_socket->setOption(NATTraver::Socket::optionSendBuffer, sendBuffer);
    // Non-blocking: the heartbeat sees the outcome.
    m_socket->connect(target, 0);
    // Restarted before the state becomes sessionConn, so the time since construction does not
    // count against the connect limit.
    m_startTime = m_clock();
    setState(sessionConn);
    return true;
}

void CProxySession::setsockopt(unsigned int option, uint16_t value)
{
    switch (option) {
    case 5:
        m_socket->setOption(NATTraver::Socket::optionRecvBuffer, value);
        break;
    case 8:
        m_socket->setOption(NATTraver::Socket::optionSendBuffer, value);
        break;
    default:
        NAT_LOG(logError, "Invalid option[%u].\r\n", option);
        break;
    }
}

int CProxySession::getState()
{
    Infra::CGuard guard(m_stateLock);
    return m_state;
}

// Overwrites whatever is there, for events that hold regardless of the earlier state. A step that
// depends on a state read before belongs in moveState.
void CProxySession::setState(int state)
{
    Infra::CGuard guard(m_stateLock);
    m_state = state;
}

bool CProxySession::moveState(int from, int to)
{
    Infra::CGuard guard(m_stateLock);
    if (m_state != from) {
        return false;
    }
    m_state = to;
    return true;
}

// True means the callback reported a positive result. No packet, no callback or a refusal gives
// false, which heartbeat uses to repeat a disconnect.
bool CProxySession::sendAck(int code)
{
    Memory::CPacket packet(sizeof(TouAckPacket));
    if (!packet.valid() || m_send.empty()) {
        return false;
    }
    buildTouAck(reinterpret_cast<TouAckPacket*>(packet.getBuffer()), m_id, code);
    packet.resize(sizeof(TouAckPacket));
    return m_send(packet) > 0;
}

// Both ends of a connection use this: sessionInit waits here for the peer's acknowledgement,
// sessionConn for the local socket, and both are under the same time limit.
void CProxySession::heartbeat()
{
    int state = getState();
    if (state == sessionConnSuccess) {
        return;
    }
    if (state == sessionConnAcked) {
        if (moveState(sessionConnAcked, sessionConnSuccess)) {
            NAT_LOG(logTrace, "session [%u] connect success.\r\n", m_id);
        }
        return;
    }
    // The limit is exclusive: with a start at 1000, a heartbeat at 6000 still waits and one at
    // 6001 times out.
    if (m_clock() - m_startTime > connectLimitMs) {
        NAT_LOG(logWarning, "connect time out, session[%u], current state[%d]\n", m_id, state);
        // A "DISC" the stream refused goes out at the next heartbeat.
        if (sendAck(touAckDisconnect)) {
            moveState(state, sessionConnTimeout);
        }
        return;
    }
    // The zero timeout makes this a poll, so a slow target does not hold up the periodic thread,
    // which runs this under the channel's session lock.
    if (state != sessionConn || m_socket->select(NATTraver::Socket::selectWrite, 0) <= 0) {
        return;
    }
    // A refused connect is writable too; only one without a pending error
    // has connected.
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(m_socket->getFd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        NAT_LOG(logWarning, "session [%u] connect <%s:%u> failed[%d].\r\n", m_id, m_ip.c_str(), m_port, error);
        sendAck(touAckDisconnect);
        moveState(sessionConn, sessionConnFail);
        return;
    }
    sendAck(touAckConnected);
    m_socket->setConnected(true);
    if (moveState(sessionConn, sessionConnSuccess)) {
        NAT_LOG(logTrace, "session [%u] connect success.\r\n", m_id);
    }
}

// Each packet costs a header as well as its payload. With mtu 1280 and room for two full packets
// plus a header and 100 bytes, the result is three packets and 2 * 1280 + 100 = 2660 bytes. A rest
// no larger than a header could carry nothing and is left unused. The cap on space bounds what one
// read can claim.
int CProxySession::readSize(int space, int mtu, int* packets)
{
    if (space > readBufferSize) {
        space = readBufferSize;
    }
    int unit = mtu + static_cast<int>(touHeaderSize);
    int n = space / unit;
    int rest = space % unit;
    if (rest > static_cast<int>(touHeaderSize)) {
        *packets = n + 1;
        return n * mtu + rest - static_cast<int>(touHeaderSize);
    }
    *packets = n;
    return n * mtu;
}

// False means the session is over; true means that the socket has nothing more for now or the
// stream has no room. blocked is set to true but not cleared here, so the caller must start it at
// false.
bool CProxySession::readTcp(bool* blocked)
{
    if (getState() == sessionDisconnect) {
        NAT_LOG(logWarning, "session disconnect!\n");
        return false;
    }
    bool attempted = false;
    const size_t packetSize = touHeaderSize + static_cast<size_t>(m_mtu);
    for (;;) {
        int packets = 0;
        // Room is measured before reading, since bytes taken from a TCP socket cannot be put back.
        int bytes = readSize(m_freeSpace(), m_mtu, &packets);
        // Waits for at least half an mtu, 640 bytes at 1280, rather than sending tiny packets.
        // blocked is reported when not even a first read was possible.
        if (bytes < m_mtu / 2) {
            if (!attempted) {
                *blocked = true;
            }
            return true;
        }
        attempted = true;
        while (m_readPackets.size() < static_cast<size_t>(packets)) {
            m_readPackets.emplace_back(packetSize);
        }
        m_readParts.resize(static_cast<size_t>(packets));
        for (int i = 0; i < packets; ++i) {
            m_readParts[i].iov_base = m_readPackets[i].getBuffer() + touHeaderSize;
            // The last part takes the remainder: for 2660 bytes in three packets at mtu 1280 it is
            // 100 long, so a read cannot exceed the measured room.
            m_readParts[i].iov_len = static_cast<size_t>(i + 1 < packets ? m_mtu : bytes - (packets - 1) * m_mtu);
        }
        int k = m_socket->recvv(m_readParts.data(), packets);
        // A negative result ends the session, while 0 just means nothing to read now.
        if (k < 0) {
            NAT_LOG(logWarning, "[%u] CProxySession::read recv < 0 !\n", m_id);
            setState(sessionDisconnect);
            return false;
        }
        if (k == 0) {
            return true;
        }
        // Rounded up to count the partly filled packet: 2700 bytes at mtu 1280 fill three, with
        // chunks of 1280, 1280 and 140.
        int filled = (k + m_mtu - 1) / m_mtu;
        for (int i = 0; i < filled; ++i) {
            int chunk = k - i * m_mtu < m_mtu ? k - i * m_mtu : m_mtu;
            Memory::CPacket& packet = m_readPackets[i];
            buildTouData(reinterpret_cast<TouHeader*>(packet.getBuffer()), touTypeData, static_cast<uint16_t>(chunk),
                m_id);
            packet.resize(touHeaderSize + static_cast<size_t>(chunk));
        }
        int queued = 0;
        m_gather(m_readPackets.data(), filled, &queued);
        if (queued < filled) {
            NAT_LOG(logError, "not send complete, need send %d, actual send %d\r\n", filled, queued);
        }
        // The stream holds the queued packets now; the others are read into again.
        m_readPackets.erase(m_readPackets.begin(), m_readPackets.begin() + queued);
        // A short read means the socket was drained; a full one may have left more, so the loop
        // measures the room again.
        if (k != bytes) {
            return true;
        }
    }
}

// The offset advances by what the socket took, which may be less than asked or 0; neither counts
// as a failure.
int CProxySession::sendNode(const Memory::CPacket& packet, int* offset)
{
    int size = static_cast<int>(packet.size());
    int r = m_socket->send(packet.getBuffer() + *offset, size - *offset, 0);
    if (r >= 0) {
        *offset += r;
        return r;
    }
    sendFailed();
    return -1;
}

void CProxySession::sendFailed()
{
    if (getState() != sessionDisconnect) {
        NAT_LOG(logWarning, "send message fail![%d]\n", getFd());
    }
    NAT_LOG(logWarning, "CProxySession::sendNode sessionDisconnect !\n");
    setState(sessionDisconnect);
}

// The offset counts from the start of the packet, header included. 0 marks an untouched packet and
// is moved past the header, which must not reach the local socket. On a closed session it is left
// alone, and onData relies on that.
void CProxySession::sendMessage(const Memory::CPacket& packet, int* offset)
{
    int state = getState();
    if (state == sessionDisconnect || state == sessionConnTimeout) {
        NAT_LOG(logWarning, "socket has closed!\n");
        return;
    }
    if (*offset == 0) {
        *offset = static_cast<int>(touHeaderSize);
    }
    sendNode(packet, offset);
}

void CProxySession::flushPending()
{
    // The state is read while this lock is held, so m_stateLock is the inner one; taking them in
    // the opposite order could deadlock.
    Infra::CGuard guard(m_pendingLock);
    if (!m_pending.valid()) {
        return;
    }
    int before = m_pendingOffset;
    sendMessage(m_pending, &m_pendingOffset);
    int state = getState();
    if (m_pendingOffset >= static_cast<int>(m_pending.size()) || state == sessionDisconnect ||
        state == sessionConnTimeout) {
        // Written, or never to be: a closed session holds nothing back.
        m_pending.reset();
        m_pendingOffset = 0;
    } else if (m_pendingOffset != before) {
        // Renewed when bytes moved, so pendingStalled measures the time without progress and not
        // the age of the packet.
        m_pendingProgress = m_clock();
    }
}

bool CProxySession::hasPending()
{
    Infra::CGuard guard(m_pendingLock);
    return m_pending.valid();
}

bool CProxySession::pendingStalled(uint64_t now)
{
    Infra::CGuard guard(m_pendingLock);
    // Exactly pendingStallMs is still tolerated: with progress at 20000, 30000 is not a stall and
    // 30001 is.
    return m_pending.valid() && now - m_pendingProgress > pendingStallMs;
}

int CProxySession::onDataRun(const Memory::CPacket* packets, int count, bool* consumed)
{
    // The older packet goes first, or the local socket would get its bytes out of order. If it is
    // still unfinished, none of this run is taken.
    if (hasPending()) {
        flushPending();
        if (hasPending()) {
            *consumed = false;
            return 0;
        }
    }
    Infra::CGuard guard(m_pendingLock);
    int state = getState();
    if (state == sessionDisconnect || state == sessionConnTimeout) {
        NAT_LOG(logWarning, "socket has closed!\n");
        // Counted as taken although nothing is written, so packets for a closed session do not
        // hold up the stream.
        return count;
    }
    // The payloads in one write: one call for up to runPackets packets
    // where each was a call of its own (TunnelBench, see the channel's
    // receive pass).
    struct iovec parts[runPackets];
    int n = count < runPackets ? count : runPackets;
    for (int i = 0; i < n; ++i) {
        parts[i].iov_base = packets[i].getBuffer() + touHeaderSize;
        parts[i].iov_len = packets[i].size() - touHeaderSize;
    }
    int written = m_socket->sendv(parts, n, 0);
    if (written < 0) {
        sendFailed();
        return n;
    }
    size_t left = static_cast<size_t>(written);
    int taken = 0;
    // Counts the packets that went out whole. For three payloads of 1280 and 1500 bytes written,
    // one is complete and 220 bytes belong to the second, which becomes pending; the result is 2
    // and the third waits in the stream.
    while (taken < n && left >= packets[taken].size() - touHeaderSize) {
        left -= packets[taken++].size() - touHeaderSize;
    }
    if (taken == n) {
        return n;
    }
    // The first packet the socket did not take whole waits as the pending
    // one; those after it wait in the stream.
    m_pending = packets[taken];
    m_pendingOffset = static_cast<int>(touHeaderSize + left);
    m_pendingProgress = m_clock();
    *consumed = false;
    return taken + 1;
}

// The result is not a success flag: it is true for the connected and invalid-session
// acknowledgements and false for the rest, data that was written included. A packet that must be
// offered again is reported through consumed.
bool CProxySession::onData(const Memory::CPacket& packet, bool* consumed)
{
    const uint8_t* bytes = packet.getBuffer();
    switch (getTouType(bytes)) {
    case touTypeSyn:
        NAT_LOG(logError, "error message! syn message deal must on p2pchannel!\n");
        return false;
    case touTypeAck:
        switch (getTouAckCode(bytes)) {
        case touAckSessionInvalid:
            setState(sessionConnRepeatId);
            return true;
        case touAckConnected:
            setState(sessionConnAcked);
            return true;
        // Any other acknowledgement code is taken as a disconnect.
        default:
            NAT_LOG(logWarning, "recv dissconn tou message![%d]\n", getFd());
            setState(sessionDisconnect);
            return false;
        }
    case touTypeData: {
        if (hasPending()) {
            flushPending();
            if (hasPending()) {
                *consumed = false;
                return false;
            }
        }
        Infra::CGuard guard(m_pendingLock);
        int offset = 0;
        sendMessage(packet, &offset);
        int state = getState();
        // An offset of 0 means the session was closed and nothing was tried. If 400 of 1000
        // payload bytes went out, the session keeps the packet and its offset; consumed stays
        // untouched, because the rest is now the session's to send.
        if (offset != 0 && offset < static_cast<int>(packet.size()) && state != sessionDisconnect) {
            m_pending = packet;
            m_pendingOffset = offset;
            m_pendingProgress = m_clock();
        }
        return false;
    }
    default:
        return false;
    }
}

} // namespace Tou
} // namespace Orvik
