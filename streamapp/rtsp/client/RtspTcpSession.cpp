/*
 * Puts RTP and RTCP on the RTSP connection itself, so no media sockets are made. prepareSetup
 * queues one SETUP for each call, on_trans_chn_create later makes the connection's channel the
 * transport of the media session, and setMediaAdapter gives the adapter to one of those two. The
 * session can be closed meanwhile, so the channel is reached through a ChannelHold that is tested
 * before use.
 */
#include "streamapp/rtsp/client/RtspTcpSession.h"

#include "streamapp/rtsp/RtspLog.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

#define TCP_SESSION_LOG(severity, format, ...) RTSP_LOG(this, "RtspTcpSession", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

CRtspTcpSession::CRtspTcpSession()
{
    m_transProtocol = transTcp;
    TCP_SESSION_LOG(Debug, "create RtspTcpSession\n");
}

CRtspTcpSession::~CRtspTcpSession() { TCP_SESSION_LOG(Info, "destroy RtspTcpSession\n"); }

int CRtspTcpSession::prepareSetup(int mediaIndex)
{
    Infra::CGuard guard(m_exchangeLock);
    RtspSetupInfo setup;
    setup.mediaIndex = mediaIndex;
    const char* control = m_sdpParser.getMediaControl(mediaIndex);
    setup.control = control == nullptr ? "" : control;
    if (m_pushMode) {
        setup.mode = "record";
    }
    setup.transport.packetType = m_packetType;
    setup.transport.transMode = TransportInfo::tcpInterleaved;
    // In interleaved mode these fields carry channel numbers, not UDP ports: section 0 gets 0 and
    // 1, section 1 gets 2 and 3.
    setup.transport.clientPort[0] = static_cast<uint32_t>(2 * mediaIndex);
    setup.transport.clientPort[1] = static_cast<uint32_t>(2 * mediaIndex + 1);
    m_exchange.setups.push_back(setup);
    return 0;
}

int CRtspTcpSession::on_trans_chn_create()
{
    ChannelHold channel(*this);
    if (!channel) {
        TCP_SESSION_LOG(Error, "CRtspTcpSession::on_trans_chn_create >>> invalid parameter. \n");
        return -1;
    }
    if (m_mediaSession == nullptr) {
        TCP_SESSION_LOG(Error, "CRtspTcpSession::on_trans_chn_create >>> not initialized. \n");
        return -1;
    }
    if (m_pushMode) {
        // The channel deletes it with itself.
        auto* strategy = new StreamSvr::CTransportStrategy;
        // The strategy is in place before setTransport shows the channel to the media session.
        strategy->init(0, 0);
        StreamSvr::StreamSendStrategyConfig config;
        strategy->setTransStrategy(config);
        channel->setTransStrategyProcessor(strategy);
    }
    if (m_mediaSession->setTransport(channel.get(), nullptr) != 0) {
        TCP_SESSION_LOG(Error, "CRtspTcpSession::on_trans_chn_create >>> setTransport failed. \n");
        return -1;
    }
    return 0;
}

void CRtspTcpSession::setMediaAdapter(StreamSvr::IMediaAdapter* adapter)
{
    if (m_packetType != packetVxInterleaved) {
        ChannelHold channel(*this);
        if (channel) {
            channel->setMediaAdapter(adapter);
        } else {
            // The session was closed meanwhile.
            adapter->destroy();
        }
        return;
    }
    // The adapter ends through destroy, not delete. Without a media session this is the sole
    // reference, so the adapter is destroyed on return.
    std::shared_ptr<StreamSvr::IMediaAdapter> shared(adapter, [](StreamSvr::IMediaAdapter* held) { held->destroy(); });
    if (m_mediaSession == nullptr || m_mediaSession->setMediaAdapter(shared) != 0) {
        TCP_SESSION_LOG(Error, "CRtspTcpSession set MediaAdapter failed for type(%d)\n", m_packetType);
    }
}

} // namespace StreamApp
} // namespace Orvik
