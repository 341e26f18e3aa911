// One end of a PhonyTcp connection: a TCP-like reliable, ordered stream of
// packets over one UDP association. Every packet given to send travels as one
// segment and reaches the peer's reader as the same packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <sys/uio.h>

#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/Packet.h"
#include "tunnel/PTCP/FifoBuffer.h"
#include "tunnel/PTCP/PhonyTcpSegment.h"

namespace Orvik {
namespace Tou {

class CPhonyTcp;

// What a stream reports. OnTcpOpen, OnTcpReadable and OnTcpWriteable come
// without the stream's lock; OnTcpClosed and TcpWritePacket may come with it
// held, so they must not wait for another thread that wants it.
class IPhonyTcpNotify {
public:
    virtual void OnTcpOpen(CPhonyTcp* stream) = 0;
    virtual void OnTcpReadable(CPhonyTcp* stream) = 0;
    virtual void OnTcpWriteable(CPhonyTcp* stream) = 0;
    virtual void OnTcpClosed(CPhonyTcp* stream, int error) = 0;
    // 0 for success.
    virtual int TcpWritePacket(CPhonyTcp* stream, const struct iovec* vector, int count) = 0;
    virtual ~IPhonyTcpNotify() = default;
};

enum PhonyTcpState { TCP_LISTEN = 0, TCP_SYN_SENT = 1, TCP_SYN_RECEIVED = 2, TCP_ESTABLISHED = 3, TCP_CLOSED = 4 };

enum PhonyTcpOption {
    optNoDelay = 0,
    optAckDelay = 1,
    optRecvBuffer = 2,
    optSendBuffer = 3,
    optReadable = 4,
    optSendFree = 5,
    optPacketMode = 6
};

// The error numbers a stream reports (WinSock values of the same meaning).
enum {
    ptcpErrorInvalid = 22,
    ptcpErrorWouldBlock = 10035,
    ptcpErrorMessageSize = 10040,
    ptcpErrorAborted = 10053,
    ptcpErrorReset = 10054,
    ptcpErrorNotConnected = 10057
};

struct PtcpStatus {
    uint32_t reserved = 0;
    uint32_t rate = 0;
    uint32_t srtt = 0;
    uint64_t oldestUnacked = 0; // age in ms of the oldest unacknowledged packet
    uint32_t sendBufferSize = 0;
    uint32_t sendBufferFree = 0;
};

struct PtcpTraffic {
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    uint64_t reserved1 = 0;
    uint32_t reserved2 = 0;
    uint32_t reserved3 = 0;
    uint32_t sendBufferFree = 0;
    uint32_t recvBufferFree = 0;
    uint32_t reserved4[3] = { 0, 0, 0 };
    uint32_t peerWindow = 0;
    uint32_t inFlight = 0;
    uint32_t reserved5 = 0;
    uint32_t srtt = 0;
    uint32_t rto = 0;
    double sendRate = 0; // kilobits (1024 bits) per second
    double recvRate = 0;
};

struct PhonyTcpSegmentRecord {
    uint32_t seq = 0;
    uint32_t len = 0;
    uint32_t sackTime = 0;
    uint8_t xmit = 0;
    bool ctrl = false;
    bool sack = false;
    uint64_t queueTime = 0;
};

struct ReceivedRange {
    uint32_t seq;
    uint32_t len;
};

// The reactor thread delivers segments, the timer thread runs the clock, user
// threads send, receive and query; m_lock (re-entrant) guards every field and
// both buffers.
class CPhonyTcp {
public:
    explicit CPhonyTcp(IPhonyTcpNotify* notify);
    ~CPhonyTcp();
    CPhonyTcp(const CPhonyTcp&) = delete;
    CPhonyTcp& operator=(const CPhonyTcp&) = delete;

    int connect();
    int send(const Memory::CPacket& packet);
    int sendv(const Memory::CPacket* packets, int count, int* queued);
    int recv(Memory::CPacket& packet, bool peek);
    void pop();
    // Up to count packets from the oldest, all left in the stream until
    // pop(count), which counts their bytes as received: how many, or -1 as
    // recv answers without a packet.
    int peek(Memory::CPacket* packets, int count);
    void pop(int count);
    int readv();
    int setOption(int option, int value);
    int getOption(int option, int* value);
    bool resizeSendBuffer(uint32_t size);
    bool resizeReceiveBuffer(uint32_t size);
    void getStatus(PtcpStatus* status);
    int getError() const { return m_error; }
    void close(bool force);

    // One received datagram; false when the stream refuses it.
    bool notifyPacket(const uint8_t* bytes, size_t length);
    bool nextClock(uint32_t now, int32_t* timeout);
    void notifyClock(uint32_t now);

    // Copies the traffic counters and, with reset, starts a new counting period.
    void takeTraffic(PtcpTraffic* out, uint64_t* periodStart, bool reset);

    int getState() const { return m_state; }
    uint32_t getCwnd() const { return m_cwnd; }
    uint32_t getSsthresh() const { return m_ssthresh; }
    uint32_t getRto() const { return m_rx_rto; }
    uint32_t getSrtt() const { return m_rx_srtt; }
    uint32_t getRttvar() const { return m_rx_rttvar; }
    uint32_t getBytesInFlight() const { return m_snd_nxt - m_snd_una; }
    // Bytes given to send that have not gone out yet.
    uint32_t getBytesQueued();
    bool isReceiveBufferFull();
    // The MTU figure the MSS is taken from once established (1480 by
    // default); an MTU that leaves no room for data or exceeds a datagram
    // is refused.
    bool setMtu(uint32_t mtu);
    uint32_t getMtu() const { return m_mtu; }
    // The connect segment then offers no window scale, and neither end
    // scales its window.
    void disableWindowScale();
    // The peer's window shift, as its connect segment would set it.
    void setSendScale(uint8_t scale);
    uint32_t getMss() const { return m_mss; }
    uint8_t getRecvScale() const { return m_rcv_wscale; }
    uint8_t getSendScale() const { return m_snd_wscale; }
    uint32_t getRcvNxt() const { return m_rcv_nxt; }
    uint32_t getSndNxt() const { return m_snd_nxt; }
    uint32_t getSndUna() const { return m_snd_una; }
    uint32_t getRecvBufferSize() const { return m_rcv_buf_len; }
    uint32_t getRate() const { return m_rate; }
    // Datagrams dropped as malformed (short, wrong magic, bad option area, cut).
    uint64_t getDropped() const { return m_dropped; }
    void countDropped() { ++m_dropped; }
    // SACK entries dropped as outside the send window (a base that is not
    // between the oldest unacknowledged byte and the end of what was sent,
    // or a range that starts past that end).
    uint64_t getSackDropped() const { return m_sackDropped; }
    // Consistency of the stream's books with its buffers; for tests and the fuzzer.
    bool checkInvariants();
    // Starts the sequence space at seq instead of 0 (both ends must agree);
    // lets a test cross the 32-bit wrap without sending 4 GiB.
    void setInitialSequence(uint32_t sendSeq, uint32_t recvSeq);
    // The millisecond clock the stream reads itself (monotonic by default);
    // tests drive time by hand through it.
    typedef uint32_t (*ClockProc)();
    void setClock(ClockProc clock);

private:
    struct SackMarker;
    bool parse(const uint8_t* bytes, size_t length);
    bool process(const PtcpSegment& seg);
    void parseOptions(const uint8_t* bytes, uint32_t length);
    void applyOption(uint8_t kind, const uint8_t* value, uint8_t length);
    void applyEstablishedMss();
    void closedown(int code);
    uint32_t queue(const Memory::CPacket& packet, bool ctrl);
    void queueConnect();
    void attemptSend(int ackRequest);
    bool transmit(PhonyTcpSegmentRecord& record, uint32_t now);
    int packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len, uint32_t now, bool withSack);
    bool processSender(const PtcpSegment& seg, uint32_t now);
    void onDuplicateAck(const PtcpSegment& seg);
    bool processReceiver(const PtcpSegment& seg, int* ackRequest, bool* newData, uint32_t now);
    bool clock_check(uint32_t now, int32_t* timeout);
    bool retransAckSegment(uint32_t now);
    void updateRate(uint32_t now);
    bool ackOnBoundary(uint32_t ack) const;
    uint32_t sendBuffered() const;
    uint32_t sendFree() const;
    uint32_t recvFree() const;
    // After a read, m_lock held: tells the peer of the room it made.
    void openReceiveWindow();

    IPhonyTcpNotify* m_notify;
    // Read without the lock by send, recv, close and the clock's first test.
    std::atomic<int> m_shutdown { 0 };
    std::atomic<int> m_error { 0 };
    uint32_t m_magic = ptcpMagic;
    std::atomic<int> m_state { TCP_LISTEN };
    bool m_write_enable = false;

    std::list<ReceivedRange> m_rcv_list;
    uint32_t m_rcv_buf_len = 65535;
    uint32_t m_rcv_nxt = 0;
    uint32_t m_rcv_wnd = 65535;
    uint32_t m_last_recv;
    uint8_t m_rcv_wscale = 0;
    CReceiverBuffer m_rbuf;

    std::deque<PhonyTcpSegmentRecord> m_send_queue;
    uint32_t m_snd_buf_len = 131072;
    uint32_t m_snd_nxt = 0;
    uint32_t m_snd_wnd = 1;
    uint32_t m_last_send;
    uint32_t m_snd_una = 0;
    uint8_t m_snd_wscale = 0;
    CUdpSendBuffer m_sbuf;
    std::deque<PhonyTcpSegmentRecord> m_retrans_list;

    uint32_t m_mss = 244;
    uint32_t m_mtu = 1480;
    uint32_t m_rto_base = 0;
    uint32_t m_ts_recent = 0;
    uint32_t m_ts_lastack = 0;
    uint32_t m_rx_rttvar = 0;
    uint32_t m_rx_srtt = 0;
    uint32_t m_rx_rto = 3000;
    uint32_t m_ssthresh = 65535;
    uint32_t m_cwnd = 488;
    uint8_t m_dup_acks = 0;
    uint32_t m_recover = 0;
    uint32_t m_ts_ack = 0;
    bool m_nagle = true;
    uint32_t m_ack_delay = 80;
    bool m_wnd_scale_enabled = true;

    uint8_t m_header[ptcpHeaderSize];
    struct iovec m_vector[2];
    Infra::CSimpleMutex m_lock;

    uint64_t m_trafficStart;
    PtcpTraffic m_traffic;
    uint8_t m_sackBuffer[256];

    uint32_t m_rate = 0;
    uint32_t m_lastSample = 0;
    uint32_t m_sampleTime = 0;
    uint32_t m_sampleUna = 0;

    uint64_t m_dropped = 0;
    // Read without the lock by tests while the reactor still counts.
    std::atomic<uint64_t> m_sackDropped { 0 };
    ClockProc m_clock;
};

} // namespace Tou
} // namespace Orvik
