/*
 * Carries media and commands over UDP and TCP sockets behind one interface. The create functions
 * choose the transport, and the base class supplies fallbacks built on send. On receipt,
 * handle_receive passes the bytes through the source checks (UDP) or the stream separator (TCP)
 * and calls the data callback under m_mutex. TCP sending has a lock of its own, m_sendMutex, and
 * parks commands in m_cmd_buf while a frame is half sent, so that they do not land inside it. UDP
 * sending groups datagrams into larger kernel messages and goes back to single ones when the
 * kernel refuses. A transport deletes itself in handle_closed.
 */
#include "streamsvr/transport/Transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/Infra3/Time.h"
#include "net/NetFramework/SockAddr.h"
#include "net/NetFramework/SockStream.h"
#include "net/NetFramework/SslStream.h"
#include "streamsvr/protocol/StreamSeparator.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// A multicast group's address.
bool isGroup(const struct sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        // IN_MULTICAST tests the top four bits for 1110 in host order, while sin_addr is in
        // network order, hence ntohl.
        return IN_MULTICAST(ntohl(reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr.s_addr));
    }
    return address->sa_family == AF_INET6
        && IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr);
}

using Detail::errorText;

CTransportTcp::ClockProc& stallClock()
{
    // One clock for the whole process, shared by the TCP transports and built at its first use. It
    // starts empty.
    static CTransportTcp::ClockProc clock;
    return clock;
}

uint64_t stallNow()
{
    // Times the stall check in sendParts. With no clock set it uses the monotonic time, which a
    // change of the system's date does not move.
    const CTransportTcp::ClockProc& clock = stallClock();
    return clock.empty() ? Infra::CTime::monotonicMilliseconds() : clock();
}

} // namespace

// The channel is -1 until setParam (UDP) or the first separated packet (TCP) sets it.
CTransport::CTransport(bool ownSocket)
    : m_stream_separator(nullptr)
    , m_ownSocket(ownSocket)
    , m_ownSeparator(true)
    , m_channelId(-1)
    , m_receiving(false)
{
}

CTransport::~CTransport()
{
    // A separator handed over with owned false belongs to its caller and is left alone. With none
    // set, the delete meets a null pointer, which does nothing.
    if (m_ownSeparator) {
        delete m_stream_separator;
    }
}

CTransport* CTransport::create(int sockType, int handle, bool ownSocket)
{
    // Null comes back just for an unknown socket type. A failed TCP attach still gives a
    // transport, which remembers the failure and answers -1 from handle_receive.
    switch (sockType) {
    case sockTypeTcp: {
        Memory::TSharedPtr<NetFramework::CSock> sock(new NetFramework::CSockStream);
        bool attached = sock->Attach(handle) == 0;
        if (!attached) {
            STREAMSVR_LOG(nullptr, Error, "fd(%d) attach failed\n", handle);
        }
        return new CTransportTcp(sock, attached, ownSocket);
    }
    case sockTypeUdp:
        return new CTransportUdp(handle, ownSocket);
    default:
        STREAMSVR_LOG(nullptr, Error, " create failed, unsupport sockType[%d].\n", sockType);
        return nullptr;
    }
}

CTransport* CTransport::create(const Memory::TSharedPtr<NetFramework::CSock>& sock, bool ownSocket)
{
    if (!sock) {
        STREAMSVR_LOG(nullptr, Error, " create failed, sock is null.\n");
        return nullptr;
    }
    // A socket passed in ready-made counts as attached, so handle_receive will read from it.
    return new CTransportTcp(sock, true, ownSocket);
}

// The base answers -1 to options, parameters, separators and direct sends, so a derived transport
// overrides just those it supports.
int CTransport::setOption(int, const void*, int) { return -1; }

int CTransport::setParam(int) { return -1; }

int CTransport::setStreamSeparator(IStreamSeparator*, bool) { return -1; }

int CTransport::sendDirect(const char*, int) { return -1; }

int CTransport::sendParts(const struct iovec* parts, int count, int kind)
{
    // Returns the bytes accepted, up to the first short piece. Progress wins over an error: if 100
    // bytes went and the next piece fails, the result is 100, and a negative value means that
    // nothing went at all.
    int total = 0;
    for (int i = 0; i < count; ++i) {
        int length = static_cast<int>(parts[i].iov_len);
        // With three pieces the kinds are kindPiece, kindPiece, kindLastPiece. Marking an earlier
        // piece as the last would end the frame too soon, and a command could then go out in the
        // middle of it.
        int pieceKind = kind == kindLastPiece && i + 1 < count ? kindPiece : kind;
        int written = send(static_cast<const char*>(parts[i].iov_base), length, pieceKind);
        if (written < 0) {
            return total > 0 ? total : written;
        }
        total += written;
        if (written < length) {
            break;
        }
    }
    return total;
}

int CTransport::sendDatagrams(const struct iovec* datagrams, int count)
{
    // Returns the index of the first datagram that failed, which is also the number dealt with
    // before it. A result of 0 from send does not stop the loop: that datagram is lost and the
    // next one is tried.
    for (int i = 0; i < count; ++i) {
        if (send(static_cast<const char*>(datagrams[i].iov_base), static_cast<int>(datagrams[i].iov_len),
                kindLastPiece)
            < 0) {
            return i;
        }
    }
    return count;
}

int CTransport::sendDatagramsHeld(const struct iovec* datagrams, int count, HeldOutcome& outcome)
{
    // Unlike sendDatagrams, this stops at a datagram that would block and steps over one that
    // fails. With five datagrams, where the second fails and the fourth would block, it returns 3
    // with failed raised by 1, and the caller offers the fourth again.
    for (int i = 0; i < count; ++i) {
        int length = static_cast<int>(datagrams[i].iov_len);
        int result = send(static_cast<const char*>(datagrams[i].iov_base), length, kindLastPiece);
        if (result == 0) {
            return i;
        }
        if (result < 0) {
            ++outcome.failed;
            outcome.error = errno;
            outcome.length = length;
        }
    }
    return count;
}

// The base knows no socket to poll, so it sleeps the full time.
void CTransport::waitWritable(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void CTransport::setDataProc(const DataProc& proc)
{
    // Deliveries run under the same mutex, so another thread's change of callback waits for the
    // one under way.
    Infra::CGuard guard(m_mutex);
    m_data_proc = proc;
}

// ---- UDP ----

CTransportUdp::CTransportUdp(int handle, bool ownSocket)
    : CTransport(ownSocket)
    , m_ssrcFilter(0)
{
    m_sock.Attach(handle);
}

CTransportUdp::~CTransportUdp()
{
    // A handle the transport does not own is let go first, so that destroying m_sock leaves it to
    // its owner.
    if (!m_ownSocket) {
        m_sock.Detach();
    }
}

void CTransportUdp::close()
{
    {
        // Emptied under the lock, so a delivery under way ends first and a later read finds nobody
        // to call. The scope ends before Close because handle_closed takes this mutex too and then
        // deletes the object that contains it.
        Infra::CGuard guard(m_mutex);
        m_data_proc = DataProc();
    }
    Close();
}

void CTransportUdp::startRecv()
{
    // Read when a datagram comes (RTCP reports, a talk stream), not on
    // every tick: most of these sockets hear a report every few seconds.
    if (m_sock.GetHandle() >= 0) {
        SetReadySock(&m_sock);
    }
    {
        Infra::CGuard guard(m_mutex);
        // Set before StartReceive, because handle_receive discards a datagram it reads while this
        // is false.
        m_receiving = true;
    }
    StartReceive(0, 1.0f);
}

void CTransportUdp::stopRecv()
{
    // A read already in its loop when the stop comes delivers nothing
    // after it: the stop waits for a delivery under way.
    {
        Infra::CGuard guard(m_mutex);
        m_receiving = false;
    }
    StopReceive();
}

int CTransportUdp::setParam(int value)
{
    // A datagram brings no channel number with it, so the callback gets this one beside the frame.
    m_channelId = value;
    return 0;
}

int CTransportUdp::setOption(int id, const void* value, int)
{
    if (value == nullptr) {
        STREAMSVR_LOG(this, Error, "setOption failed, invalid parameter.\n");
        return -1;
    }
    int handle = m_sock.GetHandle();
    // The id alone decides how value is read, and the length argument is ignored. The caller must
    // therefore point at the exact type: unsigned int for the buffers, CSockAddr for the two
    // addresses, uint32_t for the multicast interface and the SSRC, int for the TTL.
    switch (id) {
    case optSendBuffer:
    case optRecvBuffer: {
        // The kernel reports twice the size asked for: logged, never compared.
        bool sending = id == optSendBuffer;
        int name = sending ? SO_SNDBUF : SO_RCVBUF;
        unsigned int wanted = *static_cast<const unsigned int*>(value);
        unsigned int old = 0;
        socklen_t size = sizeof(old);
        int ret = getsockopt(handle, SOL_SOCKET, name, &old, &size);
        if (sending) {
            STREAMSVR_LOG(this, Debug,
                "CTransportUdp::setOption transportOptSndBuffer, oldbuf:%u, ret:%d, sendbuf:%u \n", old, ret, wanted);
        } else {
            STREAMSVR_LOG(this, Debug,
                "CTransportUdp::setOption transportOptRecvBuffer, oldbuf:%u, ret:%d, recvbuf:%u \n", old, ret, wanted);
        }
        // This result is the one returned; the getsockopt results go to the log. Linux cuts a size
        // above its limit without an error, so success does not mean that the full size was
        // granted.
        int result = setsockopt(handle, SOL_SOCKET, name, &wanted, sizeof(wanted));
        unsigned int current = 0;
        size = sizeof(current);
        ret = getsockopt(handle, SOL_SOCKET, name, &current, &size);
        if (sending) {
            STREAMSVR_LOG(
                this, Debug, "CTransportUdp::setOption transportOptSndBuffer, curbuf:%u, ret:%d \n", current, ret);
        } else {
            STREAMSVR_LOG(
                this, Debug, "CTransportUdp::setOption transportOptRecvBuffer, curbuf:%u, ret:%d \n", current, ret);
        }
        return result;
    }
    case optRemoteAddr: {
        const auto* remote = static_cast<const NetFramework::CSockAddr*>(value);
        // Held over SetRemote and the copy, so that sendMessages picks up an address, a length and
        // a group flag that belong together.
        Infra::CGuard guard(m_remoteLock);
        // Cleared first: if SetRemote fails or the address is not valid, the length stays 0 and
        // sendMessages goes through the socket's own Send instead of using a stale address.
        m_remoteLength = 0;
        m_remoteIsGroup = false;
        int result = m_sock.SetRemote(remote);
        memset(&m_remote, 0, sizeof(m_remote));
        if (result == 0 && remote->IsValid()
            && remote->GetAddr(reinterpret_cast<struct sockaddr*>(&m_remote)) != nullptr) {
            m_remoteLength = static_cast<socklen_t>(remote->GetAddrLen());
            m_remoteIsGroup = isGroup(reinterpret_cast<const struct sockaddr*>(&m_remote));
        }
        return result;
    }
    case optMulticastIf:
        return m_sock.SetMulticastIF(*static_cast<const uint32_t*>(value));
    case optMulticastTtl:
        // A TTL is one byte, so 300 would become 44.
        return m_sock.SetMulticastTTL(*static_cast<const int*>(value) & 0xff);
    case optSsrcFilter:
        // A filter of 0 lets datagrams of any SSRC through.
        m_ssrcFilter = *static_cast<const uint32_t*>(value);
        return 0;
    case optSourceFilter: {
        struct sockaddr_storage storage;
        memset(&storage, 0, sizeof(storage));
        const auto* source = static_cast<const NetFramework::CSockAddr*>(value);
        // Filled in apart from m_source, so that a bad address leaves the earlier filter as it
        // was.
        Source wanted;
        // Not IsValid: a port of 0 is what leaves the port open.
        if (source->GetAddr(reinterpret_cast<struct sockaddr*>(&storage)) == nullptr
            || !sourceOf(reinterpret_cast<struct sockaddr*>(&storage), wanted)) {
            STREAMSVR_LOG(this, Error, "setOption failed, invalid source address.\n");
            return -1;
        }
        // acceptSource reads m_source, and may fill in its port, under this mutex.
        Infra::CGuard guard(m_mutex);
        m_source = wanted;
        return 0;
    }
    default:
        STREAMSVR_LOG(this, Error, "setOption failed, unimplement, optName=%d.\n", id);
        return -1;
    }
}

// The kind is ignored, since a datagram has no pieces for a command to fall between. Results of 0
// or more are passed on as they come, and sendDatagramsHeld in the base takes 0 as would block.
int CTransportUdp::send(const char* data, int length, int)
{
    if (data == nullptr) {
        STREAMSVR_LOG(this, Error, "data == NULL, invalid parameter.\n");
        return -1;
    }
    int result = m_sock.Send(data, length);
    if (result < 0) {
        STREAMSVR_LOG(this, Error, "send failed, reason %s\n", errorText(errno).c_str());
    }
    return result;
}

namespace {

// The most segments of one segmented message the kernel takes, and the most
// payload bytes of one UDP datagram over IPv4 with room to spare.
enum { maxSegments = 64, maxSegmentedBytes = 65000 };

// The datagrams from first that go as one message: a run of equal lengths
// and at most one shorter one ending it, within the kernel's bounds. Empty
// datagrams end a run; the caller refuses them.
int runFrom(const struct iovec* datagrams, int first, int count)
{
    // The first length sets the unit. Lengths 1400, 1400, 600, 1400 give a run of 3, as the
    // shorter one ends it; 1400, 1400, 1500 give 2, as a longer one cannot join. With 1400-byte
    // datagrams the byte limit comes before the segment limit: 46 make 64400 bytes, and a 47th
    // would make 65800.
    size_t unit = datagrams[first].iov_len;
    size_t bytes = unit;
    int end = first + 1;
    while (end < count && end - first < maxSegments && datagrams[end].iov_base != nullptr
        && datagrams[end].iov_len != 0 && datagrams[end].iov_len <= unit
        && bytes + datagrams[end].iov_len <= maxSegmentedBytes) {
        bytes += datagrams[end].iov_len;
        // The shorter datagram still joins the run but has to be its last, because the kernel cuts
        // at a fixed length and just the final cut may be short.
        if (datagrams[end++].iov_len < unit) {
            break;
        }
    }
    return end - first;
}

// Whether a failed segmented message was refused for its segmenting (no
// such option, a device that cannot checksum it, a segment over the route's
// MTU, which one by one would go as fragments), so that the same datagrams
// may go one by one.
bool segmentingRefused(int error)
{
    // Other errors, such as a full buffer or a refused port, say nothing against segmenting and
    // are left to the caller's normal handling.
    return error == EIO || error == EINVAL || error == EMSGSIZE || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

} // namespace

int CTransportUdp::sendDatagrams(const struct iovec* datagrams, int count)
{
    return sendMessages(datagrams, count, nullptr);
}

int CTransportUdp::sendDatagramsHeld(const struct iovec* datagrams, int count, HeldOutcome& outcome)
{
    return sendMessages(datagrams, count, &outcome);
}

// One loop serves both callers, and held selects the policy. Without it, a blocked message is
// dropped and an error ends the call. With it, a blocked message ends the call, and an error is
// counted and stepped over. The result is the number of datagrams from the start that are settled,
// whether sent, dropped or counted as failed, so the caller can go on from that index.
int CTransportUdp::sendMessages(const struct iovec* datagrams, int count, HeldOutcome* held)
{
    enum { batch = 64 };
    struct sockaddr_storage remote;
    socklen_t remoteLength = 0;
    bool group = false;
    {
        Infra::CGuard guard(m_remoteLock);
        // Copied so that the lock is not held during the system calls. The message headers point
        // at this copy, which setOption cannot change halfway through a batch.
        remote = m_remote;
        remoteLength = m_remoteLength;
        group = m_remoteIsGroup;
    }
    // A unicast remote is connected: the kernel reports the refusal (ICMP)
    // of a datagram to the next send on the socket, and within a batch it
    // would be lost after the first message. So one message a call there.
    const int perCall = group ? static_cast<int>(batch) : 1;
    if (datagrams == nullptr || remoteLength == 0) {
        return held != nullptr ? CTransport::sendDatagramsHeld(datagrams, count, *held)
                               : CTransport::sendDatagrams(datagrams, count);
    }
    struct mmsghdr messages[batch];
    // The datagrams each message carries.
    int carried[batch];
    // CMSG_FIRSTHDR gives a cmsghdr pointer into space, and a bare char array need not be aligned
    // for one. The union's second member provides the alignment.
    union Segment {
        char space[CMSG_SPACE(sizeof(uint16_t))];
        struct cmsghdr align;
    } segments[batch];
    int done = 0;
    while (done < count) {
        // Read again on each round, because a refusal further down clears it and the next round
        // must then build messages of one datagram.
        bool segmenting = m_segmenting.load(std::memory_order_relaxed);
        int n = 0;
        int at = done;
        while (n < perCall && at < count) {
            if (datagrams[at].iov_base == nullptr || datagrams[at].iov_len == 0) {
                // Refused as send refuses it, after those before it.
                break;
            }
            int run = segmenting ? runFrom(datagrams, at, count) : 1;
            memset(&messages[n], 0, sizeof(messages[n]));
            messages[n].msg_hdr.msg_name = &remote;
            messages[n].msg_hdr.msg_namelen = remoteLength;
            // The caller's entries serve directly as the message's gather list, so no payload is
            // copied here. The cast is needed because msg_iov is not const, though sending just
            // reads it.
            messages[n].msg_hdr.msg_iov = const_cast<struct iovec*>(&datagrams[at]);
            messages[n].msg_hdr.msg_iovlen = static_cast<size_t>(run);
            if (run > 1) {
                // The kernel cuts the message into datagrams of the run's
                // length (the last may be shorter): the same datagrams on the
                // wire, through the stack once.
                messages[n].msg_hdr.msg_control = segments[n].space;
                messages[n].msg_hdr.msg_controllen = sizeof(segments[n].space);
                struct cmsghdr* header = CMSG_FIRSTHDR(&messages[n].msg_hdr);
                header->cmsg_level = SOL_UDP;
                header->cmsg_type = UDP_SEGMENT;
                header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                // The cast loses nothing: a run of two or more totals at most 65000 bytes, so its
                // unit fits in 16 bits.
                uint16_t unit = static_cast<uint16_t>(datagrams[at].iov_len);
                memcpy(CMSG_DATA(header), &unit, sizeof(unit));
            }
            carried[n++] = run;
            at += run;
        }
        // The datagram at done is empty or has no data, so no message could be built. The base
        // takes over from here, one send at a time, and counts from its own start: with done at 3,
        // a base result of 1 means 4.
        if (n == 0) {
            return done + (held != nullptr ? CTransport::sendDatagramsHeld(datagrams + done, count - done, *held)
                                           : CTransport::sendDatagrams(datagrams + done, count - done));
        }
        // sendmmsg reports an error only if the first message fails. If a later one fails, it
        // returns the number sent before it, and the next round starts with the failed one and
        // meets its error then.
        int sent = ::sendmmsg(m_sock.GetHandle(), messages, static_cast<unsigned int>(n), MSG_NOSIGNAL);
        for (int i = 0; i < sent; ++i) {
            // Messages are turned back into datagrams: two messages sent with runs of 46 and 10
            // move done by 56.
            done += carried[i];
        }
        if (sent > 0) {
            continue;
        }
        int error = errno;
        // A failure concerns the first message, hence carried[0]. Asking for more than one
        // datagram in it keeps the retry finite: the next round builds runs of 1, which cannot
        // come in here again.
        if (sent < 0 && carried[0] > 1 && segmentingRefused(error)) {
            // Nothing of the message went out: the same datagrams again,
            // each alone.
            m_segmenting.store(false, std::memory_order_relaxed);
            STREAMSVR_LOG(this, Warn, "segmented send refused (%s), datagrams go one by one\n",
                errorText(error).c_str());
            continue;
        }
        bool blocked = sent == 0 || NetFramework::Detail::isTransient(error);
        if (blocked && held != nullptr) {
            // Kept: the datagrams from here go at the sender's next call.
            return done;
        }
        if (blocked) {
            // Dropped, as a single send that would block drops it (a
            // segmented message: all its datagrams).
            done += carried[0];
            continue;
        }
        STREAMSVR_LOG(this, Error, "send failed, reason %s\n", errorText(error).c_str());
        if (held == nullptr) {
            return done;
        }
        // The whole message is written off: a failed run of 10 adds 10 to failed and moves done by
        // 10. The error and length kept are those of the latest failure, the length being that of
        // its first datagram.
        held->failed += carried[0];
        held->error = error;
        held->length = static_cast<int>(datagrams[done].iov_len);
        done += carried[0];
    }
    return count;
}

int32_t CTransportUdp::handle_receive()
{
    // Reads until the socket has no more, so one wake-up empties it. The result is 0 when it ran
    // dry or receiving was stopped, and -1 when the read or the frame's allocation failed.
    int32_t result = 0;
    for (;;) {
        CMediaFrame frame(datagramSize, CMediaFrame::memoryPacket);
        if (!frame.valid()) {
            STREAMSVR_LOG(this, Error, "frame invalid! this=%p\n", static_cast<void*>(this));
            result = -1;
            break;
        }
        // The length is 0 until the datagram has passed the size and SSRC checks, and is then set
        // to n. recvfrom writes up to datagramSize bytes in between, so the buffer must keep its
        // full room here.
        frame.resize(0);
        // MSG_TRUNC answers the datagram's real length, so a larger one is
        // told apart from a failure and dropped.
        struct sockaddr_storage from;
        socklen_t fromLength = sizeof(from);
        memset(&from, 0, sizeof(from));
        ssize_t n = ::recvfrom(m_sock.GetHandle(), frame.getBuffer(), datagramSize, MSG_TRUNC,
            reinterpret_cast<struct sockaddr*>(&from), &fromLength);
        if (n < 0) {
            int error = errno;
            // None of these is a failure: the pass just ends, and what still waits is read at the
            // next call.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                result = 0;
                break;
            }
            STREAMSVR_LOG(
                this, Error, "Recv failed! this=%p, reason %s\n", static_cast<void*>(this), errorText(error).c_str());
            // A refused send of ours (the peer's port closed) or a short
            // kernel leaves the socket readable no longer; any other
            // failure would be reported again at once.
            if (error != ECONNREFUSED && error != ENOBUFS && error != ENOMEM) {
                StopWatching();
            }
            result = -1;
            break;
        }
        if (n == 0) {
            // An empty datagram: nothing to deliver, the next one may wait.
            continue;
        }
        if (n > datagramSize) {
            STREAMSVR_LOG(this, Warn, "datagram of %zd bytes above %d dropped, this=%p\n", n,
                static_cast<int>(datagramSize), static_cast<void*>(this));
            continue;
        }
        uint32_t filter = m_ssrcFilter;
        // In an RTP header the SSRC is bytes 8 to 11, highest byte first: 0x12, 0x34, 0x56, 0x78
        // give 0x12345678. A datagram of 11 bytes or fewer does not reach that far and passes
        // unfiltered.
        if (filter != 0 && n > 11) {
            const uint8_t* p = frame.getBuffer();
            uint32_t ssrc = static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16
                | static_cast<uint32_t>(p[10]) << 8 | p[11];
            if (ssrc != filter) {
                continue;
            }
        }
        frame.resize(static_cast<size_t>(n));
        Infra::CGuard guard(m_mutex);
        // Tested under the lock, as stopRecv may have come since the read. The datagram in hand is
        // then discarded and the loop ends.
        if (!m_receiving) {
            break;
        }
        if (!acceptSource(reinterpret_cast<struct sockaddr*>(&from))) {
            continue;
        }
        if (!m_data_proc.empty()) {
            m_data_proc(m_channelId, frame);
        }
    }
    // A failure reaches the callback as channel -1 with an empty frame. The lock and the flag are
    // taken anew, so a stop or close that came first keeps the callback from being called.
    if (result < 0) {
        Infra::CGuard guard(m_mutex);
        if (m_receiving && !m_data_proc.empty()) {
            CMediaFrame empty;
            m_data_proc(-1, empty);
        }
    }
    return result;
}

bool CTransportUdp::sourceOf(const struct sockaddr* addr, Source& source)
{
    // Starting from a fresh Source leaves the 12 bytes that an IPv4 address does not fill the same
    // on both sides, so acceptSource can compare the whole field with memcmp.
    source = Source();
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
        source.family = AF_INET;
        memcpy(source.address, &in->sin_addr, 4);
        source.port = ntohs(in->sin_port);
        return true;
    }
    if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        source.port = ntohs(in6->sin6_port);
        // An IPv4 sender reaching a dual-stack socket.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            source.family = AF_INET;
            // The last four of the 16 bytes hold the IPv4 address. Stored as in the AF_INET
            // branch, it matches a filter given as plain IPv4, whichever kind of socket the
            // datagram came through.
            memcpy(source.address, &in6->sin6_addr.s6_addr[12], 4);
        } else {
            source.family = AF_INET6;
            memcpy(source.address, &in6->sin6_addr, 16);
        }
        return true;
    }
    return false;
}

bool CTransportUdp::acceptSource(const struct sockaddr* from)
{
    // No source filter has been set. The caller holds m_mutex, which guards m_source here and in
    // setOption.
    if (m_source.family == 0) {
        return true;
    }
    Source sender;
    // A port of 0 in the filter matches any sender port, while the family and address must agree
    // in any case.
    bool same = sourceOf(from, sender) && sender.family == m_source.family
        && memcmp(sender.address, m_source.address, sizeof(sender.address)) == 0
        && (m_source.port == 0 || sender.port == m_source.port);
    if (!same) {
        // Logged now and then: a flood must not flood the log as well.
        if (m_foreignDatagrams++ % 1000 == 0) {
            // Reached for the 1st, 1001st and 2001st foreign datagram. The counter has already
            // been raised, so the log shows those same numbers.
            char text[INET6_ADDRSTRLEN] = "?";
            // A sender that sourceOf could not read has family 0, which inet_ntop would refuse, so
            // AF_INET stands in.
            inet_ntop(sender.family == 0 ? AF_INET : sender.family, sender.address, text, sizeof(text));
            STREAMSVR_LOG(this, Warn, "datagram from %s:%u dropped, not the media source, %u so far\n", text,
                static_cast<unsigned>(sender.port), m_foreignDatagrams);
        }
        return false;
    }
    // The first datagram from the right address fixes the port. From then on, the same address
    // with another port is refused, until setOption sets a source again.
    if (m_source.port == 0) {
        m_source.port = sender.port;
        STREAMSVR_LOG(
            this, Info, "media source port %u taken from its first datagram\n", static_cast<unsigned>(sender.port));
    }
    return true;
}

int CTransportUdp::handle_closed(NetFramework::CNetHandler*)
{
    {
        // Taken and released at once, to wait for a delivery that is still running. It must be
        // free again before the delete, being part of the object.
        Infra::CGuard guard(m_mutex);
    }
    // The object must come from new, as create makes it, and must not be used once closing has
    // been reported.
    delete this;
    return 0;
}

// ---- TCP ----

CTransportTcp::CTransportTcp(const Memory::TSharedPtr<NetFramework::CSock>& sock, bool attached, bool ownSocket)
    : CTransport(ownSocket)
    , m_socket(sock)
    , m_stream_type(sock->GetType())
    , m_exception(false)
    , m_frameInProgress(false)
    , m_lowSpeedInterval(-1)
    , m_send_exception(false)
    , m_stallStart(0)
    , m_copyOptimizing(false)
    , m_attached(attached)
    , m_watchingOutput(false)
{
    // Reserved ahead, so that parking commands within this size needs no allocation while
    // m_sendMutex is held.
    m_cmd_buf.reserve(commandBufferSize);
}

CTransportTcp::~CTransportTcp()
{
    if (m_ownSocket) {
        STREAMSVR_LOG(this, Debug, "release sock fd %d \n", m_socket->GetHandle());
    } else {
        m_socket->Detach();
    }
}

void CTransportTcp::close() { Close(); }

// Replaces the clock for the TCP transports together, not for one object. An empty clock brings
// the monotonic time back.
void CTransportTcp::setClock(const ClockProc& clock) { stallClock() = clock; }

int CTransportTcp::setOption(int id, const void* value, int)
{
    if (value == nullptr) {
        STREAMSVR_LOG(this, Error, "optValue == NULL, invalid parameter.\n");
        return -1;
    }
    bool plain = m_stream_type == NetFramework::CSock::sockTypeStream;
    // Holds good for a plain stream alone, so the cases below use it just behind the plain test.
    // On a TLS socket a buffer size is not applied, and the answer is still 0.
    auto* stream = static_cast<NetFramework::CSockStream*>(m_socket.get());
    switch (id) {
    case optSendBuffer: {
        // Read back doubled by the kernel: logged, never compared again.
        unsigned int wanted = *static_cast<const unsigned int*>(value);
        int old = plain ? stream->GetSockSendBuf() : 0;
        if (plain && old != static_cast<int>(wanted)) {
            STREAMSVR_LOG(
                this, Debug, "CTransportTcp::setOption transportOptSndBuffer, oldbuf:%d, sendbuf:%u \n", old, wanted);
            stream->SetSockSendBuf(static_cast<int>(wanted));
            STREAMSVR_LOG(
                this, Debug, "CTransportTcp::setOption transportOptSndBuffer, curbuf:%d \n", stream->GetSockSendBuf());
        }
        return 0;
    }
    case optRecvBuffer: {
        unsigned int wanted = *static_cast<const unsigned int*>(value);
        if (plain) {
            STREAMSVR_LOG(this, Debug, "CTransportTcp::setOption transportOptRecvBuffer, oldbuf:%d, recvbuf:%u \n",
                stream->GetSockRecvBuf(), wanted);
            stream->SetSockRecvBuf(static_cast<int>(wanted));
            STREAMSVR_LOG(
                this, Debug, "CTransportTcp::setOption transportOptRecvBuffer, curbuf:%d \n", stream->GetSockRecvBuf());
        }
        return 0;
    }
    case optLowSpeedRecv:
        // The value -1 turns the slowing off. Set it before startRecv, which decides by it whether
        // the socket is read as soon as data comes.
        m_lowSpeedInterval = *static_cast<const int*>(value);
        STREAMSVR_LOG(this, Info, "CTransportTcp::setOption transportOptLowSpeedRecv:%d \n", m_lowSpeedInterval.load());
        return 0;
    case optCopyOptimizing: {
        Infra::CGuard guard(m_mutex);
        // setStreamSeparator reads this when a separator is put in, so the option has to be set
        // first; a separator already in place is not switched.
        m_copyOptimizing = *static_cast<const int*>(value) == 1;
        STREAMSVR_LOG(this, Info, m_copyOptimizing ? "copy optimizing adapted \n" : "copy optimizing adapted false\n");
        return 0;
    }
    default:
        return -1;
    }
}

int CTransportTcp::setStreamSeparator(IStreamSeparator* separator, bool owned)
{
    STREAMSVR_LOG(this, Debug, "setStreamSeparator begin. \n");
    if (separator == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportTcp::setStreamSeparator >>> invalid parameter. \n");
        return -1;
    }
    // Keeps another thread's change of separator out of a receive loop that is using the old one.
    Infra::CGuard guard(m_mutex);
    if (m_exception) {
        STREAMSVR_LOG(this, Error, "setStreamSeparator error,m_exception occur \n");
        return -1;
    }
    if (m_stream_separator != nullptr) {
        // The new separator takes over the status before the old one may be deleted, so that
        // parsing goes on from the same state.
        separator->setStatus(m_stream_separator->getStatus());
        // m_ownSeparator still speaks of the old separator here, which is why the new value is
        // stored only at the end.
        if (m_ownSeparator) {
            delete m_stream_separator;
        }
    }
    m_stream_separator = separator;
    if (m_copyOptimizing) {
        separator->setUserBufferMode(1);
    }
    m_ownSeparator = owned;
    return 0;
}

void CTransportTcp::startRecv()
{
    Infra::CGuard guard(m_mutex);
    // A second start without a stop in between does nothing, and so registers nothing twice.
    if (m_receiving) {
        return;
    }
    STREAMSVR_LOG(this, Info, "startRecv \n");
    // Read when the peer sends: RTSP commands, interleaved RTCP or talk
    // data. A slowed receive sleeps before each read, which the tick's own
    // thread does, not the reactor's.
    if (m_attached && m_lowSpeedInterval == -1) {
        SetReadySock(m_socket.get());
    }
    StartReceive(0, 1.0f);
    m_receiving = true;
}

void CTransportTcp::stopRecv()
{
    Infra::CGuard guard(m_mutex);
    if (!m_receiving) {
        return;
    }
    STREAMSVR_LOG(this, Info, "stopRecv begin \n");
    // A stop ends sending as well: sendParts answers -1 from here on, and a later startRecv does
    // not clear the flag.
    m_send_exception = true;
    // handle_receive tests the callback before it delivers a record, so emptying it also silences
    // the rest of a batch when the stop comes from within the callback.
    m_data_proc = DataProc();
    STREAMSVR_LOG(this, Info, "stopRecv \n");
    StopReceive();
    m_receiving = false;
}

int32_t CTransportTcp::handle_receive()
{
    if (!m_attached) {
        STREAMSVR_LOG(this, Error, "attach socket failed, check blockmod\n");
        return -1;
    }
    int interval = m_lowSpeedInterval;
    if (interval != -1) {
        // Slept before the lock is taken, so that a stop or a new separator does not have to wait
        // out the interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
    Infra::CGuard guard(m_mutex);
    if (m_exception) {
        StopWatching();
        return -1;
    }
    if (m_stream_separator == nullptr || m_data_proc.empty()) {
        STREAMSVR_LOG(this, Error, "m_stream_separator is %p , m_data_proc is [%s]!!!\n",
            static_cast<void*>(m_stream_separator), m_data_proc.empty() ? "invalid" : "valid");
        // Only a stop empties the callback: nobody reads any more.
        StopWatching();
        return -1;
    }
    int result = 0;
    int records = 0;
    for (;;) {
        int length = 0;
        // The separator lends its own buffer, Recv fills it, separate parses the n new bytes, and
        // getPackets hands out the records completed by them. A missing or empty buffer counts as
        // a failure, since without room no read could make progress.
        uint8_t* buf = m_stream_separator->GetBuffer(length);
        if (buf == nullptr || length <= 0) {
            STREAMSVR_LOG(
                this, Error, "m_stream_separator->GetBuffer buf_len = %d, buf = %p\n", length, static_cast<void*>(buf));
            result = -1;
            break;
        }
        int n;
        if (m_stream_type == NetFramework::CSock::sockTypeStream) {
            n = static_cast<NetFramework::CSockStream*>(m_socket.get())->Recv(reinterpret_cast<char*>(buf), length);
        } else if (m_stream_type == NetFramework::CSock::sockTypeSsl) {
            n = static_cast<NetFramework::CSslStream*>(m_socket.get())
                    ->Recv(reinterpret_cast<char*>(buf), length, tlsTimeoutMs);
        } else {
            STREAMSVR_LOG(this, Error, "handle_stream_input unsupport m_stream_type: %d. \n", m_stream_type);
            result = -1;
            break;
        }
        if (n < 0) {
            STREAMSVR_LOG(this, Warn, "remote close the session. reason %s\n", errorText(errno).c_str());
            result = n;
            break;
        }
        // Taken as nothing left to read for now, and not as the peer's close, as it would be with
        // a bare recv. A close or a failure has to come as a negative n.
        if (n == 0) {
            result = 0;
            break;
        }
        int count = m_stream_separator->separate(n);
        if (count < 0) {
            STREAMSVR_LOG(this, Error, "state_code:%d m_stream_separator->separate failed, this=%p\n", count,
                static_cast<void*>(this));
            result = -1;
            break;
        }
        SeparatedPacket* packets = m_stream_separator->getPackets(records);
        for (int i = 0; i < records; ++i) {
            m_channelId = packets[i].channel;
            // The callback may stop receiving, which empties the callback.
            if (m_data_proc.empty()) {
                STREAMSVR_LOG(this, Error, "m_data_proc is empty!\n");
                continue;
            }
            // Runs with m_mutex held. The callback may call stopRecv, which locks the same mutex,
            // so it must be one that its holder can take again.
            m_data_proc(packets[i].channel, packets[i].frame);
        }
    }
    // A failure on the sending side is passed on here too, at the next receive. The read itself
    // may have gone well, in which case the callback gets 0 as its first argument, so the empty
    // frame is the sign of failure and not the number.
    if (result >= 0 && !m_send_exception) {
        return records;
    }
    STREAMSVR_LOG(this, Error, "net exception occur, recv ret:%d, m_send_exception:%d \n", result,
        static_cast<int>(m_send_exception));
    if (!m_data_proc.empty()) {
        CMediaFrame empty;
        m_data_proc(result, empty);
    }
    // From now on handle_receive returns -1 before it reads and setStreamSeparator refuses, so the
    // callback hears of the failure once.
    m_exception = true;
    // A closed or failed connection stays readable.
    StopWatching();
    return -1;
}

int CTransportTcp::handle_closed(NetFramework::CNetHandler*)
{
    {
        // A receive in progress ends first.
        Infra::CGuard guard(m_mutex);
    }
    delete this;
    return 0;
}

int CTransportTcp::write(const char* data, int length)
{
    // Send takes a timeout for TLS and none for a plain stream. Any other socket type is answered
    // with -1.
    if (m_stream_type == NetFramework::CSock::sockTypeStream) {
        return static_cast<NetFramework::CSockStream*>(m_socket.get())->Send(data, length);
    }
    if (m_stream_type == NetFramework::CSock::sockTypeSsl) {
        return static_cast<NetFramework::CSslStream*>(m_socket.get())->Send(data, length, tlsTimeoutMs);
    }
    return -1;
}

int CTransportTcp::writeParts(const struct iovec* parts, int count)
{
    if (count == 1) {
        return write(static_cast<const char*>(parts[0].iov_base), static_cast<int>(parts[0].iov_len));
    }
    // A plain stream takes the pieces in one call. TLS gets them one after another, with the same
    // kind of result: pieces of 4 and 1400 bytes, of which the second goes out just to byte 600,
    // give 604.
    if (m_stream_type == NetFramework::CSock::sockTypeStream) {
        return static_cast<NetFramework::CSockStream*>(m_socket.get())->WriteV(parts, count);
    }
    int total = 0;
    for (int i = 0; i < count; ++i) {
        int length = static_cast<int>(parts[i].iov_len);
        int written = write(static_cast<const char*>(parts[i].iov_base), length);
        if (written < 0) {
            return total > 0 ? total : written;
        }
        total += written;
        if (written < length) {
            break;
        }
    }
    return total;
}

bool CTransportTcp::keepCommand(const char* data, int length)
{
    // All or nothing: a command that does not fit leaves the buffer as it was, since a part of one
    // would garble the stream for the peer.
    if (m_cmd_buf.size() + static_cast<size_t>(length) > commandBufferLimit) {
        STREAMSVR_LOG(this, Error, "send data error, dataLen=%d, m_cmd_buf_len=%d \n", length,
            static_cast<int>(m_cmd_buf.size()));
        return false;
    }
    m_cmd_buf.insert(m_cmd_buf.end(), data, data + length);
    return true;
}

int CTransportTcp::writeCommands()
{
    int w = write(m_cmd_buf.data(), static_cast<int>(m_cmd_buf.size()));
    // Makes one attempt and removes from the front what went out: if 10 of 30 bytes are taken, the
    // other 20 stay in order. A result of 0 or less changes nothing.
    if (w > 0) {
        m_cmd_buf.erase(m_cmd_buf.begin(), m_cmd_buf.begin() + w);
    }
    return w;
}

void CTransportTcp::watchWaitingCommands()
{
    // The write event is wanted just while commands could really go. A socket with room reports
    // itself writable again and again, so watching without need would keep waking the reactor.
    // During an open frame the commands wait for its last piece instead. The callers hold
    // m_sendMutex.
    bool wanted = !m_send_exception && !m_frameInProgress && !m_cmd_buf.empty();
    // Registers or removes on a change alone, so calling this after each send costs little.
    if (wanted == m_watchingOutput) {
        return;
    }
    m_watchingOutput = wanted;
    if (wanted) {
        RegisterSock(*m_socket, maskWrite, 0);
    } else {
        RemoveSockEvent(*m_socket, maskWrite);
    }
}

int CTransportTcp::handle_output(int)
{
    Infra::CGuard guard(m_sendMutex);
    while (!m_send_exception && !m_frameInProgress && !m_cmd_buf.empty()) {
        int w = writeCommands();
        if (w < 0) {
            STREAMSVR_LOG(this, Error, "send data error:%d \n", w);
            // There is no caller to tell, so the flag carries the failure: the next sendParts
            // returns -1, and the next receive reports it to the callback.
            m_send_exception = true;
        }
        // A result of 0 means the socket is full again. The commands stay, and so does the watch,
        // so the next write event goes on from here.
        if (w <= 0) {
            break;
        }
    }
    watchWaitingCommands();
    return 0;
}

void CTransportTcp::markPiece(int kind, int written, int length)
{
    if (written < 0 || written > length) {
        return;
    }
    // The frame counts as open once the peer holds a part of it. A last piece of 1000 bytes with
    // 400 written opens it, and the sender must then offer the other 600 as kindLastPiece to close
    // it. With 0 written the peer has seen nothing, so a command may still go first.
    if ((kind == kindPiece && written > 0) || (kind == kindLastPiece && written > 0 && written < length)) {
        m_frameInProgress = true;
    }
}

int CTransportTcp::send(const char* data, int length, int kind)
{
    if (data == nullptr) {
        STREAMSVR_LOG(this, Error, "data == NULL, invalid parameter.\n");
        return -1;
    }
    if (length < 0) {
        STREAMSVR_LOG(this, Error, "length %d, invalid parameter.\n", length);
        return -1;
    }
    struct iovec part;
    part.iov_base = const_cast<char*>(data);
    part.iov_len = static_cast<size_t>(length);
    return sendParts(&part, 1, kind);
}

// Under m_sendMutex there are three cases. With no frame open and no command waiting, the data
// goes straight out. With commands waiting, those go first, and media follows if they all went.
// With a frame open, media goes on and commands are kept. For media the result is the bytes taken,
// and the sender offers the rest again. A command that is accepted gives its full length even if
// part of it is just kept, so it must not be sent again.
int CTransportTcp::sendParts(const struct iovec* parts, int count, int kind)
{
    if (parts == nullptr || count <= 0) {
        STREAMSVR_LOG(this, Error, "no data, invalid parameter.\n");
        return -1;
    }
    // A command is kept whole in one piece.
    std::vector<char> joined;
    struct iovec whole;
    if (kind == kindCommand && count > 1) {
        for (int i = 0; i < count; ++i) {
            const char* piece = static_cast<const char*>(parts[i].iov_base);
            joined.insert(joined.end(), piece, piece + parts[i].iov_len);
        }
        // A cut command is kept from data + w onwards, which takes one unbroken block. joined
        // lives until the return, so the pointer stays good.
        whole.iov_base = joined.data();
        whole.iov_len = joined.size();
        parts = &whole;
        count = 1;
    }
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (parts[i].iov_base == nullptr && parts[i].iov_len > 0) {
            STREAMSVR_LOG(this, Error, "data == NULL, invalid parameter.\n");
            return -1;
        }
        total += parts[i].iov_len;
    }
    // The lengths are int from here on, and a larger total would not fit.
    if (total > static_cast<size_t>(INT32_MAX)) {
        STREAMSVR_LOG(this, Error, "%zu bytes in one send, too many\n", total);
        return -1;
    }
    int length = static_cast<int>(total);
    const char* data = static_cast<const char*>(parts[0].iov_base);
    if (m_send_exception) {
        return -1;
    }
    Infra::CGuard guard(m_sendMutex);
    int result = 0;
    // w is what the socket took and drives the failure and stall checks below, while result is
    // what the caller hears. They differ for a command: with 30 of 100 bytes written, w is 30 and
    // result is 100.
    int w = 0;
    bool command = kind == kindCommand;
    if (!m_frameInProgress && m_cmd_buf.empty()) {
        w = result = writeParts(parts, count);
        if (command && w >= 0 && w < length) {
            // The rest waits whole for the next send or command.
            if (!keepCommand(data + w, length - w)) {
                return -1;
            }
            result = length;
        } else {
            markPiece(kind, w, length);
        }
    } else if (!m_frameInProgress) {
        // Added behind the waiting commands before anything is written, so commands leave in the
        // order they were given.
        if (command && !keepCommand(data, length)) {
            return -1;
        }
        // Noted beforehand, as writeCommands shrinks the buffer. With 50 bytes waiting, w of 50
        // lets the media follow. With w of 20 the other 30 stay, and the media gets 0, since it
        // would land inside a command.
        size_t waiting = m_cmd_buf.size();
        w = writeCommands();
        if (command) {
            result = w < 0 ? w : length;
        } else if (w >= 0 && static_cast<size_t>(w) == waiting) {
            w = result = writeParts(parts, count);
            markPiece(kind, w, length);
        } else {
            result = w < 0 ? w : 0;
        }
    } else if (!command) {
        w = result = writeParts(parts, count);
        // The frame closes when its last piece has gone out whole, and the commands parked
        // meanwhile follow at once. After a short write it stays open and they go on waiting.
        if (kind == kindLastPiece && w == length) {
            m_frameInProgress = false;
            while (!m_cmd_buf.empty()) {
                int flushed = writeCommands();
                if (flushed <= 0) {
                    // A failed flush makes the whole send return -1, although the frame's own
                    // bytes went out: the connection is of no more use. With 0 the rest is left to
                    // the output watch.
                    if (flushed < 0) {
                        w = -1;
                    }
                    break;
                }
            }
        }
    } else {
        // Returns without touching the socket or the stall clock, since nothing was tried.
        if (!keepCommand(data, length)) {
            return -1;
        }
        return length;
    }
    watchWaitingCommands();
    if (w < 0) {
        if (!m_send_exception) {
            STREAMSVR_LOG(this, Error, "send data error:%d \n", w);
            m_send_exception = true;
        }
        return -1;
    }
    // A single byte taken shows that the peer still reads, so the stall clock is reset.
    if (w > 0) {
        m_stallStart = 0;
        return result;
    }
    uint64_t now = stallNow();
    // Zero stands for no stall. The first send that gets nothing out notes the time, and elapsed
    // is then 0.
    if (m_stallStart == 0) {
        m_stallStart = now;
    }
    unsigned long long elapsed = now - m_stallStart;
    // Below the limit the connection is kept and the sender may try again. Once nothing has gone
    // out for stallLimitMs, the failure flag is set and sendParts answers -1 from then on.
    if (elapsed < stallLimitMs || m_send_exception) {
        if (elapsed != 0 && elapsed % stallWarningMs == 0) {
            STREAMSVR_LOG(this, Warn, "net warnning %llu!\n", elapsed);
        }
        return result;
    }
    STREAMSVR_LOG(this, Error, "socket exception for timeout! \n");
    STREAMSVR_LOG(this, Error, "send data time out error, ret:%d \n", w);
    m_send_exception = true;
    return -1;
}

void CTransportTcp::waitWritable(int ms)
{
    // Back as soon as the peer has read some: a full socket holds up its
    // sender no longer than it must.
    struct pollfd entry = {};
    entry.fd = m_socket->GetHandle();
    entry.events = POLLOUT;
    // With no handle, or when poll itself fails, as it does when a signal interrupts it, the plain
    // sleep takes over, so the caller still pauses before it tries again.
    if (entry.fd < 0 || ::poll(&entry, 1, ms) < 0) {
        CTransport::waitWritable(ms);
    }
}

int CTransportTcp::sendDirect(const char* data, int length)
{
    if (data == nullptr) {
        STREAMSVR_LOG(this, Error, "data == NULL, invalid parameter.\n");
        return -1;
    }
    // The lock keeps single writes apart, but the waiting commands, the open frame, the stall
    // clock and the failure flag are all passed by. The caller must know that no frame or command
    // is half sent, and has to deal with a short write itself.
    Infra::CGuard guard(m_sendMutex);
    int result = write(data, length);
    if (result < 0) {
        STREAMSVR_LOG(this, Error, "sendDirect failed, reason %s\n", errorText(errno).c_str());
    }
    return result;
}

} // namespace StreamSvr
} // namespace Orvik
