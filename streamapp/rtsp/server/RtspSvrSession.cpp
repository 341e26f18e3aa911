/*
 * Carries one RTSP connection from its first request to its end. onConnection puts the socket
 * under the interleaved channel, handles the requests already read and then leaves later ones to
 * onCommand. update_transport and update_multicast_transport connect the tracks to the channels
 * that the media session sends through, with one kind of channel for the whole session.
 * onNetException, exitSession and kill call closeSession only when leaveRunning lets them.
 * destroy_session quiets the session and hands it back to the manager; the channel objects live on
 * until the destructor.
 */
#include "streamapp/rtsp/server/RtspSvrSession.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/Component/ComPtr.h"
#include "net/NetFramework/MediaStreamSender.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/server/RtspMulticastService.h"
#include "streamapp/rtsp/server/SessionSeparator.h"
#include "streamapp/rtsp/server/ShutSendingSide.h"
#include "streamsvr/transport/TransportChannel.h"
#include "streamsvr/transport/TransportChannelIndepent.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/util/LogRedact.h"
#include "streamsvr/util/StreamSenderCreater.h"

namespace Orvik {
namespace StreamApp {

using StreamSvr::redactedForLog;

// The session itself is the first log argument, so the macro works only inside member functions.
#define TCP_SESSION_LOG(severity, format, ...) RTSP_LOG(this, "RtspSvrSession", severity, format, ##__VA_ARGS__)

// The manager is held as a plain pointer and may be null; destroy_session tests it before handing
// the session back.
CRtspSvrSession::CRtspSvrSession(ISvrSessionManager* manager)
    : m_manager(manager)
{
    TCP_SESSION_LOG(Info, "create svrsession, manager is [%p]\n", static_cast<void*>(manager));
}

// Teardown has a fixed order: both channels stop, then the multicast groups, the media plane and
// the private sender go, and the channel objects are destroyed last. The media session was given
// plain pointers to the channels and to the private sender by setTransport, so it has to be
// released before any of them disappears.
CRtspSvrSession::~CRtspSvrSession()
{
    TCP_SESSION_LOG(Info, "destroy svrsession \n");
    // The media session goes while the channels it sends on still exist.
    if (m_datagram != nullptr) {
        m_datagram->stop();
    }
    if (m_interleave != nullptr) {
        m_interleave->stop();
    }
    // When destroy_session has left the groups already, the map is empty and no transport is
    // removed twice.
    leaveMulticastGroups();
    releaseMediaPlane();
    closePrivateSender();
    if (m_datagram != nullptr) {
        m_datagram->destroy();
    }
    if (m_interleave != nullptr) {
        m_interleave->destroy();
    }
    // Entries can still be here when the session multicasts through its own m_datagram, because
    // leaveMulticastGroups touches the map only when m_multicastChannel is set.
    m_multicast.clear();
    TCP_SESSION_LOG(Info, "destroy svrsession, manager is [%p]\n", static_cast<void*>(m_manager));
}

// Returns -1 only after calling exitSession, so the caller has no session to end itself. A 0 does
// not promise a running session: a network exception recorded during the start is acted on just
// before that return.
int CRtspSvrSession::onConnection(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* preRead,
    int length, const ConnectionRecord* record)
{
    if (sock.get() == nullptr || preRead == nullptr || length <= 0) {
        TCP_SESSION_LOG(Error, "invalid parameter,preReadBuf=%p, sock.get()=%p\n", static_cast<const void*>(preRead),
            static_cast<void*>(sock.get()));
        exitSession(true);
        return -1;
    }
    if (record != nullptr) {
        m_record = *record;
        m_connectionKind = record->kind;
    }
    // Set after the record is copied, since the copy would overwrite it.
    m_record.object = this;
    NetFramework::CSockAddrStorage peer;
    sock->GetRemoteAddr(&peer);
    {
        // The console's session dump reads it under this lock.
        Infra::CGuard guard(m_sessionLock);
        m_peer = peer;
    }
    m_sock = sock;
    if (m_interleave == nullptr) {
        m_interleave = StreamSvr::createTransportChannelInterleave();
    }
    // The session owns the connection from now on: it closes with the transport.
    if (m_interleave == nullptr || m_interleave->setInterleaveChannelSock(sock, true) != 0
        || m_interleave->setCommandCallback(
               StreamSvr::CTransportChannelInterleave::CommandCallback(&CRtspSvrSession::onCommand, this))
            != 0) {
        TCP_SESSION_LOG(Error, "the connection's channel cannot be made\n");
        exitSession(true);
        return -1;
    }
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    // A configured length of 0 leaves the connection's send buffer untouched.
    if (config.RtspSvrConfigTcpSndBufLen != 0) {
        int size = config.RtspSvrConfigTcpSndBufLen;
        m_interleave->setOption("TransportOptSndBuffer", &size, sizeof(size));
    }
    auto* separator = new CSessionSeparator;
    // Kept in the member before the first requests are handled, so that readPrivateFrames finds
    // the separator if one of them needs it. Until setStreamSeparator is called, this function has
    // to delete it on failure.
    m_separator = separator;
    int room = 0;
    uint8_t* buffer = separator->GetBuffer(room);
    bool failed = false;
    // The bytes already read must fit in the separator's free space as a whole. With a room of
    // 1000 and a length of 1200 the start fails, since a partial copy would cut a request.
    if (buffer == nullptr || room < length) {
        TCP_SESSION_LOG(Error, "insufficient buffer,left buf len=%d, data len=%d.\n", room, length);
        failed = true;
    } else {
        memcpy(buffer, preRead, static_cast<size_t>(length));
        if (separator->separate(length) < 0) {
            TCP_SESSION_LOG(Error, "separate failed, preReadBuf=%s\n",
                redactedForLog(std::string(preRead, static_cast<size_t>(length))).c_str());
            failed = true;
        }
    }
    if (!failed) {
        // One read may have brought several requests; they are handled in their order of arrival,
        // and the first failure stops the loop.
        int count = 0;
        StreamSvr::SeparatedPacket* packets = separator->getPackets(count);
        for (int i = 0; i < count && !failed; ++i) {
            // Channel -1 marks a request. Packets of other channels and frames without a valid
            // buffer are passed over without failing the start.
            if (packets[i].channel != -1 || !packets[i].frame.valid()) {
                continue;
            }
            // The state is tested again for each packet because an earlier request of the same
            // read may have ended the session. What follows it is then not handled, and the start
            // counts as failed.
            if (exitState() != exitRunning
                || onMessage(reinterpret_cast<const char*>(packets[i].frame.getBuffer()), packets[i].length) < 0) {
                TCP_SESSION_LOG(Error, "handle request failed.\n");
                failed = true;
            }
        }
    }
    if (failed) {
        // The channel has not received the separator yet, so it is deleted here; clearing the
        // member first keeps readPrivateFrames from reaching freed memory.
        m_separator = nullptr;
        delete separator;
        exitSession(true);
        return -1;
    }
    // From this call on the separator is no longer deleted here, and m_separator stays only as a
    // borrowed pointer for readPrivateFrames.
    if (m_interleave->setStreamSeparator(separator, true) != 0) {
        m_separator = nullptr;
        TCP_SESSION_LOG(Error, "set StreamSeparator failed ! \n");
        exitSession(true);
        return -1;
    }
    m_interleave->setExceptionCallback(
        StreamSvr::CTransportChannelInterleave::ExceptionCallback(&CRtspSvrSession::onNetException, this));
    // A failure reported meanwhile ends the session now that nothing of the
    // start touches it any more.
    int pending = 0;
    {
        // Clearing m_starting and reading the pending code under one hold of the lock loses no
        // exception: onNetException either stored its code before this point or sees m_starting
        // false and ends the session itself. The lock is released before the session is ended.
        std::lock_guard<std::recursive_mutex> guard(m_exitLock);
        m_starting = false;
        pending = m_pendingException;
    }
    if (pending != 0) {
        onNetException(pending);
    }
    return 0;
}

// Handles one request from the interleaved channel; a negative result of onMessage ends the
// session. Requests that arrive after the exit are logged in redacted form and dropped.
void CRtspSvrSession::onCommand(StreamSvr::CMediaFrame& frame)
{
    if (!frame.valid()) {
        return;
    }
    const char* text = reinterpret_cast<const char*>(frame.getBuffer());
    // The exit lock guards the exit state only: a request takes the locks of
    // the media plane, whose threads end the session (exit lock) while they
    // hold their own.
    if (exitState() != exitRunning) {
        TCP_SESSION_LOG(Info, "recv req:%s\n",
            redactedForLog(std::string(text, static_cast<size_t>(frame.size()))).c_str());
        return;
    }
    if (onMessage(text, static_cast<int>(frame.size())) < 0) {
        exitSession(true);
    }
}

// Ends the session on a connection failure, but only records the failure while onConnection is
// still at work, as ending it there would pull the channel and the separator from under the start.
void CRtspSvrSession::onNetException(int code)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_exitLock);
        if (m_starting) {
            // A code of 0 is stored as -1, because 0 in m_pendingException means that nothing is
            // pending. A later exception during the start replaces an earlier one.
            m_pendingException = code != 0 ? code : -1;
            return;
        }
    }
    if (leaveRunning(exitException)) {
        TCP_SESSION_LOG(Info, "net exception occurs, exception code(%d)\n", code);
        closeSession(true);
    }
}

// Unlike onNetException, this is not put off while m_starting is set; onConnection relies on that
// to end the session for its own failures.
void CRtspSvrSession::exitSession(bool exception)
{
    if (leaveRunning(exitEnded)) {
        TCP_SESSION_LOG(Info, "exit status,bException=%d\n", exception ? 1 : 0);
        closeSession(exception);
    }
}

// Tells whether the given table would send any track of this session elsewhere than it goes now. A
// session without a parsed URL or without multicast tracks gives false.
bool CRtspSvrSession::is_multicast_addr_update(const CMulticastConfig& table) const
{
    Infra::CGuard guard(m_sessionLock);
    if (m_urlInfo.parsed == 0) {
        TCP_SESSION_LOG(Error, "parser url failed!\n");
        TCP_SESSION_LOG(Error, "Function is_multicast_addr_update getKeyInfo fail!\n");
        return false;
    }
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    // Only the multicast table is replaced; the other settings that multicastOfMedia may read stay
    // the current ones.
    config.multicast = table;
    for (const auto& entry : m_multicast) {
        MulticastDestination current;
        // A destination that can no longer be worked out counts as a change too. For example, a
        // track stored with port 20000 that the table now puts on port 20002 gives true at once.
        if (multicastOfMedia(config, entry.first, current) != 0 || current != entry.second) {
            return true;
        }
    }
    return false;
}

void CRtspSvrSession::kill()
{
    if (leaveRunning(exitKilled)) {
        TCP_SESSION_LOG(Info, "session was killed,  cleanup....\n");
        closeSession(true);
    }
}

// Sends a zero-terminated text, such as a reply, to the client by one of two roads. It returns 0
// when the chosen road took it and -1 otherwise.
int CRtspSvrSession::sendData(const char* text)
{
    if (text == nullptr) {
        TCP_SESSION_LOG(Error, "invalid paramtert\n");
        return -1;
    }
    size_t length = strlen(text);
    // The private sender exists from the setup of a track on, so its presence alone does not
    // decide. Before playing starts, the text still goes through the interleaved channel.
    if (m_playing && m_privateSender != nullptr) {
        // Between the frames the sender writes, never inside one.
        return m_privateSender->put_other_data(text, static_cast<int>(length)) ? 0 : -1;
    }
    StreamSvr::CMediaFrame frame(length, StreamSvr::CMediaFrame::memoryPacket);
    if (!frame.valid() || m_interleave == nullptr) {
        TCP_SESSION_LOG(Error, "media frame alloc failed, alloc size=%zu \n", length);
        return -1;
    }
    frame.resize(length);
    memcpy(frame.getBuffer(), text, length);
    return m_interleave->sendCommand(frame) < 0 ? -1 : 0;
}

// Stops the traffic of the session without freeing it. Callbacks can still arrive afterwards, so
// the channels and the private sender remain until the manager deletes the session some ticks
// later.
void CRtspSvrSession::destroy_session()
{
    TCP_SESSION_LOG(Info, "CRtspSvrSession::destroy_session,media_session is %p, has back stream=%d\n",
        static_cast<void*>(m_media), m_backChannel ? 1 : 0);
    // The client reads the last reply and then the end; what it still sends
    // goes to onCommand, which drops it, until the deletion.
    bool draining = m_drainOnClose && m_sock.get() != nullptr
        && m_sock->GetType() == NetFramework::CSock::sockTypeStream && shutSendingSide(m_sock->GetHandle());
    // A draining connection keeps its channel running so that input is still read, and the
    // destructor stops it. Without m_drainOnClose, on a socket that is no stream, or when
    // shutSendingSide fails, the channel stops here.
    if (!draining && m_interleave != nullptr) {
        m_interleave->stop();
    }
    if (m_datagram != nullptr) {
        m_datagram->stop();
    }
    m_machine->stop();
    // The destructor's release of the media plane finds the sink gone.
    releaseTalkSink();
    // With a multicast channel the groups are left and the media plane is released right away.
    // Otherwise the media session is only stopped, with -1 standing for all tracks, and its
    // release waits for the destructor.
    if (m_multicastChannel != nullptr) {
        leaveMulticastGroups();
        releaseMediaPlane();
    } else if (m_media != nullptr) {
        int all = -1;
        m_media->stopMedia(&all);
    }
    // This has to stay the last step, because the session is queued for deletion from here on.
    if (m_manager != nullptr) {
        m_manager->releaseSession(this);
    }
}

// m_svcFlag takes precedence over the configuration: with the flag at 1 the result is 0x20 even if
// config.svc is on. With another flag value it is 8 when config.svc is on and 0 when it is off.
int CRtspSvrSession::algorithmOf(const RtspSvrSessionConfig& config) const
{
    return m_svcFlag == 1 ? 0x20 : (config.svc ? 8 : 0);
}

// Builds a send strategy that the caller owns, or returns null after deleting a half-configured
// one. The uniform handle policy needs both a UDP kind and RtspSvrConfigUdpSendStrategy equal to
// 1; an interleaved track gets HdlNone even with that setting.
StreamSvr::CTransportStrategy* CRtspSvrSession::createStrategy(
    int mediaIndex, int kind, const RtspSvrSessionConfig& config)
{
    bool datagram = kind == TransportInfo::udpUnicast || kind == TransportInfo::udpMulticast;
    int handlePolicy = config.RtspSvrConfigUdpSendStrategy == 1 && datagram ? NetAutoAdaptor::ChannelInfo::HdlUniform
                                                                            : NetAutoAdaptor::ChannelInfo::HdlNone;
    TCP_SESSION_LOG(Info, "mediaIndex=%d, handlePolicy=%d, enableSvc=%d \n", mediaIndex, handlePolicy,
        config.svc ? 1 : 0);
    auto* strategy = new StreamSvr::CTransportStrategy;
    StreamSvr::StreamSendStrategyConfig settings = config.streamsendstrategy_cfg;
    if (strategy->init(0, handlePolicy) != 0 || strategy->setTransStrategy(settings) != 0
        || strategy->setAlgorithm(algorithmOf(config)) != 0) {
        TCP_SESSION_LOG(Error, "mediaIndex=%d, the send strategy cannot be made\n", mediaIndex);
        delete strategy;
        return nullptr;
    }
    return strategy;
}

// The session's send strategy (with the first track only) and the replay
// media adapter go on the channel the track sends through.
int CRtspSvrSession::installSendRoad(StreamSvr::CTransportChannel& channel,
    std::unique_ptr<StreamSvr::CTransportStrategy>& strategy, const char* installed)
{
    if (strategy != nullptr) {
        TCP_SESSION_LOG(Info, "%s", installed);
        // Ownership moves only after the channel has accepted the strategy. On a refusal the
        // caller's unique_ptr frees it and m_strategyPending stays set, so a later track brings a
        // new one.
        if (channel.setTransStrategyProcessor(strategy.get()) != 0) {
            return -1;
        }
        strategy.release();
        m_strategyPending = false;
    }
    // Independent of the strategy: the adapter goes to the channel once, and until the channel
    // accepts it the session remains its owner.
    if (m_replayAdapterOwned) {
        if (channel.setMediaAdapter(m_replayAdapter) != 0) {
            return -1;
        }
        m_replayAdapterOwned = false;
    }
    return 0;
}

// Connects a track whose transport fields are already filled in to its channel. The interleaved
// channel is required for UDP tracks too, since it carries the session's requests and the talk
// data's read interval is set on it.
int CRtspSvrSession::update_transport(int mediaIndex)
{
    if (mediaIndex < 0 || mediaIndex >= trackCount || m_interleave == nullptr || m_media == nullptr) {
        TCP_SESSION_LOG(Error, "update transport failed, mediaIndex[%d] is out of range\n", mediaIndex);
        return -1;
    }
    TrackTransport& track = m_tracks[mediaIndex];
    TCP_SESSION_LOG(Info, "update_transport:mediaIndex %d, packetType %d, transType %d \n", mediaIndex,
        track.packetType, track.transKind);
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    if (track.packetType == 1 && m_backChannel && !m_recvIntervalSet) {
        // The connection reads the talk frames at the configured pace.
        m_recvIntervalSet = true;
        // Only values above 10 are passed on: 10 leaves the channel's own pace and 11 sets it. The
        // flag is set either way, so this is decided once per session.
        if (config.RtspSvrConfigOnvifRecvInterval > 10) {
            int interval = config.RtspSvrConfigOnvifRecvInterval;
            m_interleave->setOption("RecvInteval", &interval, sizeof(interval));
        }
    }
    // The first track of the session brings the send strategy of its
    // channel: frames queue in the adaptive sender, which drops them by
    // level when the client cannot take them, instead of a blocked send.
    std::unique_ptr<StreamSvr::CTransportStrategy> strategy;
    // For interleaved and unicast tracks the flag stays set until a channel accepts the strategy.
    // Multicast makes a single attempt, and a kind not listed here clears the flag without
    // building one.
    if (m_strategyPending) {
        if (track.transKind == TransportInfo::tcpInterleaved || track.transKind == TransportInfo::udpUnicast
            || track.transKind == TransportInfo::udpMulticast) {
            strategy.reset(createStrategy(mediaIndex, track.transKind, config));
            if (strategy == nullptr) {
                return -1;
            }
        } else {
            m_strategyPending = false;
        }
    }
    // Tested before any channel is changed; a strategy built above is freed on this return.
    if (!takesMediaOn(track.transKind)) {
        return -1;
    }
    switch (track.transKind) {
    case TransportInfo::tcpInterleaved: {
        m_interleave->addInterleaveChannel(track.rtpChannel, mediaIndex);
        m_interleave->addInterleaveChannel(track.rtcpChannel, mediaIndex);
        // One private sender serves all interleaved tracks of the session. A null result is not an
        // error here: setTransport then gets no private sender, just as on the UDP road.
        if (m_sourceType == 0 && m_privateSender == nullptr) {
            m_privateSender = createPrivateSender();
        }
        if (m_media->setTransport(m_interleave, m_privateSender) != 0) {
            return -1;
        }
        if (installSendRoad(*m_interleave, strategy, "tcpstrategy \n") != 0) {
            return -1;
        }
        if (m_urlInfo.urlType == urlVod || m_sourceType == 1) {
            // A recording waits for a slow client rather than lose frames.
            uint8_t bypass = 1;
            m_interleave->setStrategy(1, &bypass);
        }
        break;
    }
    case TransportInfo::udpUnicast: {
        // The first UDP track creates the datagram channel and gives it to the media session;
        // later tracks only add their sockets to it.
        if (m_datagram == nullptr) {
            m_datagram = StreamSvr::CTransportChannelIndepent::create(0);
            if (m_datagram == nullptr || m_media->setTransport(m_datagram, nullptr) != 0) {
                return -1;
            }
        }
        // A client of the dual-stack listener shows as ::ffff:a.b.c.d; the
        // media sockets are of its own family.
        std::string peer = clientAddressText();
        if (m_datagram->addDataChannel(track.rtpSock, track.rtpChannel, peer.c_str(), track.destRtpPort, true) != 0) {
            return -1;
        }
        // The channel has taken the descriptor, and -1 keeps the session from using or closing
        // that number again. The two sockets are cleared one by one, so if the RTCP socket is
        // refused it still belongs to the session while the RTP socket does not.
        track.rtpSock = -1;
        if (m_datagram->addDataChannel(track.rtcpSock, track.rtcpChannel, peer.c_str(), track.destRtcpPort, true)
            != 0) {
            return -1;
        }
        track.rtcpSock = -1;
        if (installSendRoad(*m_datagram, strategy, "udpstrategy \n") != 0) {
            return -1;
        }
        // Only the RTP channel gets the configured buffer length, and 0 leaves it as it is.
        if (config.udpSndBufLen != 0) {
            m_datagram->configDataChannel(track.rtpChannel, 0, config.udpSndBufLen);
        }
        break;
    }
    case TransportInfo::udpMulticast:
        // The destinations of multicast tracks are added by update_multicast_transport, so only
        // the strategy is placed here. Unlike in installSendRoad, a refusal does not fail the
        // track.
        if (strategy != nullptr) {
            // A refused strategy goes with this scope.
            m_strategyPending = false;
            if (m_multicastChannel != nullptr) {
                TCP_SESSION_LOG(Info, "multicaststrategy \n");
                if (m_multicastChannel->setTransStrategyProcessor(strategy.get()) == 0) {
                    strategy.release();
                }
            } else if (m_datagram != nullptr) {
                TCP_SESSION_LOG(Info, "set multicaststrategy\n");
                if (m_datagram->setTransStrategyProcessor(strategy.get()) == 0) {
                    strategy.release();
                }
            }
        }
        break;
    default:
        TCP_SESSION_LOG(Error, "mediaIndex:%d invalid transType:%d \n", mediaIndex, track.transKind);
        return -1;
    }
    set_transportbuff(mediaIndex, config);
    return 0;
}

bool CRtspSvrSession::takesMediaOn(int kind)
{
    // One kind per session, not per track: the media session sends every track through the first channel it is
    // given, and a track of the other kind lost all its frames.
    if (kind != TransportInfo::tcpInterleaved && kind != TransportInfo::udpUnicast
        && kind != TransportInfo::udpMulticast) {
        // Other kinds pass without fixing the session's channel; the switch in update_transport
        // rejects them.
        return true;
    }
    // Unicast and multicast both count as the datagram channel. After an interleaved track 0, a
    // unicast track 1 is refused, while a multicast track after a unicast one is accepted.
    int wanted = kind == TransportInfo::tcpInterleaved ? channelInterleave : channelDatagram;
    if (m_mediaChannel != channelNone && m_mediaChannel != wanted) {
        TCP_SESSION_LOG(Error, "the session sends over %s already\n", m_mediaChannel == channelDatagram ? "UDP" : "TCP");
        return false;
    }
    m_mediaChannel = wanted;
    return true;
}

// Returns a sender that works on the session's connection, or null. It is given up with Close, not
// with delete.
NetFramework::CMediaStreamSender* CRtspSvrSession::createPrivateSender()
{
    StreamSvr::initStreamSvrSenderCreaterComponent();
    Component::TComPtr<StreamSvr::CStreamSenderCreater> creater
        = Component::createComponentObject<StreamSvr::CStreamSenderCreater>(
            Component::localClassId, Component::emptyServerInfo);
    NetFramework::CMediaStreamSender* sender = creater.get() != nullptr ? creater->create() : nullptr;
    if (sender == nullptr) {
        TCP_SESSION_LOG(Error, "the private media sender cannot be made\n");
        return nullptr;
    }
    // The sender gets the plain socket pointer, so closePrivateSender detaches it before closing.
    // A sender that refused the socket here is closed without that step.
    if (sender->SetStream(m_sock.get()) != 0) {
        TCP_SESSION_LOG(Error, "the private media sender cannot take the connection\n");
        sender->Close();
        return nullptr;
    }
    return sender;
}

void CRtspSvrSession::closePrivateSender()
{
    if (m_privateSender != nullptr) {
        // Detaching comes first because Close may leave the sender alive for a while, and it must
        // not write to the connection in that time. Clearing the pointer makes a second call do
        // nothing.
        m_privateSender->DetachStream();
        // The reactor deletes it once no callback of it runs.
        m_privateSender->Close();
        m_privateSender = nullptr;
    }
}

int CRtspSvrSession::set_transportbuff(int mediaIndex, const RtspSvrSessionConfig& config)
{
    if (m_interleave == nullptr || mediaIndex < 0 || mediaIndex >= trackCount) {
        TCP_SESSION_LOG(Error, "CRtspSvrSession::set_transportbuff fail!\n");
        return -1;
    }
    // For a VOD URL over the interleaved channel this later call replaces the size onConnection
    // took from RtspSvrConfigTcpSndBufLen. In other cases nothing changes and the result is still
    // 0.
    if (m_urlInfo.urlType == urlVod && m_tracks[mediaIndex].transKind == TransportInfo::tcpInterleaved
        && config.sndbuf_len > 0) {
        int size = config.sndbuf_len;
        m_interleave->setOption("TransportOptSndBuffer", &size, sizeof(size));
    }
    return 0;
}

void CRtspSvrSession::leaveMulticastGroups()
{
    Infra::CGuard guard(m_sessionLock);
    if (m_multicastChannel != nullptr) {
        for (const auto& entry : m_multicast) {
            // The channel number is worked out again from the track: track 0 gives 0 and track 1
            // gives 2. It has to match the firstChannel that addTransport received, so callers of
            // update_multicast_transport must pass twice the media index.
            m_multicastChannel->delTransport(entry.second, 2 * entry.first);
        }
        m_multicast.clear();
    }
}

// Points a track at its multicast destination, through m_multicastChannel when the session has one
// and otherwise through its own datagram channel. Without a media session it returns 0 and records
// nothing.
int CRtspSvrSession::update_multicast_transport(
    int mediaIndex, const MulticastDestination& destination, int firstChannel)
{
    if (m_media == nullptr) {
        return 0;
    }
    if (m_urlInfo.multicast != 0 && m_multicastChannel == nullptr) {
        TCP_SESSION_LOG(Error, "get CRtspMulticastChannel failed!\n");
        return -1;
    }
    if (m_multicastChannel != nullptr) {
        // A SETUP repeated for the track moves it.
        auto known = m_multicast.find(mediaIndex);
        if (known != m_multicast.end() && known->second == destination) {
            return 0;
        }
        // The new destination is added before the old one is removed, so a refusal leaves the
        // track where it was, with its map entry unchanged.
        if (!m_multicastChannel->addTransport(currentRtspSvrSessionConfig(), destination, firstChannel)) {
            TCP_SESSION_LOG(Error, "update_multicast_transport fail!\n");
            return -1;
        }
        if (known != m_multicast.end()) {
            m_multicastChannel->delTransport(known->second, firstChannel);
        }
        m_multicast[mediaIndex] = destination;
        return 0;
    }
    // Only a session that multicasts through its own datagram channel is bound to one kind of
    // channel here.
    if (!takesMediaOn(TransportInfo::udpMulticast)) {
        return -1;
    }
    if (m_datagram == nullptr) {
        m_datagram = StreamSvr::CTransportChannelIndepent::create(0);
        if (m_datagram == nullptr || m_media->setTransport(m_datagram, nullptr) != 0) {
            TCP_SESSION_LOG(Error, "update_multicast_transport open fail!\n");
            return -1;
        }
    }
    // Unicast passes a socket at this place; -1 says that the session brings none for the group.
    if (m_datagram->addDataChannel(-1, firstChannel, destination.address.c_str(), destination.port, true) != 0) {
        TCP_SESSION_LOG(Error, "update_multicast_transport open fail!\n");
        return -1;
    }
    m_datagram->configDataChannel(firstChannel, 4, destination.ttl);
    const RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    if (config.udpSndBufLen != 0) {
        m_datagram->configDataChannel(firstChannel, 0, config.udpSndBufLen);
    }
    // Recorded only after the channel accepted it, so is_multicast_addr_update compares
    // destinations that are really in use.
    m_multicast[mediaIndex] = destination;
    return 0;
}

// Applies the algorithm from the current configuration and ignores its argument. The datagram
// channel is tried first because a UDP session has an interleaved channel as well, for its
// requests.
int CRtspSvrSession::setAlgorithm(int)
{
    if (m_datagram == nullptr && m_interleave == nullptr) {
        TCP_SESSION_LOG(Error, "CRtspSvrSession::setAlgorithm fail!\n");
        return -1;
    }
    int algorithm = algorithmOf(currentRtspSvrSessionConfig());
    if (m_datagram != nullptr) {
        TCP_SESSION_LOG(Info, "setAlgorithm udp, algorithm=%#x \n", algorithm);
        return m_datagram->setStrategy(0, &algorithm);
    }
    TCP_SESSION_LOG(Info, "setAlgorithm tcp, algorithm=%#x \n", algorithm);
    return m_interleave->setStrategy(0, &algorithm);
}

// Switches the separator to private framing for the input that follows. It gives false before
// onConnection has made the separator and after a start that failed.
bool CRtspSvrSession::readPrivateFrames()
{
    if (m_separator == nullptr) {
        return false;
    }
    m_separator->usePrivateFraming();
    return true;
}

// The member pointer tells createAuthModuleOf which configuration field holds the authentication
// type for this kind of session.
void CRtspSvrSession::createAuthModule(const char* request)
{
    createAuthModuleOf(request, &RtspSvrSessionConfig::RtspSvrConfigRtspAuthType);
}

} // namespace StreamApp
} // namespace Orvik
