/*
 * Sends and receives media as datagrams, through one transport per channel id. sendMedia passes a
 * frame through the media adapter, if there is one, and then to deliver, which either pushes it to
 * the strategy or sends it at once; the strategy hands its bytes back through onSend. Received
 * frames enter at onData, take the same adapter and end in the media callback. sendLock serialises
 * the senders and is taken before lock, which is held while datagrams go out, so that a channel
 * cannot be removed in the middle of a send. Strategy, adapter and callback can each be set once,
 * and destroy takes everything apart.
 */
#include "streamsvr/transport/TransportChannelIndepent.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>

#include "base/Infra3/SimpleMutex.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "streamsvr/transport/NAAFramePool.h"
#include "streamsvr/transport/NAAMediaFrameImpl.h"
#include "streamsvr/transport/Transport.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// headerSize covers the '$', the channel byte and the two length bytes that packetLength reads.
enum { headerSize = 4, defaultUnit = 1460, failWarningEvery = 30 };

// Failed datagram sends of every channel; paces the warnings of onSend.
std::atomic<int> s_sendFailCount { 0 };

// The payload length of the interleave header at p when it is '$' and the
// channel's low byte; -2 for another header. The length reads as a signed
// 16-bit value.
int packetLength(const uint8_t* p, int channelId)
{
    // Only the low byte of the id is compared, so channel 258 accepts a header whose channel byte
    // is 2.
    if (p[0] != '$' || p[1] != static_cast<uint8_t>(channelId)) {
        return -2;
    }
    // The high byte comes first: 0x05 0xB4 gives 1460. From 0x8000 on the result is negative, and
    // both callers refuse it.
    return static_cast<int16_t>(static_cast<uint16_t>(p[2] << 8 | p[3]));
}

} // namespace

// State and work behind CTransportChannelIndepent. It frees nothing itself: transports, adapter
// and strategy are released by the channel's destroy.
class CTransportChannelIndImpl {
public:
    explicit CTransportChannelIndImpl(int mode)
        : callbackSet(0)
        , adapter(nullptr)
        , strategy(nullptr)
        , workMode(mode)
        , mtu(defaultUnit)
        , pktHdr(1)
        , pktSize(defaultUnit)
        , sendUnit(defaultUnit)
    {
    }

    // Bound as the data callback of every transport that receives; one incoming frame may cause
    // none, one or several media callbacks.
    void onData(int channelId, CMediaFrame& frame);
    // Returns how many of the length bytes are done with, counted from the start of the run, or -1
    // when the run cannot be sent. A result below length always ends on a packet or unit boundary,
    // so the rest can be offered again.
    int onSend(CTransportStrategy::FramePtr& frame, int length, bool all, const NetAutoAdaptor::UserInfo& info);
    // Under sendLock.
    int deliver(CMediaFrame& frame, int channelId);
    // Under lock.
    int send(CMediaFrame& frame, int channelId, CTransport* transport);
    // Null for an id that has no transport.
    CTransport* find(int channelId) const;
    // Counts a failed datagram and logs every 30th.
    void countFailure(int result, int packet, bool all, int length, int error);
    // Must run after each change of mtu or pktSize, since the send loops read sendUnit alone.
    void recomputeUnit();

    // Keyed by channel id. An entry leaves the map only together with a close() of its transport;
    // the pointers are never deleted here.
    std::map<int, CTransport*> transports;
    // Means something only once callbackSet is 1.
    CTransportChannel::MediaCallback mediaCallback;
    int callbackSet;
    // Serves both directions: sendMedia feeds it outgoing frames and onData incoming ones. May
    // stay null, and frames then pass unchanged.
    IMediaAdapter* adapter;
    // When null, deliver sends directly from the calling thread.
    CTransportStrategy* strategy;
    // Under sendLock, with deliver.
    CNAAFramePool wrappers;
    // Covers changes to the transport map and the sending of datagrams. onSend takes it, so nobody
    // may hold it while calling into the strategy in a way that can lead back to onSend.
    Infra::CSimpleMutex lock;
    // Held by sendMedia for its whole run and by destroy while it takes the
    // adapter and the strategy away; taken before lock. The strategy calls
    // onSend inside its own locks, so pushes must not hold lock.
    Infra::CSimpleMutex sendLock;
    // With workModeSendOnly no media callback is stored and no transport starts receiving.
    const int workMode;
    int mtu;
    // 1: the bytes are a chain of packets, each behind a 4-byte header that is checked and
    // stripped. Any other value: plain bytes, cut into pieces of sendUnit.
    int pktHdr;
    // Stays above zero, because setOption refuses anything less; recomputeUnit divides by it.
    int pktSize;
    // The largest datagram when pktHdr is not 1. At least pktSize, thus never zero, which keeps
    // the cutting loops moving forward.
    int sendUnit;
};

CTransport* CTransportChannelIndImpl::find(int channelId) const
{
    auto entry = transports.find(channelId);
    return entry == transports.end() ? nullptr : entry->second;
}

void CTransportChannelIndImpl::onData(int channelId, CMediaFrame& frame)
{
    // Without a callback the frame has nowhere to go and is dropped before the adapter sees it.
    if (!callbackSet) {
        STREAMSVR_LOG(this, Error, "CTransportChannelIndImpl>>>onData error.\n");
        return;
    }
    if (adapter == nullptr) {
        mediaCallback(channelId, frame);
        return;
    }
    // A receive error comes as id -1: media index 0.
    int mediaIndex = channelId < 0 ? 0 : channelId / 2;
    // Any other answer, a failure included, yields no callback for this frame. Channels 2 and 3
    // both give media index 1, so a pair shares one adapter input.
    if (adapter->inputData(mediaIndex, frame) == IMediaAdapter::outputReady) {
        CMediaFrame out;
        // One input can complete several frames, so the adapter is drained until it answers -1.
        // The callback gets the channel id, not the media index.
        while (adapter->getOutput(mediaIndex, out) != -1) {
            mediaCallback(channelId, out);
        }
    }
}

// The direct path, without a strategy. Returns the frame's size, or -1 on the first failure;
// datagrams flushed before that have already gone and are not taken back.
int CTransportChannelIndImpl::send(CMediaFrame& frame, int channelId, CTransport* transport)
{
    const uint8_t* bytes = frame.getBuffer();
    if (bytes == nullptr) {
        STREAMSVR_LOG(this, Error, "buf is null \n");
        return -1;
    }
    // The frame's datagrams go out in batches, each in one call.
    enum { batch = 64 };
    // The entries point into the frame's own buffer, so every flush must happen while the frame is
    // alive. starts serves only the error message.
    struct iovec datagrams[batch];
    int starts[batch];
    int gathered = 0;
    auto flush = [&]() {
        // The transport answers with the number it took, so index sent is the first datagram left
        // behind, the one the message describes. Nothing gathered counts as success.
        int sent = gathered == 0 ? 0 : transport->sendDatagrams(datagrams, gathered);
        if (sent < gathered) {
            STREAMSVR_LOG(this, Error,
                "CTransportChannelIndImpl::send channel[%d], size[%d], packlen[%d]>>> send failed.\n", channelId,
                starts[sent], static_cast<int>(datagrams[sent].iov_len));
            return false;
        }
        gathered = 0;
        return true;
    };
    int size = static_cast<int>(frame.size());
    int offset = 0;
    while (offset < size) {
        int start = offset;
        int count;
        if (pktHdr == 1) {
            // Fewer than 4 bytes left cannot hold a header and are treated like a wrong one.
            int length = size - offset < headerSize ? -2 : packetLength(bytes + offset, channelId);
            if (length == -2) {
                // What lay before the bad header still goes out.
                if (!flush()) {
                    return -1;
                }
                STREAMSVR_LOG(this, Error,
                    "CTransportChannelIndImpl::send >>> invalid header, dollar=0x%x, hdr channel=%d, channelId=%d\n",
                    bytes[offset], size - offset > 1 ? bytes[offset + 1] : -1, channelId);
                return -1;
            }
            // A packet must lie within the frame.
            if (length <= 0 || length > size - offset - headerSize) {
                if (!flush()) {
                    return -1;
                }
                STREAMSVR_LOG(this, Error, "CTransportChannelIndImpl::send >>> invalid packetLen.\n");
                return -1;
            }
            start = offset + headerSize;
            count = length;
            // With packets of 100 and 200 bytes the payloads start at 4 and 108, and offset moves
            // from 0 to 104 to 308, the frame's end.
            offset += headerSize + length;
        } else {
            // With a sendUnit of 1460, a frame of 3000 bytes becomes datagrams of 1460, 1460 and
            // 80.
            count = size - offset < sendUnit ? size - offset : sendUnit;
            offset += count;
        }
        datagrams[gathered].iov_base = const_cast<uint8_t*>(bytes) + start;
        datagrams[gathered].iov_len = static_cast<size_t>(count);
        starts[gathered] = start;
        // Flushing as soon as the batch is full keeps the next index within both arrays.
        if (++gathered == batch && !flush()) {
            return -1;
        }
    }
    // Sends the last, partly filled batch. An empty frame gets here with nothing gathered and
    // returns 0.
    return flush() ? size : -1;
}

void CTransportChannelIndImpl::countFailure(int result, int packet, bool all, int length, int error)
{
    // The value before the increment is tested, so failures number 0, 30, 60 and so on are logged,
    // the very first among them. The counter is shared by all channels, so one channel's failures
    // may fall between the logged ones.
    int count = s_sendFailCount++;
    if (count % failWarningEvery != 0) {
        return;
    }
    if (pktHdr == 1) {
        STREAMSVR_LOG(this, Warn,
            "send ret = %d, packetLen = %d, allFlag = %d, length = %d, sendFailCount = %d, error: %s\n", result, packet,
            all, length, count, Detail::errorText(error).c_str());
    } else {
        STREAMSVR_LOG(this, Warn,
            "send ret = %d, per_sent = %d, allFlag = %d, length = %d, sendFailCount = %d, error: %s\n", result, packet,
            all, length, count, Detail::errorText(error).c_str());
    }
}

// The strategy's way back to the socket: strips the headers, or cuts units, and sends from the
// frame's current position. With all unset, an incomplete packet at the end is left for later;
// with all set it is given up. Example: packets of 100 and 200 bytes plus 2 stray bytes make a
// length of 310; the answer is 308 without all and 310 with it.
int CTransportChannelIndImpl::onSend(
    CTransportStrategy::FramePtr& frame, int length, bool all, const NetAutoAdaptor::UserInfo&)
{
    // Held to the end, so that removeDataChannel cannot close the transport while its datagrams
    // are being sent.
    Infra::CGuard guard(lock);
    auto* naaFrame = static_cast<CNAAMediaFrameImpl*>(frame.get());
    // The bytes are contiguous from the send offset to the end of its piece.
    if (naaFrame == nullptr || length < 0 || naaFrame->getSliceLength() < length) {
        STREAMSVR_LOG(this, Error, "CTransportChannelIndImpl::onSend >>> param length invalid.\n");
        return -1;
    }
    // The id that deliver put on the wrapper, not one taken from the bytes; the headers are
    // checked against it.
    int channelId = naaFrame->getChannel();
    CTransport* transport = find(channelId);
    if (transport == nullptr) {
        return -1;
    }
    const uint8_t* bytes = naaFrame->getData();
    // The whole packets of the run go out gathered, as few calls as the
    // socket takes (RtspServerBench over UDP, 64 clients: 1.9 system calls
    // a frame where there were 15.5, 2.9 CPU seconds per GB where there
    // were 5.7). begins holds where each gathered packet's bytes start,
    // header included.
    enum { batch = 64 };
    struct iovec datagrams[batch];
    int begins[batch];
    int gathered = 0;
    // The bytes of the run that went (or failed and count as gone) and
    // those gathered after them.
    int sent = 0;
    // Start of the next packet to gather. Whenever flush runs, it equals the end of the last one
    // gathered.
    int at = 0;
    // Sends what is gathered: false when the socket took only part of it,
    // sent then ends before the first packet it did not take.
    auto flush = [&]() {
        if (gathered == 0) {
            return true;
        }
        CTransport::HeldOutcome outcome;
        // Unlike in send, a datagram that failed does not stop the run: it is counted and passed
        // over. Only datagrams the socket did not take make done smaller than gathered.
        int done = transport->sendDatagramsHeld(datagrams, gathered, outcome);
        for (int i = 0; i < outcome.failed; ++i) {
            countFailure(-1, outcome.length, all, length, outcome.error);
        }
        if (done < gathered) {
            countFailure(0, static_cast<int>(datagrams[done].iov_len), all, length, errno);
        }
        // For packets of 100 and 200 bytes begins holds 0 and 104. If the socket takes one, sent
        // becomes 104, where the second header starts; if it takes both, sent becomes 308.
        sent = done < gathered ? begins[done] : at;
        bool whole = done == gathered;
        gathered = 0;
        return whole;
    };
    while (at < length) {
        int start = at;
        int count;
        if (pktHdr == 1) {
            // A cut-off header gives 0 here, not -2 as in send: it may be the front part of a
            // packet still to come, not an error.
            int packet = length - at < headerSize ? 0 : packetLength(bytes + at, channelId);
            if (packet == -2) {
                // The good packets before the bad header still go out, though the answer is -1
                // whatever this flush achieves.
                flush();
                STREAMSVR_LOG(this, Error,
                    "CTransportChannelIndImpl::onSend >>> invalid header,header->dollar=0x%x, head_channel = %d, "
                    "channel = %d\n",
                    bytes[at], bytes[at + 1], channelId);
                return -1;
            }
            // The size test keeps a cut-off header, which also reads as 0, out of this branch.
            if (length - at >= headerSize && packet <= 0) {
                flush();
                STREAMSVR_LOG(this, Error, "CTransportChannelIndImpl::onSend >>> invalid packetLen.\n");
                return -1;
            }
            if (length - at < headerSize || packet > length - at - headerSize) {
                // A socket that is full comes first: packets it did not take must be offered
                // again, even when all is set.
                if (!flush()) {
                    return sent;
                }
                if (all) {
                    STREAMSVR_LOG(this, Error, "CTransportChannelIndImpl::onSend >>> param length invalid.\n");
                    // Counting the useless tail as done keeps it from being offered again.
                    return length;
                }
                // The packet waits for the next call.
                return sent;
            }
            start = at + headerSize;
            count = packet;
        } else {
            // Without headers a short tail goes out as a datagram of its own, whether all is set
            // or not.
            count = length - at < sendUnit ? length - at : sendUnit;
        }
        // The header's position, not the payload's: a run taken up again here must find the header
        // to parse.
        begins[gathered] = at;
        datagrams[gathered].iov_base = const_cast<uint8_t*>(bytes) + start;
        datagrams[gathered].iov_len = static_cast<size_t>(count);
        ++gathered;
        at = start + count;
        if (gathered == batch && !flush()) {
            return sent;
        }
    }
    if (!flush()) {
        return sent;
    }
    return length;
}

// Returns below 0 on failure. With a strategy the answer is that of pushFrame and says nothing yet
// about the datagrams, which go out through onSend.
int CTransportChannelIndImpl::deliver(CMediaFrame& frame, int channelId)
{
    if (strategy != nullptr) {
        // The frame may be queued for other channels too, read by their
        // senders meanwhile: the channel goes on this channel's wrapper only.
        CTransportStrategy::FramePtr wrapped = wrappers.wrap(frame, channelId);
        // lock is not held here, since the strategy may call onSend, which takes it.
        return strategy->pushFrame(wrapped);
    }
    frame.setChannel(channelId);
    // Looked up again under the lock that also covers the send: the channel may have been removed
    // since sendMedia checked it.
    Infra::CGuard guard(lock);
    CTransport* transport = find(channelId);
    if (transport == nullptr) {
        STREAMSVR_LOG(
            this, Error, "CTransportChannelIndepent::sendMedia >>> channel is not exist. channelId:%d\n", channelId);
        return -1;
    }
    // send answers with a byte count, the callers expect 0.
    return send(frame, channelId, transport) < 0 ? -1 : 0;
}

// Picks the largest multiple of pktSize that fits into mtu, so that no packet is split between
// datagrams.
void CTransportChannelIndImpl::recomputeUnit()
{
    if (mtu < pktSize) {
        STREAMSVR_LOG(this, Warn, "packet size[%d] is bigger than MTU[%d], will cause IP Fragments\n", pktSize, mtu);
        // A packet larger than mtu still goes out whole, one to a datagram.
        sendUnit = pktSize;
    } else {
        // An mtu of 1460 and a pktSize of 188 give 7 x 188 = 1316.
        sendUnit = mtu / pktSize * pktSize;
    }
}

CTransportChannelIndepent::CTransportChannelIndepent(int workMode)
    : CTransportChannel(kindIndependent)
    , m_impl(new CTransportChannelIndImpl(workMode))
{
}

// Frees the state only. Transports, adapter and strategy must have been released by destroy
// before.
CTransportChannelIndepent::~CTransportChannelIndepent() { delete m_impl; }

CTransportChannelIndepent* CTransportChannelIndepent::create(int workMode)
{
    return new (std::nothrow) CTransportChannelIndepent(workMode);
}

// The strategy belongs to the channel from the assignment on, even if setting the callback then
// fails: it is not started, a second call is refused, and destroy deletes it.
int CTransportChannelIndepent::setTransStrategyProcessor(CTransportStrategy* strategy)
{
    if (strategy == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelIndepent::setTransStrategyProcessor >>> invalid parameter.\n");
        return -1;
    }
    // Not lock: starting takes the stream channel's mutex, under which the
    // handler thread calls onSend, which takes lock.
    Infra::CGuard guard(m_impl->sendLock);
    if (m_impl->strategy != nullptr) {
        STREAMSVR_LOG(this, Error,
            "CTransportChannelIndepent::setTransStrategyProcessor >>> transport strategy has been set already. \n");
        return -1;
    }
    m_impl->strategy = strategy;
    int result
        = strategy->setFrameCallback(CTransportStrategy::FrameCallback(&CTransportChannelIndImpl::onSend, m_impl));
    // Started only once onSend is in place, so that the first bytes it hands out have a receiver.
    if (result == 0) {
        strategy->Start();
    }
    return result;
}

int CTransportChannelIndepent::setMediaAdapter(IMediaAdapter* adapter)
{
    if (adapter == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelIndepent::setMediaAdapter >>> invalid parameter.\n");
        return -1;
    }
    Infra::CGuard guard(m_impl->lock);
    if (m_impl->adapter != nullptr) {
        STREAMSVR_LOG(
            this, Error, "CTransportChannelIndepent::setMediaAdapter >>> media adaptor has been set already. \n");
        return -1;
    }
    m_impl->adapter = adapter;
    return 0;
}

int CTransportChannelIndepent::setMediaCallback(const MediaCallback& callback)
{
    // Answers 0 although the callback is dropped, so callers need not treat this mode as an error.
    if (m_impl->workMode == workModeSendOnly) {
        STREAMSVR_LOG(this, Warn, "setMediaCallback is not supported while working on workModeSendOnly!\n");
        return 0;
    }
    Infra::CGuard guard(m_impl->lock);
    if (m_impl->callbackSet) {
        STREAMSVR_LOG(
            this, Error, "CTransportChannelIndepent::setMediaCallback >>> media call back has been set already.\n");
        return -1;
    }
    m_impl->mediaCallback = callback;
    m_impl->callbackSet = 1;
    return 0;
}

// Returns 0 also when the adapter has taken the frame but has no output yet, so 0 does not mean
// that something was sent.
int CTransportChannelIndepent::sendMedia(CMediaFrame& frame, int channelId, int)
{
    Infra::CGuard sendGuard(m_impl->sendLock);
    bool known;
    {
        // Held for the lookup only: deliver takes lock itself, and the strategy may come back
        // through onSend.
        Infra::CGuard guard(m_impl->lock);
        known = m_impl->find(channelId) != nullptr;
    }
    if (channelId < 0 || !known) {
        STREAMSVR_LOG(
            this, Error, "CTransportChannelIndepent::sendMedia >>> invalid channel_id. channelId:%d\n", channelId);
        return -1;
    }
    if (!frame.valid()) {
        STREAMSVR_LOG(this, Error, "CTransportChannelIndepent::sendMedia >>> frame is not valid.\n");
        return -1;
    }
    int result = 0;
    if (m_impl->adapter == nullptr) {
        result = m_impl->deliver(frame, channelId);
    } else {
        int mediaIndex = channelId / 2;
        int adapted = m_impl->adapter->inputData(mediaIndex, frame);
        if (adapted == IMediaAdapter::failed) {
            STREAMSVR_LOG(this, Error, "CTransportChannelIndepent::sendMedia >>> adapt media failed.\n");
            return -1;
        }
        // An answer that is neither failed nor outputReady leaves result at 0 and sends nothing.
        if (adapted == IMediaAdapter::outputReady) {
            CMediaFrame out;
            while (m_impl->adapter->getOutput(mediaIndex, out) != -1) {
                // The loop goes on after a failure: the adapter's remaining output is still
                // drained and sent, and the one failure decides the result.
                if (m_impl->deliver(out, channelId) < 0) {
                    result = -1;
                }
            }
        }
    }
    // A failed delivery is passed on: answering 0 reported a frame whose datagrams were lost as sent.
    if (result < 0) {
        STREAMSVR_LOG(this, Error, "CTransportChannelIndepent::sendMedia error. channelId:%d\n", channelId);
        return -1;
    }
    return 0;
}

// Ends receiving only. The channels stay in the map, so sendMedia still works afterwards.
int CTransportChannelIndepent::stop()
{
    Infra::CGuard guard(m_impl->lock);
    for (auto& entry : m_impl->transports) {
        entry.second->stopRecv();
    }
    return 0;
}

int CTransportChannelIndepent::setStrategy(int kind, const void* value)
{
    if (value == nullptr) {
        STREAMSVR_LOG(this, Error, "set config failed, invalid parameter\n");
        return -1;
    }
    // Only the algorithm can be set here; the bypass, kind 1, is refused.
    if (kind != 0) {
        return -1;
    }
    Infra::CGuard guard(m_impl->lock);
    // The strategy must be set first; an algorithm given earlier is not remembered.
    if (m_impl->strategy == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelIndepent::setStrategy error. \n");
        return -1;
    }
    m_impl->strategy->setAlgorithm(*static_cast<const int*>(value));
    return 0;
}

// Options may come in any order, as the unit is worked out anew after each. An unknown name is
// only logged and answers 0.
int CTransportChannelIndepent::setOption(const char* name, const int* value, int)
{
    if (name == nullptr || value == nullptr) {
        STREAMSVR_LOG(this, Error, "Invalid parameter\n");
        return -1;
    }
    if (std::strcmp(name, "MTU") == 0) {
        m_impl->mtu = *value;
    } else if (std::strcmp(name, "PKTSIZE") == 0) {
        // A unit must hold at least one byte.
        if (*value <= 0) {
            STREAMSVR_LOG(this, Error, "Invalid parameter\n");
            return -1;
        }
        m_impl->pktSize = *value;
    } else if (std::strcmp(name, "PKTHDR") == 0) {
        m_impl->pktHdr = *value;
    } else {
        STREAMSVR_LOG(this, Warn, "Unrecongized opt (%s), which will take no effect\n", name);
    }
    m_impl->recomputeUnit();
    return 0;
}

// Registers a transport under channelId, on the caller's socket or, with handle -1, on one opened
// for the peer. The transport enters the map only after its options have been accepted; a refused
// option closes it and leaves the id free.
int CTransportChannelIndepent::addDataChannel(
    int handle, int channelId, const char* peerIp, int peerPort, bool ownSocket, const NetFramework::CSockAddr* source)
{
    if ((handle == -1 && peerIp == nullptr) || channelId < 0) {
        STREAMSVR_LOG(
            this, Error, "CTransportChannelIndepent::addDataChannel >>> invalid parameter. channelId:%d\n", channelId);
        return -1;
    }
    // A peer needs both an address and a port. Without one, a given socket is used with no remote
    // address set.
    bool withPeer = peerIp != nullptr && peerIp[0] != '\0' && peerPort != 0;
    Infra::CGuard guard(m_impl->lock);
    if (m_impl->transports.count(channelId) != 0) {
        STREAMSVR_LOG(this, Error,
            "CTransportChannelIndepent::addDataChannel >>> current channel has been set already. channelId:%d\n",
            channelId);
        return -1;
    }
    NetFramework::CSockAddrStorage peer(withPeer ? peerIp : "", static_cast<uint16_t>(peerPort));
    if (handle == -1 && withPeer && peer.IsValid()) {
        // No socket of the caller's: one of the peer's family, owned.
        handle = ::socket(peer.GetFamily() == NetFramework::CSockAddrStorage::familyIPv6 ? AF_INET6 : AF_INET,
            SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Whatever the caller passed, a socket opened here has no other owner to close it.
        ownSocket = true;
    }
    CTransport* transport = CTransport::create(CTransport::sockTypeUdp, handle, ownSocket);
    if (transport == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelIndepent::addDataChannel >>>  create object failed.\n");
        return -1;
    }
    if (withPeer && transport->setOption(CTransport::optRemoteAddr, &peer, sizeof(peer)) != 0) {
        transport->close();
        STREAMSVR_LOG(this, Error, "CTransportChannelIndepent::addDataChannel >>> setOption failed.\n");
        return -1;
    }
    // Before receiving starts: what waits in the socket already is filtered too.
    if (source != nullptr && transport->setOption(CTransport::optSourceFilter, source, sizeof(*source)) != 0) {
        transport->close();
        STREAMSVR_LOG(this, Error, "CTransportChannelIndepent::addDataChannel >>> source filter failed.\n");
        return -1;
    }
    // The id is set before receiving starts, as onData picks the adapter's media index by it.
    transport->setParam(channelId);
    m_impl->transports[channelId] = transport;
    if (m_impl->workMode == workModeSendOnly) {
        STREAMSVR_LOG(this, Warn,
            "transport->startReceive() is not supported while working on workModeSendOnly, channelId:%d \n", channelId);
        return 0;
    }
    // The callback comes before startRecv, so that no datagram arrives without a handler.
    transport->setDataProc(CTransport::DataProc(&CTransportChannelIndImpl::onData, m_impl));
    transport->startRecv();
    return 0;
}

// Sets one integer option on a channel's transport. An option outside the table is logged and
// answers 0; -1 means that the channel is unknown.
int CTransportChannelIndepent::configDataChannel(int channelId, int option, int value)
{
    // The options let through, each with its log text; every format must take exactly one int, the
    // value.
    static const struct {
        int option;
        const char* format;
    } options[] = {
        { CTransport::optSendBuffer, "udp send buf is %d\n" },
        { CTransport::optRecvBuffer, "udp recv buf is %d\n" },
        { CTransport::optMulticastTtl, "TTL is %d\n" },
        { CTransport::optSsrcFilter, "ssrc is 0x%x\n" },
    };
    for (const auto& entry : options) {
        if (entry.option != option) {
            continue;
        }
        CTransport* transport = m_impl->find(channelId);
        if (transport == nullptr) {
            STREAMSVR_LOG(this, Warn, "the channelId(%d) is invalid\n", channelId);
            return -1;
        }
        transport->setOption(option, &value, sizeof(value));
        STREAMSVR_LOG(this, Info, entry.format, value);
        return 0;
    }
    STREAMSVR_LOG(this, Warn, "Now do not support optionName(%d)\n", option);
    return 0;
}

// Runs under lock, so it waits for a send in progress; once the entry is erased, later sends to
// this id fail at the lookup.
int CTransportChannelIndepent::removeDataChannel(int channelId)
{
    Infra::CGuard guard(m_impl->lock);
    CTransport* transport = m_impl->find(channelId);
    if (transport == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportChannelIndepent::removeDataChannel >>> invalid parameter. channelId:%d\n",
            channelId);
        return -1;
    }
    transport->stopRecv();
    transport->close();
    m_impl->transports.erase(channelId);
    return 0;
}

// The strategy is silenced first, then the transports are closed, and the objects are freed last,
// so that nothing being closed is still fed by something running. The channel must not be used
// after this call.
void CTransportChannelIndepent::destroy()
{
    CTransportStrategy* strategy;
    {
        Infra::CGuard guard(m_impl->lock);
        // Copied under lock but used after its release: the strategy calls onSend inside its own
        // locks, and onSend waits for lock.
        strategy = m_impl->strategy;
    }
    if (strategy != nullptr) {
        // The empty callback cuts the way to onSend before the transports behind it are closed.
        strategy->setFrameCallback(CTransportStrategy::FrameCallback());
        strategy->close();
    }
    IMediaAdapter* adapter;
    {
        // A send in progress ends first; none uses them after.
        Infra::CGuard sendGuard(m_impl->sendLock);
        Infra::CGuard guard(m_impl->lock);
        for (auto& entry : m_impl->transports) {
            entry.second->close();
        }
        m_impl->transports.clear();
        // The pointers are cleared under both locks, and the objects are freed after the locks are
        // released.
        adapter = m_impl->adapter;
        m_impl->adapter = nullptr;
        m_impl->strategy = nullptr;
    }
    if (adapter != nullptr) {
        adapter->destroy();
    }
    delete strategy;
    // Both guards have ended by now, which they must, as the mutexes are part of m_impl and go
    // with it. Requires a channel made with new, as create does.
    delete this;
}

// Null for an unknown id. The channel keeps ownership, and lock covers the lookup only: the
// pointer must not be used after removeDataChannel or destroy has closed the transport.
CTransport* CTransportChannelIndepent::getDataChannel(int channelId)
{
    Infra::CGuard guard(m_impl->lock);
    return m_impl->find(channelId);
}

} // namespace StreamSvr
} // namespace Orvik
