/*
 * Runs a reliable, TCP-like stream over datagrams that the notify interface writes. Outgoing
 * packets pass from send through queue, attemptSend and transmit to packet, which builds the
 * header. Incoming bytes pass from parse to process, which handles the acknowledgement first, then
 * the data, and then sends what the window allows. The owner drives the timers: nextClock tells
 * how long to wait, and notifyClock resends, probes and sends delayed acks. m_lock guards the
 * sequence numbers, the segment lists and both buffers, which have to change together; process
 * releases it around its callbacks.
 */
#include "tunnel/PTCP/PhonyTcp.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/Infra3/Time.h"
#include "tunnel/net/ByteQueue.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using Memory::CPacket;
using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

namespace {

const uint32_t minPacketLength = 296;
// Taken off the MTU to get the largest segment: an MTU of 1400 gives 1348 bytes.
const uint32_t headerOverhead = 52;
const uint32_t maxMtu = 65535;
// Shifts of 15 or more would leave no window at all or overflow it.
const uint8_t maxWindowScale = 14;
const uint32_t minRto = 250;
const uint32_t maxRto = 60000;
// Caps the doubled time-out until the stream is established, so a connect segment that got no
// answer is soon repeated; afterwards maxRto is the cap.
const uint32_t connectRtoLimit = 100;
const uint32_t defaultTimeout = 4000;
// With the peer's window at 0, the stream is given up after this many milliseconds without an
// arriving segment.
const uint32_t zeroWindowSilence = 15000;

// Keeps the low 32 bits of the clock, which wrap every 2^32 ms. Compare readings by their
// difference, not by size.
uint32_t now32() { return static_cast<uint32_t>(Infra::CTime::monotonicMilliseconds()); }

// The signed difference stays right across the wrap while the readings are less than 2^31 ms
// apart: now 5 and then 0xFFFFFFFB give 10.
int32_t since(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }

// A timer keeps the reading it started at, and 0 stands for none running;
// the clock reads 0 at process start and every 2^32 ms, when a timer
// starts 1 ms early instead.
uint32_t startedAt(uint32_t now) { return now != 0 ? now : ~0u; }

} // namespace

// Marks the retransmit records that a SACK entry of the peer covers whole.
// The peer writes its next expected byte as the base, so a base of this
// stream lies between the oldest unacknowledged byte and the end of what was
// sent, and each range it names is a hole before data it holds, so it starts
// inside what was sent. An entry of any other base (a stale ack's, or one
// forged far from the stream) or that starts past what was sent is dropped
// and counted: it marks nothing and costs a comparison.
// An entry's offsets count modulo 65536 from the base, and a window holds
// far more than that: each range is placed at the first of its 64 KiB turns
// inside what was sent that starts after the previous entry and, as every
// range the peer writes, begins and ends on segment boundaries; with no
// such turn, at the first that starts after the previous entry. Taken as
// they stand, the offsets of a hole further than 64 KiB from the base would
// mark segments the peer holds and leave the hole to the retransmission
// time-out. Placing a range costs a search of the list per turn in flight;
// marking it, the records it covers and the one past its end.
struct CPhonyTcp::SackMarker : ISackVisitor {
    SackMarker(std::deque<PhonyTcpSegmentRecord>& list, uint32_t sndUna, uint32_t sndNxt)
        : records(list)
        , una(sndUna)
        , next(sndNxt)
    {
    }
    // Marks the records inside one reported hole, so that retransAckSegment sends them again at
    // the next notifyClock. The flag named sack thus stands for a segment to resend, not for one
    // the peer holds.
    void onSack(uint32_t base, const PtcpSackEntry& entry) override
    {
        if (seqLess(base, una) || seqLess(next, base)) {
            ++dropped;
            return;
        }
        // The entries of one datagram share a base and come in rising order. Another base starts a
        // new count of offsets, so the floor goes back to 0.
        if (base != lastBase) {
            lastBase = base;
            floor = 0;
        }
        const int64_t turn = 65536;
        // The end is inclusive, so this is one less than the size of the hole. The 16-bit cast
        // repairs a range that crosses a turn: start 65000 and end 464 give 1000.
        const int64_t length = static_cast<uint16_t>(entry.end - entry.start);
        const int64_t sentEnd = next - base;
        int64_t first = entry.start;
        if (first < floor) {
            // Adds the fewest whole turns that reach the floor: start 5000 with floor 70000
            // becomes 70536.
            first += (floor - first + turn - 1) / turn * turn;
        }
        if (first >= sentEnd) {
            ++dropped;
            return;
        }
        int64_t start = first;
        // With 1000-byte segments and 200000 bytes sent, a hole at 70000 to 70999 arrives as 4464
        // to 5463. Offset 4464 is no segment start, so the next turn, 70000, is taken.
        for (int64_t candidate = first; candidate < sentEnd; candidate += turn) {
            if (onBoundary(candidate) && onBoundary(candidate + length + 1)) {
                start = candidate;
                break;
            }
        }
        const int64_t end = start + length;
        floor = end + 1;
        // Records are in sequence order, so the walk can stop at the first one past the end. One
        // that reaches beyond the hole is left unmarked.
        for (size_t i = lowerBound(start); i < records.size(); ++i) {
            PhonyTcpSegmentRecord& r = records[i];
            int64_t at = offsetOf(r.seq);
            if (at > end) {
                break;
            }
            if (r.len > 0 && at + r.len - 1 <= end) {
                r.sack = true;
            }
        }
    }
    // Records lie between una and next, as does the base: their offsets keep their order.
    int64_t offsetOf(uint32_t seq) const { return static_cast<int32_t>(seq - lastBase); }
    // The first record that starts at or after the offset.
    size_t lowerBound(int64_t offset) const
    {
        // The answer lies between low and high throughout. The result is records.size() when no
        // record starts that late, so callers must check it before indexing.
        size_t low = 0;
        size_t high = records.size();
        while (low < high) {
            size_t middle = low + (high - low) / 2;
            if (offsetOf(records[middle].seq) < offset) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }
    // A segment starts there, or the data sent so far ends there.
    bool onBoundary(int64_t offset) const
    {
        // No record starts at the end of the sent data, so a range that reaches it needs its own
        // test.
        if (offset == offsetOf(next)) {
            return true;
        }
        size_t i = lowerBound(offset);
        return i < records.size() && offsetOf(records[i].seq) == offset;
    }
    // Refers to the stream's own list, so a marker may be used just while m_lock is held, as parse
    // does.
    std::deque<PhonyTcpSegmentRecord>& records;
    const uint32_t una;
    const uint32_t next;
    uint32_t lastBase = 0;
    // The lowest offset at which the next entry of the same base may start: one past the end of
    // the entry before.
    int64_t floor = 0;
    uint64_t dropped = 0;
};

// Both activity times start at the present reading, so that idle time and silence are measured
// from construction and not from clock zero.
CPhonyTcp::CPhonyTcp(IPhonyTcpNotify* notify)
    : m_notify(notify)
    , m_last_recv(now32())
    , m_rbuf(65535)
    , m_last_send(now32())
    , m_sbuf(131072)
    , m_trafficStart(Infra::CTime::monotonicMilliseconds())
    , m_clock(now32)
{
    assert(m_rcv_buf_len + minPacketLength < m_snd_buf_len);
    std::memset(m_header, 0, sizeof(m_header));
    std::memset(m_vector, 0, sizeof(m_vector));
    std::memset(m_sackBuffer, 0, sizeof(m_sackBuffer));
}

CPhonyTcp::~CPhonyTcp() { NAT_LOG(logTrace, "~~CPhonyTcp [%p]\r\n", static_cast<void*>(this)); }

// Takes both activity times again from the new clock, because a difference between readings of two
// clocks means nothing. The now given to nextClock and notifyClock has to come from the same
// clock.
void CPhonyTcp::setClock(ClockProc clock)
{
    Infra::CGuard guard(m_lock);
    m_clock = clock;
    m_last_recv = m_last_send = clock();
}

// Sets all send positions to one value, so nothing counts as in flight. Call it before anything is
// queued, since queued records derive their sequence numbers from m_snd_una.
void CPhonyTcp::setInitialSequence(uint32_t sendSeq, uint32_t recvSeq)
{
    Infra::CGuard guard(m_lock);
    m_snd_una = m_snd_nxt = m_recover = sendSeq;
    m_rcv_nxt = m_ts_lastack = recvSeq;
}

// Counts sent but unacknowledged bytes as well as those still waiting, because the buffer keeps a
// packet until its acknowledgement. The caller holds m_lock.
uint32_t CPhonyTcp::sendBuffered() const
{
    uint32_t n = 0;
    m_sbuf.getBuffered(&n);
    return n;
}

uint32_t CPhonyTcp::sendFree() const
{
    uint32_t n = 0;
    m_sbuf.getWriteRemaining(&n);
    return n;
}

uint32_t CPhonyTcp::recvFree() const
{
    uint32_t n = 0;
    m_rbuf.getWriteRemaining(&n);
    return n;
}

// Allowed just from TCP_LISTEN. The connect segment is queued like data and takes sequence
// numbers, so it is resent and acknowledged by the same code.
int CPhonyTcp::connect()
{
    Infra::CGuard guard(m_lock);
    if (m_state != TCP_LISTEN) {
        m_error = ptcpErrorInvalid;
        return -1;
    }
    m_state = TCP_SYN_SENT;
    NAT_LOG(logTrace, "%s %d Ptcp current state--tcpStateSynSent\n", __FILE__, __LINE__);
    queueConnect();
    attemptSend(0);
    return 0;
}

// Takes the packet whole or not at all. A positive result means it is queued; it may leave later,
// when the window allows.
int CPhonyTcp::send(const CPacket& packet)
{
    if (m_state != TCP_ESTABLISHED) {
        m_error = ptcpErrorNotConnected;
        return -1;
    }
    // A segment above this cannot be received whole by the peer's transport.
    if (!packet.valid() || packet.size() == 0 || packet.size() > ptcpMaxPacket) {
        m_error = packet.valid() && packet.size() > 0 ? ptcpErrorMessageSize : ptcpErrorInvalid;
        NAT_LOG(logError, "%s %d packet of %u bytes refused\n", __FILE__, __LINE__,
            static_cast<unsigned>(packet.valid() ? packet.size() : 0));
        return -1;
    }
    Infra::CGuard guard(m_lock);
    uint32_t free = sendFree();
    if (free == 0 || free < packet.size()) {
        // Remembers that a sender was turned away, so that process calls OnTcpWriteable once
        // enough has been acknowledged.
        m_write_enable = true;
        m_error = ptcpErrorWouldBlock;
        return -1;
    }
    uint32_t queued = queue(packet, false);
    attemptSend(0);
    m_traffic.bytesSent += queued;
    return static_cast<int>(queued);
}

// Queues packets in order up to the first that is invalid or does not fit, and tries to send once
// for the whole run. With 2500 bytes free and three packets of 1000, two are queued and 2000 is
// returned. When the first does not fit the result is 0, where send returns -1.
int CPhonyTcp::sendv(const CPacket* packets, int count, int* queued)
{
    if (m_state != TCP_ESTABLISHED) {
        m_error = ptcpErrorNotConnected;
        return -1;
    }
    Infra::CGuard guard(m_lock);
    int done = 0;
    uint32_t bytes = 0;
    for (; packets != nullptr && done < count; ++done) {
        const CPacket& p = packets[done];
        if (!p.valid() || p.size() == 0 || p.size() > ptcpMaxPacket) {
            m_error = p.valid() && p.size() > 0 ? ptcpErrorMessageSize : ptcpErrorInvalid;
            NAT_LOG(logError, "%s %d packet of %u bytes refused\n", __FILE__, __LINE__,
                static_cast<unsigned>(p.valid() ? p.size() : 0));
            break;
        }
        if (sendFree() < p.size()) {
            m_write_enable = true;
            m_error = ptcpErrorWouldBlock;
            break;
        }
        bytes += queue(p, false);
    }
    attemptSend(0);
    m_traffic.bytesSent += bytes;
    if (queued != nullptr) {
        *queued = done;
    }
    if (done == 0 && m_error == ptcpErrorMessageSize) {
        return -1;
    }
    return static_cast<int>(bytes);
}

int CPhonyTcp::recv(CPacket& packet, bool peek)
{
    if (m_state != TCP_ESTABLISHED) {
        m_error = ptcpErrorNotConnected;
        return -1;
    }
    Infra::CGuard guard(m_lock);
    int r = m_rbuf.read(packet, peek);
    // For a read this result means that the buffer is empty, so the caller may try again after
    // OnTcpReadable.
    if (r == bufferNoRoom) {
        m_error = ptcpErrorWouldBlock;
        return -1;
    }
    if (r == bufferInvalid) {
        NAT_LOG(logError, "%s %d recv failed!\n", __FILE__, __LINE__);
        m_error = ptcpErrorAborted;
        return -1;
    }
    if (r != bufferDone) {
        NAT_LOG(logError, "%s %d recv buffer read error!\n", __FILE__, __LINE__);
        m_error = ptcpErrorAborted;
        return -1;
    }
    openReceiveWindow();
    m_traffic.bytesReceived += packet.size();
    return static_cast<int>(packet.size());
}

// Raises the announced window after the reader has made room. The caller holds m_lock.
void CPhonyTcp::openReceiveWindow()
{
    uint32_t free = recvFree();
    m_traffic.recvBufferFree = free;
    // Small gains are held back, so the peer is not invited to send tiny segments. With a buffer
    // of 65536 and an MSS of 1348, the window grows once at least 1348 more bytes are free. The
    // first comparison keeps the subtraction from wrapping.
    if (free > m_rcv_wnd && free - m_rcv_wnd >= std::min(m_rcv_buf_len / 2, m_mss)) {
        // Told at once by a bare ack, from below a segment too: the peer saw it at its next probe, up to 60 s: a stall.
        bool wasShut = m_rcv_wnd < m_mss;
        m_rcv_wnd = free;
        if (wasShut) {
            uint32_t sentUpTo = m_snd_nxt;
            // A data segment carries the new window too, so the bare ack is needed just when
            // nothing was sent, which an unchanged m_snd_nxt shows.
            attemptSend(2);
            if (m_snd_nxt == sentUpTo) {
                this->packet(m_snd_nxt, 0, 0, 0, m_clock(), false);
            }
        }
    }
}

void CPhonyTcp::pop()
{
    Infra::CGuard guard(m_lock);
    m_rbuf.pop();
}

// The packets stay held until pop(count), so a reader can process a run of them and then let them
// go together.
int CPhonyTcp::peek(CPacket* packets, int count)
{
    if (m_state != TCP_ESTABLISHED) {
        m_error = ptcpErrorNotConnected;
        return -1;
    }
    Infra::CGuard guard(m_lock);
    int n = m_rbuf.peek(packets, count);
    if (n == 0) {
        m_error = ptcpErrorWouldBlock;
        return -1;
    }
    openReceiveWindow();
    return n;
}

void CPhonyTcp::pop(int count)
{
    Infra::CGuard guard(m_lock);
    // Counted here and not in peek, as the same packets may be peeked more than once.
    m_traffic.bytesReceived += m_rbuf.pop(count);
}

int CPhonyTcp::readv()
{
    NAT_LOG(logError, "%s %d readv is not support!\n", __FILE__, __LINE__);
    return -1;
}

int CPhonyTcp::setOption(int option, int value)
{
    switch (option) {
    case optNoDelay:
        m_nagle = value == 0;
        return 0;
    case optAckDelay:
        m_ack_delay = static_cast<uint32_t>(value);
        return 0;
    case optRecvBuffer:
        if (value <= 0 || !resizeReceiveBuffer(static_cast<uint32_t>(value))) {
            NAT_LOG(logError, "%s %d resize recv buffer[%d] failed!\n", __FILE__, __LINE__, value);
            return -1;
        }
        return 0;
    case optSendBuffer:
        resizeSendBuffer(value > 0 ? static_cast<uint32_t>(value) : 0);
        return 0;
    case optPacketMode:
        NAT_LOG(logTrace, "%s %d phony tcp only support packet mode!\n", __FILE__, __LINE__);
        return 0;
    default:
        NAT_LOG(logError, "%s %d ptcp is not support opt[%d]\n", __FILE__, __LINE__, option);
        return -1;
    }
}

int CPhonyTcp::getOption(int option, int* value)
{
    if (value == nullptr) {
        return -1;
    }
    switch (option) {
    case optNoDelay:
        *value = m_nagle ? 0 : 1;
        return 0;
    case optAckDelay:
        *value = static_cast<int>(m_ack_delay);
        return 0;
    case optRecvBuffer:
        *value = static_cast<int>(m_rcv_buf_len);
        return 0;
    case optSendBuffer:
        *value = static_cast<int>(m_snd_buf_len);
        return 0;
    // Reports the bytes that are ready in order; data waiting behind a gap is not included.
    case optReadable: {
        Infra::CGuard guard(m_lock);
        uint32_t n = 0;
        m_rbuf.getBuffered(&n);
        *value = static_cast<int>(n);
        return 0;
    }
    case optSendFree: {
        Infra::CGuard guard(m_lock);
        *value = static_cast<int>(sendFree());
        return 0;
    }
    default:
        NAT_LOG(logError, "%s %d ptcp is not support opt[%d]\n", __FILE__, __LINE__, option);
        return -1;
    }
}

// m_snd_buf_len follows the buffer's capacity and changes just after the buffer has accepted the
// size, which it refuses when more is already held.
bool CPhonyTcp::resizeSendBuffer(uint32_t size)
{
    Infra::CGuard guard(m_lock);
    if (!m_sbuf.setCapacity(size)) {
        NAT_LOG(logError, "%s %d set capacity failed!\n", __FILE__, __LINE__);
        return false;
    }
    m_snd_buf_len = size;
    return true;
}

// Chooses the window scale along with the size, because the header has 16 bits for the window. The
// scale is offered in the connect segment, so the size should be set before connecting.
bool CPhonyTcp::resizeReceiveBuffer(uint32_t size)
{
    Infra::CGuard guard(m_lock);
    uint8_t scale = 0;
    // 131072 keeps scale 1: its halved window is sent as 65535.
    while (size > 65536) {
        size >>= 1;
        ++scale;
    }
    // Shifting back drops the bits the scale cannot express, so announced and real size agree:
    // 300001 is halved three times to 37500 and becomes 300000 with scale 3.
    size <<= scale;
    if (!m_rbuf.setCapacity(size)) {
        NAT_LOG(logError, "%s %d set capacity failed!\n", __FILE__, __LINE__);
        return false;
    }
    m_rcv_buf_len = size;
    m_rcv_wscale = scale;
    m_ssthresh = size;
    m_rcv_wnd = recvFree();
    return true;
}

uint32_t CPhonyTcp::getBytesQueued()
{
    Infra::CGuard guard(m_lock);
    // The first two terms give the end of everything queued, from which the end of what was sent
    // is taken. With m_snd_una 1000, 5000 bytes buffered and m_snd_nxt 4000, 2000 bytes are still
    // unsent.
    return m_snd_una + sendBuffered() - m_snd_nxt;
}

bool CPhonyTcp::isReceiveBufferFull()
{
    Infra::CGuard guard(m_lock);
    return recvFree() == 0;
}

// Before the stream is established the value is just stored; process applies it when the state
// changes.
bool CPhonyTcp::setMtu(uint32_t mtu)
{
    // Below the overhead the MSS would wrap or be 0 (a window of nothing that
    // the congestion arithmetic divides by); above a datagram it would
    // overflow that arithmetic.
    if (mtu <= headerOverhead || mtu > maxMtu) {
        NAT_LOG(logError, "%s %d invalid mtu[%u]!\n", __FILE__, __LINE__, mtu);
        return false;
    }
    Infra::CGuard guard(m_lock);
    m_mtu = mtu;
    if (m_state == TCP_ESTABLISHED) {
        applyEstablishedMss();
    }
    return true;
}

// Has to come before the connect segment is queued, since queueConnect reads the flag when it
// writes the options.
void CPhonyTcp::disableWindowScale()
{
    Infra::CGuard guard(m_lock);
    m_wnd_scale_enabled = false;
}

void CPhonyTcp::setSendScale(uint8_t scale)
{
    Infra::CGuard guard(m_lock);
    m_snd_wscale = std::min<uint8_t>(scale, maxWindowScale);
}

void CPhonyTcp::getStatus(PtcpStatus* status)
{
    if (status == nullptr) {
        return;
    }
    Infra::CGuard guard(m_lock);
    status->rate = m_rate;
    status->srtt = m_rx_srtt;
    // The age counts from queueing, not from the first sending, and uses the monotonic clock that
    // stamped queueTime, not m_clock.
    status->oldestUnacked
        = m_retrans_list.empty() ? 0 : Infra::CTime::monotonicMilliseconds() - m_retrans_list.front().queueTime;
    status->sendBufferSize = m_snd_buf_len;
    status->sendBufferFree = sendFree();
}

// Sets a flag and leaves the ending to clock_check: 2 ends the stream at the next check, 1 lets it
// first deliver what is buffered. From then on arriving data is acknowledged but not stored.
void CPhonyTcp::close(bool force)
{
    NAT_LOG(logTrace, "%s %d force %s close!\n", __FILE__, __LINE__, force ? "true" : "false");
    m_shutdown = force ? 2 : 1;
}

// Copies and resets under one lock, so no byte falls between two periods. Just the counters are
// cleared; values such as the window and the round-trip time describe the present and stay.
void CPhonyTcp::takeTraffic(PtcpTraffic* out, uint64_t* periodStart, bool reset)
{
    Infra::CGuard guard(m_lock);
    *out = m_traffic;
    *periodStart = m_trafficStart;
    if (reset) {
        m_trafficStart = Infra::CTime::monotonicMilliseconds();
        m_traffic.bytesSent = 0;
        m_traffic.bytesReceived = 0;
        m_traffic.reserved1 = 0;
        m_traffic.reserved2 = 0;
        m_traffic.reserved3 = 0;
    }
}

bool CPhonyTcp::notifyPacket(const uint8_t* bytes, size_t length) { return parse(bytes, length); }

// A datagram that is too short, has another magic or has a broken option area is counted in
// m_dropped and answered with true, as if handled. False is returned for an oversized one and for
// what process refuses.
bool CPhonyTcp::parse(const uint8_t* bytes, size_t length)
{
    if (length >= 65536) {
        NAT_LOG(logWarning, "%s %d packet too large!\n", __FILE__, __LINE__);
        return false;
    }
    if (bytes == nullptr || length < ptcpHeaderSize) {
        NAT_LOG(logWarning, "%s %d invalid buffer size:%d, we ignore this error!\n", __FILE__, __LINE__,
            static_cast<int>(length));
        Infra::CGuard guard(m_lock);
        ++m_dropped;
        return true;
    }
    uint32_t magic = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16
        | static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    if (magic != m_magic) {
        NAT_LOG(logWarning, "%s %d invalid ptcp magic, we ignore this error!\n", __FILE__, __LINE__);
        Infra::CGuard guard(m_lock);
        ++m_dropped;
        return true;
    }
    PtcpSegment seg;
    readSegmentHeader(bytes, seg);
    size_t dataOffset = ptcpHeaderSize;
    if (seg.option != 0) {
        // The marker works on the retransmit list, so the lock is held here and released before
        // process takes it again.
        Infra::CGuard guard(m_lock);
        SackMarker marker(m_retrans_list, m_snd_una, m_snd_nxt);
        bool whole = readOptionArea(bytes, length, &marker, dataOffset);
        m_sackDropped += marker.dropped;
        if (!whole) {
            NAT_LOG(logWarning, "%s %d option area runs outside the datagram of %u bytes, dropped\n", __FILE__,
                __LINE__, static_cast<unsigned>(length));
            ++m_dropped;
            return true;
        }
    }
    // Points into the caller's bytes without copying, so they must stay valid until process
    // returns; processReceiver copies what it keeps.
    seg.data = bytes + dataOffset;
    seg.len = static_cast<uint32_t>(length - dataOffset);
    return process(seg);
}

// Locks by hand because the callbacks run with the lock released, so that they can call back into
// the stream. State read before a callback may have changed after it.
bool CPhonyTcp::process(const PtcpSegment& seg)
{
    m_lock.lock();
    uint32_t now = m_clock();
    m_last_recv = now;
    if (m_state == TCP_CLOSED) {
        m_lock.unlock();
        NAT_LOG(logError, "%s %d ptcp is close!\n", __FILE__, __LINE__);
        return false;
    }
    if (seg.flags & ptcpFlagReset) {
        m_lock.unlock();
        NAT_LOG(logError, "%s %d recv rst segment!\n", __FILE__, __LINE__);
        closedown(ptcpErrorReset);
        return false;
    }
    bool isConnect = false;
    if (seg.flags & ptcpFlagControl) {
        if (seg.len < 2) {
            m_lock.unlock();
            NAT_LOG(logError, "%s %d Missing control code\n", __FILE__, __LINE__);
            return false;
        }
        // The first byte of a control payload is its code, and 0 stands for connect; the options
        // follow it, in the form that queueConnect writes.
        if (seg.data[0] != 0) {
            m_lock.unlock();
            NAT_LOG(logWarning, "%s %d Unknown control code:%d\n", __FILE__, __LINE__,
                static_cast<int>(static_cast<int8_t>(seg.data[0])));
            return false;
        }
        parseOptions(seg.data + 1, seg.len - 1);
        isConnect = true;
        // The accepting side just queues its own connect here; attemptSend at the end of this call
        // sends it. The connecting side is established as soon as the peer's connect arrives.
        if (m_state == TCP_LISTEN) {
            m_state = TCP_SYN_RECEIVED;
            NAT_LOG(logTrace, "%s %d State:TCP_SYN_RECEIVED, this:%p\n", __FILE__, __LINE__, static_cast<void*>(this));
            queueConnect();
        } else if (m_state == TCP_SYN_SENT) {
            m_state = TCP_ESTABLISHED;
            NAT_LOG(logTrace, "%s %d State: TCP_ESTABLISHED, this:%p\n", __FILE__, __LINE__, static_cast<void*>(this));
            applyEstablishedMss();
            m_lock.unlock();
            m_notify->OnTcpOpen(this);
            m_lock.lock();
        }
    }
    // Acknowledgements come before data, so that the window and the free send room are up to date
    // when attemptSend runs below.
    if (!processSender(seg, now)) {
        m_lock.unlock();
        NAT_LOG(logError, "%s %d process sender failed!\n", __FILE__, __LINE__);
        closedown(ptcpErrorAborted);
        return false;
    }
    // The accepting side opens on the first segment that is not a connect; a repeated connect
    // leaves it waiting.
    if (m_state == TCP_SYN_RECEIVED && !isConnect) {
        m_state = TCP_ESTABLISHED;
        NAT_LOG(logTrace, "%s %d State: TCP_ESTABLISHED\n", __FILE__, __LINE__);
        applyEstablishedMss();
        m_lock.unlock();
        m_notify->OnTcpOpen(this);
        m_lock.lock();
    }
    // Waits until a good part of the buffer is free, so a blocked sender is not woken for each
    // acknowledged packet. With buffers of 131072 and 65535 it is called below 98303 bytes. The
    // sum is taken in 64 bits.
    if (m_write_enable && sendBuffered() < (static_cast<uint64_t>(m_snd_buf_len) + m_rcv_buf_len) / 2) {
        m_write_enable = false;
        m_lock.unlock();
        m_notify->OnTcpWriteable(this);
        m_lock.lock();
    }
    int ackRequest = 0;
    bool newData = false;
    if (!processReceiver(seg, &ackRequest, &newData, now)) {
        m_lock.unlock();
        return false;
    }
    // Sent data carries the acknowledgement along; a request of 1 with no data to send starts or
    // completes the delayed ack.
    attemptSend(ackRequest);
    m_lock.unlock();
    // Called after each segment that gets this far, with or without new data, so the reader must
    // expect to find nothing.
    m_notify->OnTcpReadable(this);
    return true;
}

// An option is a kind, a length and a value, except that 0 ends the list and 1 is a single filler
// byte. The length counts the value alone, so a scale offer is the bytes 3, 1 and the scale.
void CPhonyTcp::parseOptions(const uint8_t* bytes, uint32_t length)
{
    NATTraver::CByteQueue options(bytes, length);
    bool sawScale = false;
    uint8_t kind = 0;
    while (options.readUInt8(&kind) && kind != 0) {
        if (kind == 1) {
            continue;
        }
        uint8_t l = 0;
        uint8_t value[255];
        if (!options.readUInt8(&l) || !options.readBytes(value, l)) {
            NAT_LOG(logError, "%s %d Invalid option length received\n", __FILE__, __LINE__);
            return;
        }
        applyOption(kind, value, l);
        if (kind == 3) {
            sawScale = true;
        }
    }
    if (!sawScale) {
        NAT_LOG(logWarning, "%s %d Peer doesn't support window scaling\n", __FILE__, __LINE__);
        if (m_rcv_wscale != 0) {
            // A size of 65535 brings the scale to 0, because a peer without scaling reads the
            // window as it stands. The call takes m_lock again while process holds it, which needs
            // a lock that its own thread can re-enter.
            resizeReceiveBuffer(65535);
            m_snd_wscale = 0;
        }
    } else if (!m_wnd_scale_enabled) {
        // Our connect offers no scale, so the peer drops its own: taking its
        // offer would read its windows shifted, larger than it has room for.
        if (m_rcv_wscale != 0) {
            resizeReceiveBuffer(65535);
        }
        m_snd_wscale = 0;
    }
}

void CPhonyTcp::applyOption(uint8_t kind, const uint8_t* value, uint8_t length)
{
    if (kind == 2) {
        NAT_LOG(logWarning, "%s %d Peer specified MSS option which is not supported\n", __FILE__, __LINE__);
    } else if (kind == 3) {
        if (length == 1) {
            // Capped because the value comes from the peer and is later used as a shift count.
            m_snd_wscale = std::min(value[0], maxWindowScale);
        } else {
            NAT_LOG(logWarning, "%s %d Invalid window scale option received\n", __FILE__, __LINE__);
        }
    }
}

// With an MTU of 1400 the MSS is 1348, and both congestion limits are raised to at least 5392.
// Larger values are kept.
void CPhonyTcp::applyEstablishedMss()
{
    m_mss = m_mtu - headerOverhead;
    m_ssthresh = std::max(m_ssthresh, 4 * m_mss);
    m_cwnd = std::max(m_cwnd, 4 * m_mss);
}

// The state changes before the callback, so the owner already finds the stream closed. Reached
// from attemptSend it runs with m_lock held; the other callers have released it.
void CPhonyTcp::closedown(int code)
{
    NAT_LOG(logTrace, "%s %d State: TCP_CLOSED\n", __FILE__, __LINE__);
    m_state = TCP_CLOSED;
    m_notify->OnTcpClosed(this, code);
}

// Stores the packet and adds one record for it. Packets and records must stay one to one, as an
// acknowledgement removes both by the same lengths.
uint32_t CPhonyTcp::queue(const CPacket& packet, bool ctrl)
{
    uint32_t size = static_cast<uint32_t>(packet.size());
    if (size > sendFree()) {
        if (ctrl) {
            NAT_LOG(logError, "%s %d control segment length must zero!\n", __FILE__, __LINE__);
        }
        return 0;
    }
    uint32_t written = 0;
    if (m_sbuf.write(packet, &written) != bufferDone) {
        return 0;
    }
    PhonyTcpSegmentRecord record;
    // The write has already counted the packet, so its own length is taken off again: with
    // m_snd_una 1000, 500 bytes buffered before and 200 written, the record starts at 1500.
    record.seq = m_snd_una + sendBuffered() - written;
    record.len = written;
    record.ctrl = ctrl;
    record.queueTime = Infra::CTime::monotonicMilliseconds();
    m_send_queue.push_back(record);
    m_traffic.sendBufferFree = sendFree();
    return written;
}

void CPhonyTcp::queueConnect()
{
    NATTraver::CByteQueue options;
    options.writeUInt8(0);
    if (m_wnd_scale_enabled) {
        options.writeUInt8(3);
        options.writeUInt8(1);
        options.writeUInt8(m_rcv_wscale);
    } else {
        // Without the scale offer the options end at once: a peer refuses a
        // control payload of the code byte alone.
        options.writeUInt8(0);
    }
    CPacket payload(static_cast<uint32_t>(options.length()));
    if (!payload.valid()) {
        return;
    }
    std::memcpy(payload.getBuffer(), options.data(), options.length());
    // The peer's window is not known yet, so it is set to just the size of this payload, which
    // lets the connect segment out.
    m_snd_wnd = static_cast<uint32_t>(payload.size());
    queue(payload, true);
}

// Sends queued records while the peer's window and the congestion window allow it, then deals with
// the ack request: 0 is none, 1 may be delayed, and 2 has been answered by the caller. The caller
// holds m_lock.
void CPhonyTcp::attemptSend(int ackRequest)
{
    uint32_t now = m_clock();
    // After a pause longer than the retransmission time-out the old congestion window says little
    // about the path, so sending starts again from four segments.
    if (since(now, m_last_send) > static_cast<int32_t>(m_rx_rto)) {
        m_cwnd = 4 * m_mss;
    }
    for (;;) {
        uint32_t cwnd = m_cwnd;
        // The first two duplicate acks show that segments are leaving the network, so each lets
        // one more out. This changes the local copy, not m_cwnd.
        if (m_dup_acks == 1 || m_dup_acks == 2) {
            cwnd += m_dup_acks * m_mss;
        }
        uint32_t window = std::min(m_snd_wnd, cwnd);
        uint32_t inFlight = m_snd_nxt - m_snd_una;
        m_traffic.inFlight = inFlight;
        uint32_t useable = inFlight < window ? window - inFlight : 0;
        uint32_t buffered = sendBuffered();
        uint32_t available = std::min(buffered > inFlight ? buffered - inFlight : 0, m_mss);
        if (available > useable) {
            // Avoids sending into a sliver of window. With an MSS of 1348 and 1000 bytes usable, a
            // window of 8000 makes it wait, as 4000 is less than 8000, while a window of 3000 lets
            // it go on.
            if (static_cast<uint64_t>(useable) * 4 < window) {
                break;
            }
            available = useable;
        }
        if (available == 0 || m_send_queue.empty()) {
            break;
        }
        PhonyTcpSegmentRecord& next = m_send_queue.front();
        bool last = false;
        // Records are not split: one longer than the room is still sent whole, and then the loop
        // ends. This is decided before transmit, which removes the record that next refers to.
        if (next.len > available) {
            NAT_LOG(logTrace,
                "%s:%d, unenough space! segmentLen: %u nAvailable:%u nUseable:%u dataLen:%u nInFlight:%u "
                "m_snd_wnd:%u cwnd:%u\n",
                __FILE__, __LINE__, next.len, available, useable, buffered, inFlight, m_snd_wnd, cwnd);
            last = true;
        }
        if (!transmit(next, now)) {
            NAT_LOG(logError, "%s %d transmit failed\n", __FILE__, __LINE__);
            closedown(ptcpErrorAborted);
            return;
        }
        ackRequest = 0;
        if (last) {
            return;
        }
    }
    if (ackRequest != 1) {
        return;
    }
    // An ack is already being delayed, so this second request is answered at once; otherwise the
    // delay starts, and notifyClock sends the ack if no segment carries it earlier.
    if (m_ts_ack != 0) {
        packet(m_snd_nxt, 0, 0, 0, now, false);
    } else {
        m_ts_ack = startedAt(now);
    }
}

// Serves first sendings and repeats alike. A write result of 1 is tried again at once with the
// lock held, 0 is success, and anything else fails.
bool CPhonyTcp::transmit(PhonyTcpSegmentRecord& record, uint32_t now)
{
    for (;;) {
        int r = packet(record.seq, record.ctrl ? ptcpFlagControl : 0, record.seq - m_snd_una, record.len, now, false);
        if (r == 0) {
            break;
        }
        if (r == 2) {
            NAT_LOG(logError, "%s %d packet failed\n", __FILE__, __LINE__);
            return false;
        }
        if (r != 1) {
            NAT_LOG(logError, "%s %d this packet must too large!\n", __FILE__, __LINE__);
            return false;
        }
    }
    if (record.xmit == 0) {
        m_snd_nxt += record.len;
        // Copied first, because removing the queue's head destroys what record refers to.
        PhonyTcpSegmentRecord sent = record;
        sent.xmit = 1;
        sent.sack = false;
        sent.sackTime = 0;
        // The record is the send queue's head whenever xmit is 0.
        m_send_queue.pop_front();
        m_retrans_list.push_back(sent);
    } else if (++record.xmit == 0) {
        // The counter skips 0 when it wraps, as 0 would mark a segment in the retransmit list as
        // unsent.
        record.xmit = 1;
    }
    // A timer already running is kept, so that it measures from the oldest unacknowledged segment
    // and is not pushed back by each new one.
    if (m_rto_base == 0) {
        m_rto_base = startedAt(now);
    }
    return true;
}

// Builds one segment in the members m_header, m_vector and m_sackBuffer, so the lock must be held
// until the write returns. Returns 0 when done, 2 when the send buffer does not yield the expected
// packet, or the writer's own code.
int CPhonyTcp::packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len, uint32_t now, bool withSack)
{
    PtcpSegmentHeader h;
    h.magic = m_magic;
    h.seq = seq;
    h.ack = m_rcv_nxt;
    h.option = 0;
    h.flags = flags;
    // The window travels shifted down by the scale and capped at 16 bits: 200000 with scale 2 is
    // sent as 50000.
    h.window = static_cast<uint16_t>(std::min<uint32_t>(m_rcv_wnd >> m_rcv_wscale, 0xFFFF));
    h.timestamp = now;
    h.echo = m_ts_recent;
    // Remembers the acknowledgement last sent; processSender uses it to choose the timestamp to
    // echo.
    m_ts_lastack = m_rcv_nxt;
    int count = 1;
    if (len > 0) {
        int n = 0;
        uint32_t got = 0;
        // Exposes the held packet itself, so its bytes go out without a copy and must not be
        // released before the write is done.
        int r = m_sbuf.readOffsetLocked(&m_vector[1], &n, len, offset, &got);
        if (r != bufferDone) {
            NAT_LOG(logError, "%s %d packet failed!\n", __FILE__, __LINE__);
            return 2;
        }
        if (got != len) {
            NAT_LOG(
                logError, "%s %d read length is not equal, read len:%u need len:%u\n!\n", __FILE__, __LINE__, got, len);
            return 2;
        }
        // A bare ack can carry the list of holes: a size, a zero byte, a second size, the base in
        // four bytes from the lowest, then four bytes per hole. With one hole the area is 11 bytes
        // long and the two sizes are 10 and 8.
        count = 2;
    } else if (withSack && !m_rcv_list.empty()) {
        size_t p = 3;
        uint32_t base = m_rcv_nxt;
        m_sackBuffer[1] = 0;
        m_sackBuffer[3] = static_cast<uint8_t>(base);
        m_sackBuffer[4] = static_cast<uint8_t>(base >> 8);
        m_sackBuffer[5] = static_cast<uint8_t>(base >> 16);
        m_sackBuffer[6] = static_cast<uint8_t>(base >> 24);
        p = 7;
        uint32_t previousEnd = base;
        bool first = true;
        // Writes the gap in front of each held block. With base 5000 and blocks at 6000, 7000 and
        // 9000, the first two 1000 long, the entries are 0 to 999 and 3000 to 3999. When the area
        // is full, the holes furthest away are left out.
        for (const ReceivedRange& block : m_rcv_list) {
            if (p + 4 > ptcpMaxOptionArea) {
                break;
            }
            // A block that touches the one before has no gap in front of it, and would give a
            // range that ends before it starts.
            if (!first && block.seq == previousEnd) {
                previousEnd = block.seq + block.len;
                continue;
            }
            uint16_t start = static_cast<uint16_t>(first ? 0 : previousEnd - base);
            uint16_t end = static_cast<uint16_t>(block.seq - base - 1);
            m_sackBuffer[p] = static_cast<uint8_t>(start);
            m_sackBuffer[p + 1] = static_cast<uint8_t>(start >> 8);
            m_sackBuffer[p + 2] = static_cast<uint8_t>(end);
            m_sackBuffer[p + 3] = static_cast<uint8_t>(end >> 8);
            p += 4;
            first = false;
            previousEnd = block.seq + block.len;
        }
        if (p > 7) {
            m_sackBuffer[0] = static_cast<uint8_t>(p - 1);
            m_sackBuffer[2] = static_cast<uint8_t>(p - 3);
            h.option = 1;
            m_vector[1].iov_base = m_sackBuffer;
            m_vector[1].iov_len = p;
            count = 2;
        }
    }
    writeSegmentHeader(m_header, h);
    m_vector[0].iov_base = m_header;
    m_vector[0].iov_len = ptcpHeaderSize;
    int r = m_notify->TcpWritePacket(this, m_vector, count);
    // The result counts just for data. m_last_send is stamped for data as well, so bare acks do
    // not hide an idle sender.
    if (len > 0) {
        if (r != 0) {
            NAT_LOG(logError, "%s %d TcpWritePacket failed!\n", __FILE__, __LINE__);
            return r;
        }
        m_last_send = now;
    }
    // Each segment carries m_rcv_nxt, so a delayed ack still waiting is now settled.
    m_ts_ack = 0;
    return 0;
}

// Adds up segment lengths from m_snd_una until the ack is reached or passed. With m_snd_una 1000
// and two segments of 500, an ack of 2000 matches, while 1700 is passed at 2000 and does not.
bool CPhonyTcp::ackOnBoundary(uint32_t ack) const
{
    uint32_t at = m_snd_una;
    for (const PhonyTcpSegmentRecord& r : m_retrans_list) {
        if (!seqLess(at, ack)) {
            break;
        }
        at += r.len;
    }
    return at == ack;
}

void CPhonyTcp::onDuplicateAck(const PtcpSegment& seg)
{
    m_snd_wnd = static_cast<uint32_t>(seg.window) << m_snd_wscale;
    // A segment with data repeats the last ack as a matter of course, so it is no sign of a loss.
    if (seg.len > 0) {
        return;
    }
    if (m_snd_una == m_snd_nxt) {
        m_dup_acks = 0;
        return;
    }
    ++m_dup_acks;
    // The third duplicate is taken as a loss: the oldest segment is marked for resending, and
    // m_recover notes how far the acks must come to end the recovery. With an MSS of 1000 and
    // 20000 bytes in flight, m_ssthresh becomes 20000 and m_cwnd 28000.
    if (m_dup_acks == 3) {
        m_recover = m_snd_nxt;
        if (!m_retrans_list.empty()) {
            m_retrans_list.front().sack = true;
        }
        m_ssthresh = std::max(m_snd_nxt - m_snd_una, 8 * m_mss);
        m_cwnd = m_ssthresh + 8 * m_mss;
    } else if (m_dup_acks > 3) {
        m_cwnd += std::max(m_mss * m_mss / m_cwnd, m_mss / 4);
    }
}

// Takes in what the peer says about our data: timestamp, acknowledgement and window. Returns false
// when the send buffer or the retransmit list does not match the acknowledged bytes, and the
// caller then closes the stream.
bool CPhonyTcp::processSender(const PtcpSegment& seg, uint32_t now)
{
    // Just a segment that spans the byte last acknowledged renews the echoed timestamp, so old
    // repeats and empty segments leave it alone.
    if (seqLessEqual(seg.seq, m_ts_lastack) && seqLess(m_ts_lastack, seg.seq + seg.len)) {
        m_ts_recent = seg.timestamp;
    }
    // A new ack lies above m_snd_una and not beyond what was sent. One equal to m_snd_una is a
    // duplicate; any other changes neither window nor lists.
    bool newAck = seqLess(m_snd_una, seg.ack) && seqLessEqual(seg.ack, m_snd_nxt);
    if (newAck && !ackOnBoundary(seg.ack)) {
        // The peer only ever acknowledges whole segments; an ack inside one
        // would tear the record from the send buffer's packet boundaries.
        NAT_LOG(logWarning, "%s %d ack %u ends inside a segment, taken as duplicate\n", __FILE__, __LINE__, seg.ack);
        onDuplicateAck(seg);
    } else if (newAck) {
        if (seg.echo != 0) {
            int32_t rtt = since(now, seg.echo);
            if (rtt < 0) {
                // Only the sample goes: closing on it let one forged or garbled datagram end the stream.
                NAT_LOG(logWarning, "%s %d rtt lower zero, sample ignored\n", __FILE__, __LINE__);
            } else {
                uint32_t sample = static_cast<uint32_t>(rtt);
                if (sample < 20) {
                    sample /= 2;
                }
                if (m_rx_srtt == 0) {
                    m_rx_srtt = sample;
                    m_rx_rttvar = sample / 2;
                } else {
                    // Keeps a running mean and deviation. With mean 100, deviation 50 and sample
                    // 140, the deviation becomes 47, the mean 105 and the time-out 105 + 188 = 293
                    // ms, which is then held between minRto and maxRto.
                    uint32_t delta = sample > m_rx_srtt ? sample - m_rx_srtt : m_rx_srtt - sample;
                    m_rx_rttvar = static_cast<uint32_t>((3ULL * m_rx_rttvar + delta) / 4);
                    m_rx_srtt = static_cast<uint32_t>((7ULL * m_rx_srtt + sample) / 8);
                }
                uint64_t rto = static_cast<uint64_t>(m_rx_srtt) + std::max<uint64_t>(1, 4ULL * m_rx_rttvar);
                m_rx_rto = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(rto, minRto), maxRto));
            }
        }
        m_snd_wnd = static_cast<uint32_t>(seg.window) << m_snd_wscale;
        uint32_t acked = seg.ack - m_snd_una;
        m_snd_una = seg.ack;
        // With everything acknowledged the timer stops; otherwise it starts afresh for the segment
        // that is now the oldest.
        m_rto_base = m_snd_una == m_snd_nxt ? 0 : startedAt(now);
        if (!m_sbuf.consumeReadData(acked)) {
            NAT_LOG(logError, "call consumeReadData failed, nAcked[%u]!\n", acked);
            return false;
        }
        m_traffic.sendBufferFree = sendFree();
        m_traffic.peerWindow = m_snd_wnd;
        m_traffic.srtt = m_rx_srtt;
        m_traffic.rto = m_rx_rto;
        // The send buffer has let its packets go; the records of the same bytes follow here, so
        // the two stay in step.
        uint32_t left = acked;
        while (left > 0) {
            if (m_retrans_list.empty()) {
                NAT_LOG(logError, "%s %d retrans list is crushed empty!\n", __FILE__, __LINE__);
                return false;
            }
            PhonyTcpSegmentRecord& oldest = m_retrans_list.front();
            if (left < oldest.len) {
                oldest.len -= left;
                break;
            }
            left -= oldest.len;
            m_retrans_list.pop_front();
        }
        // During recovery, an ack that reaches m_recover ends it. A smaller one shows that the
        // next segment is missing too, so the new oldest one is marked without waiting for more
        // duplicates.
        if (m_dup_acks >= 3) {
            if (seqLessEqual(m_recover, m_snd_una)) {
                m_cwnd = std::max(m_snd_nxt - m_snd_una, m_ssthresh) + 8 * m_mss;
                m_dup_acks = 0;
            } else {
                if (!m_retrans_list.empty()) {
                    m_retrans_list.front().sack = true;
                }
                m_cwnd += std::max(m_mss * m_mss / m_cwnd, m_mss / 16);
            }
        } else {
            m_dup_acks = 0;
            // Below the threshold each ack adds a whole segment; above it growth slows to at least
            // a quarter of one. With an MSS of 1000 and a window of 20000, the larger of 50 and
            // 250 is added.
            if (m_cwnd < m_ssthresh) {
                m_cwnd += m_mss;
            } else {
                m_cwnd += std::max(m_mss * m_mss / m_cwnd, m_mss / 4);
            }
        }
    } else if (seg.ack == m_snd_una) {
        onDuplicateAck(seg);
    }
    updateRate(now);
    return true;
}

void CPhonyTcp::updateRate(uint32_t now)
{
    // 0 stands for no sample yet, so the first call just sets the starting point.
    if (m_sampleUna == 0) {
        m_sampleTime = now;
        m_sampleUna = m_snd_una;
        return;
    }
    int32_t elapsed = since(now, m_sampleTime);
    // Short intervals are gathered until 100 ms have passed, which also keeps the division below
    // away from 0.
    if (elapsed < 100) {
        return;
    }
    // Acknowledged bytes become bits per second: 125000 bytes in 1000 ms give 1000000.
    uint32_t rate = static_cast<uint32_t>(static_cast<double>(m_snd_una - m_sampleUna) * 8 * 1000 / elapsed);
    if (m_rate == 0 && m_lastSample == 0) {
        m_rate = m_lastSample = rate;
    } else {
        // Smooths twice, so a single burst hardly moves the reported rate: with both values at 800
        // and a new rate of 1600, m_lastSample becomes 900 and m_rate 812.
        m_lastSample = static_cast<uint32_t>((7ULL * m_lastSample + rate) / 8);
        m_rate = static_cast<uint32_t>((7ULL * m_rate + m_lastSample) / 8);
    }
    m_sampleUna = m_snd_una;
    m_sampleTime = now;
}

// Stores new data, moves m_rcv_nxt and decides on the ack. Setting len to 0 drops the data but
// still lets the ack go out, so the peer learns what is expected. False means that the data could
// not be stored.
bool CPhonyTcp::processReceiver(const PtcpSegment& seg, int* ackRequest, bool* newData, uint32_t now)
{
    // An unexpected sequence number is answered at once, so that the peer sees a gap or a needless
    // repeat early. In-order data may wait for the ack delay, and an empty segment at the expected
    // place needs no ack.
    if (seg.seq != m_rcv_nxt) {
        *ackRequest = 2;
    } else if (seg.len > 0) {
        *ackRequest = m_ack_delay != 0 ? 1 : 2;
    }
    bool sackWanted = true;
    uint32_t len = seg.len;
    if (seqLess(seg.seq, m_rcv_nxt)) {
        len = 0;
        sackWanted = false;
    }
    uint32_t free = recvFree();
    m_traffic.recvBufferFree = free;
    // The whole segment must fit, counted from the next expected byte, so a gap before it uses
    // room as well.
    if (len > 0 && static_cast<uint64_t>(seg.seq - m_rcv_nxt) + len > free) {
        NAT_LOG(
            logWarning, "%s %d exceed receiver capacity! discard this packet,seq:%u\n", __FILE__, __LINE__, seg.seq);
        len = 0;
    }
    // Held blocks and segments keep their boundaries; data that overlaps a
    // held block without matching it would break the buffer's books.
    auto at = m_rcv_list.begin();
    // Finds the first held block that starts at or after this segment: the place to insert it,
    // with its neighbours on both sides.
    while (at != m_rcv_list.end() && seqLess(at->seq, seg.seq)) {
        ++at;
    }
    bool duplicate = false;
    if (len > 0) {
        // With a block held at 3000 to 3999, a segment of 1000 bytes at 2500 would overlap it and
        // is dropped. One with the same start and length is a duplicate: not stored again, but
        // acknowledged.
        if (at != m_rcv_list.begin() && seqLess(seg.seq, std::prev(at)->seq + std::prev(at)->len)) {
            len = 0;
        } else if (at != m_rcv_list.end()) {
            duplicate = at->seq == seg.seq && at->len == len;
            if (!duplicate && seqLess(at->seq, seg.seq + len)) {
                len = 0;
            }
        }
    }
    // These bytes are not for the reader, but they take sequence numbers, so the expected position
    // moves past them and the peer gets its ack.
    if ((seg.flags & ptcpFlagControl) || m_shutdown != 0) {
        // Skipping bytes past held blocks would shift them against the buffer's keys.
        if (seg.seq == m_rcv_nxt && m_rcv_list.empty()) {
            m_rcv_nxt += len;
        }
    } else if (len > 0 && !duplicate) {
        CPacket data(len);
        if (!data.valid()) {
            NAT_LOG(logError, "%s %d process write offset falied!\n", __FILE__, __LINE__);
            return false;
        }
        std::memcpy(data.getBuffer(), seg.data, len);
        uint32_t written = 0;
        // The offset is taken before m_rcv_nxt moves. An offset of 0 makes the buffer queue the
        // data, along with any held packets that now follow.
        if (m_rbuf.writeOffset(data, seg.seq - m_rcv_nxt, &written) != bufferDone) {
            NAT_LOG(logError, "%s %d process write offset falied!\n", __FILE__, __LINE__);
            return false;
        }
        if (seg.seq == m_rcv_nxt) {
            m_rbuf.consumeWriteBuffer(len);
            m_rcv_nxt += len;
            m_rcv_wnd = m_rcv_wnd > len ? m_rcv_wnd - len : 0;
            *newData = true;
            // The buffer has already queued these packets; here the counts catch up. With
            // m_rcv_nxt 1000 and a block of 500 at 2000, a segment of 1000 bytes moves it to 2000
            // and then to 2500. The filled gap is acknowledged at once.
            while (!m_rcv_list.empty() && m_rcv_list.front().seq == m_rcv_nxt) {
                uint32_t more = m_rcv_list.front().len;
                *ackRequest = 2;
                m_rbuf.consumeWriteBuffer(more);
                m_rcv_nxt += more;
                m_rcv_wnd = m_rcv_wnd > more ? m_rcv_wnd - more : 0;
                m_rcv_list.pop_front();
            }
            m_traffic.recvBufferFree = recvFree();
        } else {
            // Kept in sequence order, which both the search above and the list of holes in packet
            // rely on.
            m_rcv_list.insert(at, ReceivedRange { seg.seq, len });
        }
    }
    if (*ackRequest == 2) {
        packet(m_snd_nxt, 0, 0, 0, now, sackWanted);
    }
    return true;
}

bool CPhonyTcp::nextClock(uint32_t now, int32_t* timeout) { return clock_check(now, timeout); }

// Returns false when the stream is finished, otherwise the time until the nearest deadline, which
// can be 0 or negative when one is already due. With the timer started at 1000 and a time-out of
// 250, a now of 1100 gives 150.
bool CPhonyTcp::clock_check(uint32_t now, int32_t* timeout)
{
    Infra::CGuard guard(m_lock);
    if (m_shutdown == 2) {
        return false;
    }
    // A gentle close waits until all buffered data is acknowledged and no delayed ack is pending;
    // a stream that is not established has nothing to wait for.
    if (m_shutdown == 1 && (m_state != TCP_ESTABLISHED || (sendBuffered() == 0 && m_ts_ack == 0))) {
        NAT_LOG(logWarning, "%s %d shundown:%d m_state:%d snd_buffered:%u m_ts_ack:%u\n", __FILE__, __LINE__,
            m_shutdown.load(), m_state.load(), sendBuffered(), m_ts_ack);
        return false;
    }
    if (m_state == TCP_CLOSED) {
        *timeout = 60000;
        return true;
    }
    int32_t t = defaultTimeout;
    if (m_ts_ack != 0) {
        t = std::min(t, static_cast<int32_t>(m_ts_ack + m_ack_delay - now));
    }
    if (m_rto_base != 0) {
        t = std::min(t, static_cast<int32_t>(m_rto_base + m_rx_rto - now));
    }
    if (m_snd_wnd == 0) {
        t = std::min(t, static_cast<int32_t>(m_last_send + m_rx_rto - now));
    }
    *timeout = t;
    return true;
}

// Does the work that is due at now: the retransmission time-out, the probe of a shut window, the
// delayed ack and the resending of marked segments. Failures release the lock before closedown.
void CPhonyTcp::notifyClock(uint32_t now)
{
    if (m_state == TCP_CLOSED) {
        NAT_LOG(logWarning, "%s %d ptcp enter Closed status!\n", __FILE__, __LINE__);
        return;
    }
    m_lock.lock();
    if (m_rto_base != 0 && static_cast<int32_t>(m_rto_base + m_rx_rto - now) <= 0) {
        if (m_retrans_list.empty()) {
            m_lock.unlock();
            NAT_LOG(logError, "%s %d retrans list is empty, process crushed!\n", __FILE__, __LINE__);
            closedown(ptcpErrorAborted);
            return;
        }
        // Just the oldest segment is sent again, since its loss is what holds the acknowledgements
        // back.
        if (!transmit(m_retrans_list.front(), now)) {
            NAT_LOG(logError, "%s %d retransmit segments failed!\n", __FILE__, __LINE__);
            m_lock.unlock();
            closedown(ptcpErrorAborted);
            return;
        }
        uint32_t limit = m_state == TCP_ESTABLISHED ? maxRto : connectRtoLimit;
        m_rx_rto = std::min(2 * m_rx_rto, limit);
        // Set by hand, because transmit leaves a running timer as it is and the old start would be
        // due again at once.
        m_rto_base = startedAt(now);
    }
    if (m_snd_wnd == 0 && static_cast<int32_t>(m_last_send + m_rx_rto - now) <= 0) {
        if (since(now, m_last_recv) >= static_cast<int32_t>(zeroWindowSilence)) {
            NAT_LOG(logWarning, "%s:%d, now=%u, last_recv=%u, snd_wnd=%d, last_send=%u, rx_rto=%u\n", __FILE__,
                __LINE__, now, m_last_recv, static_cast<int>(m_snd_wnd), m_last_send, m_rx_rto);
            m_lock.unlock();
            closedown(ptcpErrorAborted);
            return;
        }
        // A sequence number one below the next expected makes the peer answer at once, and that
        // answer tells its present window. An empty packet does not stamp m_last_send, so the next
        // line does, or the probe would repeat at each call.
        packet(m_snd_nxt - 1, 0, 0, 0, now, false);
        m_last_send = now;
        m_rx_rto = std::min(2 * m_rx_rto, maxRto);
    }
    if (m_ts_ack != 0 && static_cast<int32_t>(m_ts_ack + m_ack_delay - now) <= 0) {
        packet(m_snd_nxt, 0, 0, 0, now, false);
    }
    if (!retransAckSegment(now)) {
        NAT_LOG(logError, "%s %d retransmit sack node failed!\n", __FILE__, __LINE__);
        m_lock.unlock();
        closedown(ptcpErrorAborted);
        return;
    }
    m_lock.unlock();
}

bool CPhonyTcp::retransAckSegment(uint32_t now)
{
    // A segment is not resent within one round trip, or 200 ms if that is longer, because the
    // answer to the last resend may still be on its way.
    uint32_t limit = std::min<uint32_t>(m_rx_srtt, 200);
    for (PhonyTcpSegmentRecord& r : m_retrans_list) {
        if (!r.sack) {
            continue;
        }
        if (r.sackTime == 0 || since(now, r.sackTime) > static_cast<int32_t>(limit)) {
            if (!transmit(r, now)) {
                NAT_LOG(logError, "%s:%d, close down.\n", __FILE__, __LINE__);
                return false;
            }
            r.sackTime = startedAt(now);
        }
        // The mark goes even when the segment was sent too recently; if it is still missing, a
        // later report marks it again.
        r.sack = false;
    }
    return true;
}

// Checks that the lists and buffers describe the same bytes. Sent records must run without a gap
// from m_snd_una to m_snd_nxt and queued ones on from there, with lengths that add up to the
// buffered count and one packet each.
bool CPhonyTcp::checkInvariants()
{
    Infra::CGuard guard(m_lock);
    uint64_t held = 0;
    uint32_t at = m_snd_una;
    for (const PhonyTcpSegmentRecord& r : m_retrans_list) {
        if (r.seq != at) {
            return false;
        }
        at += r.len;
        held += r.len;
    }
    if (at != m_snd_nxt) {
        return false;
    }
    for (const PhonyTcpSegmentRecord& r : m_send_queue) {
        if (r.seq != at) {
            return false;
        }
        at += r.len;
        held += r.len;
    }
    if (held != sendBuffered() || m_sbuf.heldPackets() != m_retrans_list.size() + m_send_queue.size()) {
        return false;
    }
    uint32_t previousEnd = m_rcv_nxt;
    for (const ReceivedRange& r : m_rcv_list) {
        // Held blocks must be non-empty, in order and free of overlap, though two may touch. None
        // may start at m_rcv_nxt, as it would have been delivered already.
        if (r.len == 0 || !seqLess(previousEnd, r.seq + 1) || (r.seq == m_rcv_nxt)) {
            return false;
        }
        previousEnd = r.seq + r.len;
    }
    return m_rbuf.heldOutOfOrder() == m_rcv_list.size();
}

} // namespace Tou
} // namespace Orvik
