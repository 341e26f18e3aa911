// The server session of a client that speaks RTSP on its own TCP
// connection: reads requests (and the RTP/RTCP interleaved with them) from
// the connection, sends replies, binds each set-up track to TCP
// interleaving, unicast UDP or a multicast group, chooses the
// authentication module and tears the connection down.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/Memory/SharedPtr.h"
#include "net/NetFramework/Sock.h"
#include "streamapp/rtsp/server/SvrSessionBase.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace NetFramework {
class CMediaStreamSender;
} // namespace NetFramework
namespace StreamSvr {
class CTransportChannelIndepent;
class CTransportChannelInterleave;
class CTransportStrategy;
} // namespace StreamSvr
namespace StreamApp {

class CSessionSeparator;

// Given by the host with a handed-over connection and carried unchanged to
// the session that takes it.
struct ConnectionRecord {
    // 1: a connection the host has authenticated already.
    int32_t kind = 2;
    void* object = nullptr;
    void* sharedCount = nullptr;
    int32_t words[8] = {};
};

class CRtspSvrSession;

// Who made a session and deletes it once it has ended; it may do so only
// when no callback of the session can run any more (some seconds later).
class ISvrSessionManager {
public:
    virtual ~ISvrSessionManager() = default;
    virtual void releaseSession(CRtspSvrSession* session) = 0;
};

// Reactor threads deliver messages, exceptions and ticks; m_exitLock guards
// the exit state alone, so that the close routine runs once, and is held
// around nothing else; the base's session lock guards SETUP.
class CRtspSvrSession : public CSvrSessionBase {
public:
    explicit CRtspSvrSession(ISvrSessionManager* manager);
    ~CRtspSvrSession() override;

    // Starts the session on an accepted connection whose first bytes were
    // read already; -1 (the caller drops the connection) on failure.
    int onConnection(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* preRead, int length,
        const ConnectionRecord* record);
    // Ends the session as the manager does on a forced stop.
    void kill();
    // Whether a multicast destination of this session differs (address,
    // port or TTL) from the table's entry for its URL's channel, stream and
    // media index, or the entry is gone; false without URL information.
    bool is_multicast_addr_update(const CMulticastConfig& table) const;

    int setAlgorithm(int algorithm) override;
    int sendData(const char* text) override;
    void destroy_session() override;
    int update_transport(int mediaIndex) override;
    void exitSession(bool exception) override;
    int update_multicast_transport(int mediaIndex, const MulticastDestination& destination, int firstChannel) override;
    void createAuthModule(const char* request) override;
    bool readPrivateFrames() override;
    // A playback's send buffer on the connection: 0, -1 without the
    // connection's channel or for an index out of range.
    int set_transportbuff(int mediaIndex, const RtspSvrSessionConfig& config);

private:
    // 0x20 for an SVC description, 8 with the SVC setting, else 0.
    int algorithmOf(const RtspSvrSessionConfig& config) const;
    // Initialised with the configured send-strategy settings and the
    // algorithm; null (logged) when it cannot be.
    StreamSvr::CTransportStrategy* createStrategy(int mediaIndex, int kind, const RtspSvrSessionConfig& config);
    // Writes a source's frames and, while playing, the texts straight to
    // the connection; null (logged) when none can be made.
    NetFramework::CMediaStreamSender* createPrivateSender();
    int installSendRoad(StreamSvr::CTransportChannel& channel,
        std::unique_ptr<StreamSvr::CTransportStrategy>& strategy, const char* installed);
    void closePrivateSender();
    void onCommand(StreamSvr::CMediaFrame& frame);
    // Removes this session's destinations from a multicast URL's channel.
    void leaveMulticastGroups();
    void onNetException(int code);
    // Whether the media session sends through the channel of this transport
    // kind (the first track's); false (logged) for the other channel.
    bool takesMediaOn(int kind);

    StreamSvr::CTransportChannelInterleave* m_interleave = nullptr;
    StreamSvr::CTransportChannelIndepent* m_datagram = nullptr;
    enum { channelNone, channelInterleave, channelDatagram };
    // The channel the media session sends through.
    int m_mediaChannel = channelNone;
    // The connection's reader, owned by its transport, which keeps it while
    // requests come in.
    CSessionSeparator* m_separator = nullptr;
    ISvrSessionManager* const m_manager;
    Memory::TSharedPtr<NetFramework::CSock> m_sock;
    std::map<int, MulticastDestination> m_multicast;
    // The next transport update brings the send strategy.
    bool m_strategyPending = true;
    bool m_recvIntervalSet = false;
    // Made for the first TCP track of a source of type 0; closed after the
    // media session has let it go.
    NetFramework::CMediaStreamSender* m_privateSender = nullptr;
    // While onConnection runs, a connection failure is kept for its end.
    bool m_starting = true;
    int32_t m_pendingException = 0;
    ConnectionRecord m_record;
};

} // namespace StreamApp
} // namespace Orvik
