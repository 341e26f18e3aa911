// Runs one PhonyTcp stream over a link's UDP socket: sends the stream's
// segments as datagrams to the peer, feeds received datagrams to the stream
// on the shared reactor thread, clocks it on the shared timer thread, and
// turns its events into calls of the channel's IPtcpNotify.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tunnel/PTCP/PhonyTcp.h"
#include "tunnel/net/Address.h"
#include "tunnel/net/Socket.h"

namespace Orvik {
namespace Tou {

// What a PTCP channel hears from its stream. onConnect, onReadable and
// onWriteable come without the stream's lock; onException may come with it
// held (from a send on the caller's thread) or on the timer or reactor thread.
// On the reactor thread onConnect and onWriteable come while it works
// through a batch of received datagrams, whose acks leave at the batch's
// end: a callback that dwells there delays them. onReadable comes once a
// batch, after its acks have left.
class IPtcpNotify {
public:
    virtual void onConnect(int result) = 0;
    virtual void onException(int error) = 0;
    virtual void onClose() = 0;
    virtual void onReadable() { }
    virtual void onWriteable() { }
    virtual ~IPtcpNotify() = default;
};

enum PtcpTransportOption {
    ptcpOptSendBuffer = 0,
    ptcpOptSocketSendBuffer = 1,
    ptcpOptRecvBuffer = 2,
    ptcpOptSocketRecvBuffer = 3,
    ptcpOptNoDelay = 4,
    ptcpOptAckDelay = 5,
    ptcpOptSendFree = 6,
    ptcpOptReadable = 7,
    ptcpOptPacketMode = 8
};

// Set up on the channel's thread (bind, then connect or listen); afterwards
// recvData runs on "Phony Tcp Reactor", handleTimeout on "Phony Tcp Timer"
// and the rest on the channel's threads, all ordered by the stream's lock.
// release must not be called from inside a callback of this transport.
class CPhonyTcpTransport : public IPhonyTcpNotify {
public:
    class CRecvTimer {
    public:
        CRecvTimer(CPhonyTcpTransport* transport, int number)
            : m_transport(transport)
            , m_number(number)
        {
        }
        void startTimer();
        void stopTimer();
        bool recvData(int fd);

    private:
        CPhonyTcpTransport* m_transport;
        int m_number;
    };

    CPhonyTcpTransport(IPtcpNotify* notify, int number);

    int bind(int fd);
    int connect(const char* ip, int port);
    int listen(const char* ip, int port);
    int setsockopt(int option, const void* value, int length);
    int getsockopt(int option, void* value, int* length);
    void stop();
    // Stops the receive timer and deletes the transport.
    void release();

    CPhonyTcp* getStream() { return m_stream.get(); }
    void handleTimeout(uint32_t nowLow, uint32_t nowHigh);

    void OnTcpOpen(CPhonyTcp* stream) override;
    void OnTcpReadable(CPhonyTcp* stream) override;
    void OnTcpWriteable(CPhonyTcp* stream) override;
    void OnTcpClosed(CPhonyTcp* stream, int error) override;
    int TcpWritePacket(CPhonyTcp* stream, const struct iovec* vector, int count) override;

private:
    ~CPhonyTcpTransport() override;
    int doConnect(const char* ip, int port, bool active);
    // Datagrams the stream sends while the reactor works through a batch of
    // received ones are held and go out together at the batch's end; any
    // send from another thread first lets the held ones go, so that the
    // datagrams leave in the order the stream sent them. The stream's
    // readable reports of the batch become one, made once the held
    // datagrams are gone: the reader's work does not hold back the acks,
    // and it is woken once a batch rather than once a datagram.
    void holdSends(bool hold);
    void flushHeldLocked();
    void reportHeldReadable();
    bool m_readableHeld = false; // reactor thread only
    // Sends count held datagrams from first on as one segmented send (all
    // but the last of size bytes); false when the socket or its path does
    // not take one of that size, which is then not tried again.
    bool sendSegmentedLocked(int first, int count, size_t size);
    // Segments above this size are not sent segmented (0: none are).
    size_t m_segmentLimit = ptcpDatagramSize;
    enum { heldMax = 16 };
    std::mutex m_heldLock;
    bool m_holding = false;
    std::vector<uint8_t> m_held; // heldMax datagrams of ptcpDatagramSize bytes
    size_t m_heldLengths[heldMax] = {};
    int m_heldCount = 0;

    int m_sock_handle = -1;
    IPtcpNotify* m_notify;
    std::unique_ptr<CPhonyTcp> m_stream;
    std::shared_ptr<NATTraver::Socket> m_socketPtr;
    std::unique_ptr<NATTraver::Address> m_peer;
    std::unique_ptr<CRecvTimer> m_recvTimer;
};

} // namespace Tou
} // namespace Orvik
