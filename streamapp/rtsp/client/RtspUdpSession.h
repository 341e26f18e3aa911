// The client session whose RTSP requests travel on the TCP connection while
// the media arrive on UDP: one RTP and one RTCP socket per media section,
// bound when the description arrives (on free port pairs, or on the
// multicast group the description names), announced in SETUP and handed to
// an independent transport channel once the answer confirmed them.
#pragma once

#include <memory>
#include <string>

#include "base/Infra3/SimpleMutex.h"
#include "net/NetFramework/SockDgram.h"
#include "streamapp/rtsp/client/RtspClientSessionImpl.h"
#include "streamsvr/transport/TransportChannelIndepent.h"

namespace Orvik {
namespace StreamApp {

// Threads and locks as its base; the pairs are made and handed over on
// reactor threads, m_pairLock guards them against the destructor and a
// redirect's reset. The port counter is shared by the whole process under
// a lock of its own.
class CRtspUdpSession : public CRtspClientSessionImpl {
public:
    // transUdp (unicast) or transMulticast. Deletes itself in
    // handle_closed, after close.
    explicit CRtspUdpSession(int transProtocol = transUdp);

    // The pair of the next SETUP: client ports, or the multicast group.
    int prepareSetup(int mediaIndex) override;
    // Binds the socket pairs; -1 when they exist already or cannot be bound.
    int on_describe_rsp() override;
    // Takes the next free pair and hands its sockets to the media channel,
    // which takes unicast media only from the server. A unicast answer
    // naming other client ports than were asked fails the session; a
    // multicast one moves the pair to them.
    int on_setup_rsp(uint32_t cseq, int mediaIndex) override;
    int stopMedia() override;
    int closeTransport() override;
    void setMediaAdapter(StreamSvr::IMediaAdapter* adapter) override;
    // Closes the pairs and the media channel, so that the next description
    // binds new ones.
    void resetTransport() override;

    // Two consecutive ports (even, odd), both free for UDP on any IPv4
    // address a moment ago, from a counter that runs from 10000 to 59998
    // and starts again; 0, or -1 when no pair in the range is free.
    static int getContinuousPair(int& rtpPort, int& rtcpPort);

protected:
    ~CRtspUdpSession() override;

private:
    struct SocketPair {
        // The connection address of the media section; empty for "0.0.0.0".
        std::string address;
        // 0 while free, else the CSeq of the SETUP answer that took it.
        uint32_t setupSeq = 0;
        uint32_t ssrc = 0;
        int rtpPort = 0;
        int rtcpPort = 0;
        int ttl = 0;
        NetFramework::CSockDgram rtpSocket;
        NetFramework::CSockDgram rtcpSocket;
    };

    // Binds the pairs of every media section; 0 or -1 (logged).
    int generateSocketPairs();
    // "0.0.0.0" or "::" after the family of the connection's peer.
    std::string anyAddress();
    // Where the media of the answer come from: the source it names, else
    // the connection's peer.
    std::string mediaSource(const TransportInfo& answer);
    // Binds both sockets of the pair on host at its ports; unicast ones
    // without address reuse, so a port another socket holds is refused.
    bool openPair(SocketPair& pair, const std::string& host);
    // Creates the media channel and makes it the media session's transport.
    int createMediaChannel();
    void closePairs();

    std::unique_ptr<SocketPair[]> m_socketPairs;
    StreamSvr::CTransportChannelIndepent* m_mediaChannel = nullptr;
    Infra::CSimpleMutex m_pairLock;
    int m_pairCount = 0;
};

} // namespace StreamApp
} // namespace Orvik
