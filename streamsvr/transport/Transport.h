// Socket transports of a media connection. Each receives on a reactor
// receive-handler thread (TCP: when its connection is readable, on a pool
// thread) and hands what arrives to one data callback, and
// sends bytes for its transport channel: CTransportUdp serves one datagram
// socket (RTP or RTCP of one track), CTransportTcp the RTSP connection,
// whose byte stream it cuts with a stream separator and whose outgoing
// media it interleaves with RTSP commands. A receive failure reaches the
// callback as a non-positive channel with an invalid frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/SharedPtr.h"
#include "net/NetFramework/MediaStreamReceiver.h"
#include "net/NetFramework/Sock.h"
#include "net/NetFramework/SockDgram.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

class IStreamSeparator;

// Set-up from one thread before receiving starts; then the callback runs on
// the receive thread under mutex (re-entrant, so the callback may call back
// in), while sends come from other threads under the TCP send lock.
class CTransport {
public:
    typedef Infra::TFunction2<void, int, CMediaFrame&> DataProc;
    enum { sockTypeTcp = 0, sockTypeUdp = 1 };
    enum {
        optSendBuffer = 0,
        optRecvBuffer = 1,
        optRemoteAddr = 2,
        optMulticastIf = 3,
        optMulticastTtl = 4,
        optLowSpeedRecv = 5,
        optSsrcFilter = 6,
        optCopyOptimizing = 7,
        // UDP: datagrams only from this source (a CSockAddr); port 0 takes
        // the port of the first datagram accepted from its address.
        optSourceFilter = 8,
    };
    // Send kinds: a frame piece followed by more, the last piece of a frame
    // (or a whole one), an RTSP command.
    enum { kindLastPiece = 0, kindPiece = 1, kindCommand = 2 };

    // sockType 0: TCP over the handle, 1: UDP over the handle; null for
    // another type. ownSocket: close the handle with the transport.
    static CTransport* create(int sockType, int handle, bool ownSocket);
    // A TCP transport over a stream or TLS socket.
    static CTransport* create(const Memory::TSharedPtr<NetFramework::CSock>& sock, bool ownSocket);

    CTransport(const CTransport&) = delete;
    CTransport& operator=(const CTransport&) = delete;

    // Ends the transport: the reactor then deletes it.
    virtual void close() { }
    virtual int setOption(int id, const void* value, int length);
    virtual void startRecv() { }
    virtual void stopRecv() { }
    virtual int setParam(int value);
    virtual int setStreamSeparator(IStreamSeparator* separator, bool owned);
    // One write, without command buffering or frame bookkeeping.
    virtual int sendDirect(const char* data, int length);
    // Bytes written, 0 when nothing could be written, -1 on failure.
    virtual int send(const char* data, int length, int kind) = 0;
    // The pieces as one run of bytes of that kind, answered as send does:
    // a media packet and its interleaved header in one write. This one
    // sends them one by one, up to the first written in part.
    virtual int sendParts(const struct iovec* parts, int count, int kind);
    // Each piece a datagram (a last piece) of its own, in order: how many
    // went before the first that failed (count when none did); one that
    // would block is dropped and counts as sent, as send answers 0 for it.
    // This one sends them one by one.
    virtual int sendDatagrams(const struct iovec* datagrams, int count);
    // The same for a sender that keeps what the socket cannot take yet: a
    // datagram that would block ends the call before it (the answer counts
    // the datagrams before it; count when none blocked), and one that fails
    // otherwise is dropped and counted in outcome while the rest go on.
    struct HeldOutcome {
        int failed = 0;
        // The last failure's errno and datagram length.
        int error = 0;
        int length = 0;
    };
    virtual int sendDatagramsHeld(const struct iovec* datagrams, int count, HeldOutcome& outcome);
    // After a send that wrote nothing: waits until the socket may take
    // bytes again, at most ms milliseconds. This one waits the whole time.
    virtual void waitWritable(int ms);

    void setDataProc(const DataProc& proc);

protected:
    explicit CTransport(bool ownSocket);
    // Only through close and the reactor.
    virtual ~CTransport();

    DataProc m_data_proc;
    IStreamSeparator* m_stream_separator;
    bool m_ownSocket;
    bool m_ownSeparator;
    int32_t m_channelId;
    Infra::CSimpleMutex m_mutex;
    bool m_receiving;
};

class CTransportUdp : public CTransport, public NetFramework::CMediaStreamReceiver {
public:
    enum { datagramSize = 4096 };

    CTransportUdp(int handle, bool ownSocket);

    void close() override;
    int setOption(int id, const void* value, int length) override;
    void startRecv() override;
    void stopRecv() override;
    int setParam(int value) override;
    int send(const char* data, int length, int kind) override;
    // Runs of equal lengths as one segmented message each: to a group many
    // messages a call, to a unicast remote one message a call (the refusal
    // of a datagram fails the next call on the socket, which a batch would
    // not report). Without a remote, one by one.
    int sendDatagrams(const struct iovec* datagrams, int count) override;
    int sendDatagramsHeld(const struct iovec* datagrams, int count, HeldOutcome& outcome) override;

protected:
    ~CTransportUdp() override;
    int32_t handle_receive() override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

private:
    // The sender's address, IPv4-mapped ones as IPv4.
    struct Source {
        int family = 0;
        uint8_t address[16] = {};
        uint16_t port = 0;
    };
    static bool sourceOf(const struct sockaddr* addr, Source& source);
    // Both datagram sends; held is null for sendDatagrams (a datagram that
    // would block is dropped, the first other failure ends the call).
    int sendMessages(const struct iovec* datagrams, int count, HeldOutcome* held);
    // Under m_mutex: whether the datagram's sender is the media source;
    // the first one from its address fixes a port left open.
    bool acceptSource(const struct sockaddr* from);

    NetFramework::CSockDgram m_sock;
    // The remote the socket sends to, as the last optRemoteAddr stored it;
    // a length of 0 while it sends to none. m_remoteIsGroup: a group's.
    Infra::CSimpleMutex m_remoteLock;
    struct sockaddr_storage m_remote;
    socklen_t m_remoteLength = 0;
    bool m_remoteIsGroup = false;
    // Cleared for good when the kernel or the route refuses a segmented
    // message: every datagram then goes as a message of its own.
    std::atomic<bool> m_segmenting { true };
    std::atomic<uint32_t> m_ssrcFilter;
    // Guarded by m_mutex. Off while its family is 0.
    Source m_source;
    uint32_t m_foreignDatagrams = 0;
    // Guarded by m_mutex: between startRecv and stopRecv.
    bool m_receiving = false;
};

class CTransportTcp : public CTransport, public NetFramework::CMediaStreamReceiver {
public:
    // The bound of commands waiting behind a frame in progress.
    enum { commandBufferSize = 4096, commandBufferLimit = 64 * 1024 };
    enum { stallLimitMs = 30000, stallWarningMs = 10000, tlsTimeoutMs = 10000 };
    // Monotonic milliseconds; replaceable for tests.
    typedef Infra::TFunction0<uint64_t> ClockProc;

    CTransportTcp(const Memory::TSharedPtr<NetFramework::CSock>& sock, bool attached, bool ownSocket);

    void close() override;
    int setOption(int id, const void* value, int length) override;
    void startRecv() override;
    void stopRecv() override;
    int setStreamSeparator(IStreamSeparator* separator, bool owned) override;
    int sendDirect(const char* data, int length) override;
    int send(const char* data, int length, int kind) override;
    int sendParts(const struct iovec* parts, int count, int kind) override;
    void waitWritable(int ms) override;

    // For every TCP transport; set before they send. An empty clock
    // restores the monotonic one.
    static void setClock(const ClockProc& clock);

protected:
    ~CTransportTcp() override;
    int32_t handle_receive() override;
    // The socket took bytes again: waiting commands go out.
    int handle_output(int handle) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

private:
    int write(const char* data, int length);
    // One gathered write where the socket has it; else piece by piece up to
    // the first written in part.
    int writeParts(const struct iovec* parts, int count);
    // Appends to the waiting commands; false (after a log line) when the
    // bound would be passed.
    bool keepCommand(const char* data, int length);
    // Writes waiting commands; the last write's result.
    int writeCommands();
    // Under the send lock: asks for write readiness while commands wait
    // outside a frame, so they go out without another send.
    void watchWaitingCommands();
    void markPiece(int kind, int written, int length);

    Memory::TSharedPtr<NetFramework::CSock> m_socket;
    int32_t m_stream_type;
    std::atomic<bool> m_exception;
    Infra::CSimpleMutex m_sendMutex;
    bool m_frameInProgress;
    std::vector<char> m_cmd_buf;
    std::atomic<int32_t> m_lowSpeedInterval;
    std::atomic<bool> m_send_exception;
    uint64_t m_stallStart;
    bool m_copyOptimizing;
    bool m_attached;
    // Write readiness asked for; under the send lock.
    bool m_watchingOutput;
};

} // namespace StreamSvr
} // namespace Orvik
