// One forwarded TCP connection inside a proxy channel: local socket bytes go
// out as touTypeData packets, received payloads go to the local socket. The
// session knows its channel only through the three callbacks it is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/Packet.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/net/Socket.h"

namespace Orvik {
namespace Tou {

enum SessionState {
    sessionInit = 0,
    sessionConn = 1,
    sessionConnRepeatId = 2,
    sessionConnFail = 3,
    sessionConnTimeout = 4,
    sessionConnAcked = 5,
    sessionConnSuccess = 6,
    sessionDisconnect = 7
};

// readTcp runs on the "ProxyChannel Thread", onData and flushPending on the
// receive thread, heartbeat on the channel's periodic thread; the first and
// the last under the channel's session lock. m_stateLock guards the state,
// m_pendingLock the pending packet, its offset and its progress time.
class CProxySession {
public:
    typedef Infra::TFunction1<int, const Memory::CPacket&> SendProc;
    typedef Infra::TFunction0<int> FreeSpaceProc;
    typedef Infra::TFunction3<int, const Memory::CPacket*, int, int*> GatherProc;
    typedef uint64_t (*ClockProc)();

    static const int readBufferSize = 131072;
    // The most packets onDataRun writes in one call.
    static constexpr int runPackets = NATTraver::Socket::maxSendBuffers;
    static const int defaultMtu = 1280;
    // A pending packet that the local socket has not taken for this long
    // closes the session, so that one stalled reader cannot stop the others.
    static const uint64_t pendingStallMs = 10000;

    CProxySession(uint32_t id, const SendProc& send, const FreeSpaceProc& freeSpace, const GatherProc& gather,
        const std::string& ip, uint16_t port, int mtu, ClockProc clock = nullptr);
    ~CProxySession();
    CProxySession(const CProxySession&) = delete;
    CProxySession& operator=(const CProxySession&) = delete;

    // Client end: the connection accepted on the mapped port.
    void attachSocket(int fd);
    // Hands the connection to a replacement session: this one no longer
    // touches it. Returns the replacement's descriptor.
    int detachSocket();
    // Device end: a non-blocking connect to the target.
    bool connect(const std::string& ip, uint16_t port, int recvBuffer, int sendBuffer);
    void setsockopt(unsigned int option, uint16_t value);

    void heartbeat();
    bool readTcp(bool* blocked);
    bool onData(const Memory::CPacket& packet, bool* consumed);
    // A run of this session's touTypeData packets, as onData takes them one
    // by one, but written to the local socket in one gathered call: how many
    // of them are taken (written, or the one kept pending; at most
    // runPackets); consumed is false when the others must wait in the stream.
    int onDataRun(const Memory::CPacket* packets, int count, bool* consumed);
    void flushPending();
    bool hasPending();
    // True when a pending packet made no progress for pendingStallMs.
    bool pendingStalled(uint64_t now);
    bool sendAck(int code);

    int getState();
    void setState(int state);
    // Sets the state only while it is still `from`: a step decided on a
    // state read earlier never undoes a change another thread made since
    // (a "DISC" that arrived meanwhile).
    bool moveState(int from, int to);
    uint32_t getId() const { return m_id; }
    int getFd() const { return m_socket ? m_socket->getFd() : -1; }
    const std::string& getIp() const { return m_ip; }
    uint16_t getPort() const { return m_port; }
    int getMtu() const { return m_mtu; }

    // How many bytes one read may take with this much free send space, and
    // in how many packets they go out.
    static int readSize(int space, int mtu, int* packets);

private:
    void sendMessage(const Memory::CPacket& packet, int* offset);
    int sendNode(const Memory::CPacket& packet, int* offset);
    // After a send the socket refused: the state and the log lines of it.
    void sendFailed();

    uint32_t m_id;
    Memory::TSharedPtr<NATTraver::Socket> m_socket;
    uint64_t m_startTime;
    Infra::CSimpleMutex m_stateLock;
    int m_state = sessionInit;
    SendProc m_send;
    FreeSpaceProc m_freeSpace;
    GatherProc m_gather;
    // A read goes straight into the payloads of these packets, which then
    // go to the stream as they are; the ones a read leaves unfilled wait
    // for the next, where the bytes were read into a buffer of 131072 and
    // copied into packets made for them (TunnelBench, 0.1 ms without loss:
    // the copy and the packets made per read were a third of the reading
    // thread's samples).
    std::vector<Memory::CPacket> m_readPackets;
    std::vector<struct iovec> m_readParts;
    std::string m_ip;
    uint16_t m_port;
    int m_mtu;
    Infra::CSimpleMutex m_pendingLock;
    Memory::CPacket m_pending;
    int m_pendingOffset = 0;
    uint64_t m_pendingProgress = 0;
    ClockProc m_clock;
};

typedef Memory::TSharedPtr<CProxySession> ProxySessionPtr;

} // namespace Tou
} // namespace Orvik
