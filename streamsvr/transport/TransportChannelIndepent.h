// The transport channel for RTP and RTCP on datagram sockets of their own:
// one UDP transport per data channel id (a track's RTP on 2 x track, its
// RTCP on 2 x track + 1; the media index of an adapter is id / 2). Outgoing
// frames are runs of interleave-framed packets, each sent without its
// 4-byte header as one datagram, or raw bytes (a transport stream) cut into
// send units; received datagrams reach the media callback.
#pragma once

#include "net/NetFramework/SockAddr.h"
#include "streamsvr/transport/TransportChannel.h"

namespace Orvik {
namespace StreamSvr {

class CTransportChannelIndImpl;

// Set-up (callback, adapter, data channels, options) from the session's
// thread before traffic starts; sendMedia from sending threads and onSend
// from the strategy's thread write under the implementation's lock, which
// also guards the channel map; sendMedia holds a send lock of its own for
// its whole run, which destroy waits for. Received datagrams arrive on the
// reactor's receive threads. Released with destroy, never by delete.
class CTransportChannelIndepent : public CTransportChannel {
public:
    // Nothing is received; any other mode sends and receives.
    enum { workModeSendOnly = 1 };

    // Null when memory runs out.
    static CTransportChannelIndepent* create(int workMode);

    ~CTransportChannelIndepent() override;

    int setTransStrategyProcessor(CTransportStrategy* strategy) override;
    int setMediaAdapter(IMediaAdapter* adapter) override;
    // Stores nothing in send-only mode.
    int setMediaCallback(const MediaCallback& callback) override;
    int sendMedia(CMediaFrame& frame, int channelId, int unused) override;
    // Stops receiving on every data channel; they stay.
    int stop() override;
    // kind 0: the strategy's algorithm (int).
    int setStrategy(int kind, const void* value) override;

    // "MTU", "PKTSIZE" (bytes per datagram are the most whole PKTSIZE units
    // within the MTU) and "PKTHDR" (1: interleave-framed packets, 0: raw
    // bytes); set before sending. The length is not read.
    int setOption(const char* name, const int* value, int length);
    // The transport of channelId over a datagram socket; handle -1 with a
    // peer opens a socket of the peer's family. ownSocket: the transport
    // closes the handle. With a source, datagrams are taken only from it,
    // from the start (a port of 0 there: the port of the first datagram
    // from its address).
    int addDataChannel(int handle, int channelId, const char* peerIp, int peerPort, bool ownSocket,
        const NetFramework::CSockAddr* source = nullptr);
    // Transport options 0 (send buffer), 1 (receive buffer), 4 (multicast
    // TTL), 6 (SSRC filter); others are logged and ignored.
    int configDataChannel(int channelId, int option, int value);
    int removeDataChannel(int channelId);

    // Closes the transports, frees adapter and strategy, deletes the channel.
    void destroy();

    // The transport of a data channel, null for none; it lives until the
    // channel is removed. For callers that run its receive handler
    // themselves instead of the reactor (the fuzz targets).
    CTransport* getDataChannel(int channelId);

private:
    explicit CTransportChannelIndepent(int workMode);

    CTransportChannelIndImpl* m_impl;
};

} // namespace StreamSvr
} // namespace Orvik
