// One RTSP client session: the RTSP connection and its channel, the exchange
// record, the request builder, the client request queue, the description
// parser, the media session that receives the media and the session's
// timers. The transport-dependent work is done by the subclasses through the
// slots of CRtspClientSession_IF. The session reports to its owner only by
// reactor messages; it deletes itself on the reactor after close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "net/NetFramework/NetHandler.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockStream.h"
#include "streamapp/authcenter/RtspClientAuth.h"
#include "streamapp/mediaadapter/EncryptInfo.h"
#include "streamapp/rtsp/ClientStateMachine.h"
#include "streamapp/rtsp/RtspInfo.h"
#include "streamapp/rtsp/RtspReqParser.h"
#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamapp/rtsp/client/ClientPushStreamSource.h"
#include "streamapp/rtsp/client/OnvifTalkStreamSource.h"
#include "streamsvr/media/mediasession/MediaSession.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/transport/TransportChannel.h"

namespace Orvik {
namespace StreamApp {

class CSessionAliveTimer;
class CRtspClientSession;

// The messages a session posts to its owner's handler id, with their detail.
enum RtspClientMessage {
    MSG_RTSP_FAIL = 4096,
    MSG_RTSP_READY = 4097,
    MSG_RTSP_PAUSE = 4098,
    MSG_RTSP_PLAY = 4099,
    MSG_RTSP_FINISH = 4100,
    MSG_RTSP_AUTHFAIL = 4101,
    MSG_RTSP_USRMSG = 4102,
};

// The failure details of MSG_RTSP_FAIL.
enum RtspClientFailure {
    failProtocol = 0x110A0001,
    failConnect = 0x110A0002,
    failInternal = 0x110A0003,
    failTimeout = 0x110A0004,
    failEncryptRefused = 0x110A0005,
    failBadRequest = 0x10090190,
    failUnauthorized = 0x10090191,
    failForbidden = 0x10090193,
    failServerError = 0x100901F4,
    failServerBusy = 0x100901F7,
    failRedirect = 0x1009012E,
    failOtherStatus = 0x100903E8,
};

// The session's own interface: the requests and answers first (the client
// request queue calls them), then the transport-dependent hooks.
class CRtspClientSession_IF : public IClientRequestSession {
public:
    ~CRtspClientSession_IF() override = default;
    // Adds a SETUP entry for the media section to the exchange record; 0 or -1.
    virtual int prepareSetup(int mediaIndex) = 0;
    // After the description was taken.
    virtual int on_describe_rsp() = 0;
    // After a SETUP answer configured its track.
    virtual int on_setup_rsp(uint32_t cseq, int mediaIndex) = 0;
    // Per track of the PLAY answer.
    virtual int on_play_rsp(int rtpChannel, int sequence) = 0;
    // A second two-argument hook; nothing calls it, the slots after it keep
    // their places.
    virtual int reserved1(int first, int second) = 0;
    // Stops the media and the channels, closes the timers and posts the
    // session's own close notice.
    virtual int closeTransport() = 0;
    virtual int stopMedia() = 0;
    // After the RTSP channel was created.
    virtual int on_trans_chn_create() = 0;
    // A hook without arguments or result; nothing calls it.
    virtual void reserved2() = 0;
    // Takes the adapter.
    virtual void setMediaAdapter(StreamSvr::IMediaAdapter* adapter) = 0;
    // Before the session starts again on another url: drops what the last
    // description made of the transport.
    virtual void resetTransport() = 0;
};

// Init, Play, Record, pause, Teardown, forceIFrame, attachDataProc and close
// come from the owner's thread (a redirect runs Init again on the reactor
// thread that delivered the answer), sendTalk and pushFrame from the thread
// that sends the session's media; socket readiness, the channel's messages and
// exception, timer ticks, close notices and media events from reactor
// threads. Locks:
// m_ownerLock guards m_ownerId and is taken last; m_stateLock m_state, the
// timers and the hand-over of m_connectSocket; m_resourceLock m_resourceBits;
// m_exchangeLock the exchange record, the request builder, the description
// parser, the credentials, the trace callback and the attached packet types,
// and is never held while a request is queued (the queue calls SendRequest
// under its own lock);
// m_sendLock the talk source and the push description phase; m_channelLock
// the count of ChannelHolds, which the close waits out before it ends the
// RTSP channel; m_mediaLock the media session against the channel's release.
class CRtspClientSessionImpl : public CRtspClientSession_IF,
                               public StreamSvr::IMediaEventObserver,
                               public NetFramework::CNetHandler {
public:
    typedef Infra::TFunction1<void, const char*> TraceCallback;
    enum State { stateConnecting = 0, stateRunning = 1, stateClosed = 2, stateCreated = 3 };
    // m_packetType values.
    enum { packetVx = 0, packetRtp = 2, packetVxInterleaved = 9, packetUndecided = 10 };
    // m_transProtocol values.
    enum { transUdp = 0, transTcp = 1, transMulticast = 2, transNone = 3 };
    // m_resourceBits: the close notices still awaited.
    enum { resourceSelf = 1, resourceMessageTimer = 2, resourceKeepAliveTimer = 4 };
    enum { msgCloseNotice = 1 };
    static constexpr int connectTimeoutUs = 5000000;
    // A server silent this long fails the session.
    static constexpr int64_t messageSilenceMs = 10000;
    // Redirects followed in one session before it gives up.
    static constexpr int maxRedirects = 5;
    // The longest keep-alive interval taken from a server, in seconds.
    static constexpr uint32_t maxKeepAliveSeconds = 3600;

    // Starts: connects to the url's server (socket 0 or less) or adopts the
    // socket; 0 or -1. The url may carry user and password.
    int Init(int ownerId, const char* url, int sock, int channelFlag, const TraceCallback& trace);
    // kind 1: the handle of the given stream; kind 3 (TLS, over the given
    // TLS stream or one connected with the certificate file pemPath) is not
    // offered by the reactor and fails.
    int InitEx(int ownerId, const char* url, int kind, NetFramework::CSock* sock, const char* pemPath,
        int channelFlag, const TraceCallback& trace);
    int attachDataProc(int packetType, const StreamSvr::CMediaSession::DataProc& proc);
    int detachDataProc(int packetType);
    // SETUP for every media section not set up yet, then PLAY; 0 or -1.
    int Play();
    int Teardown(int mediaIndex);
    int pause();
    int send_setup_request(int mediaIndex);
    // SETUP of the media index (-1: of every section) when not set up yet,
    // then RECORD; 0 or -1.
    int Record(int mediaIndex);
    // Asks the server for a key frame by SET_PARAMETER; true.
    bool forceIFrame();
    // The back-channel sender: in push mode the frame goes to the push
    // source, otherwise as audio to the talk source; the put's result, -1
    // when there is no talk section or source.
    int sendTalk(StreamSvr::CMediaFrame& frame, int mediaIndex);
    // Before Init: the session announces the media it is shown and records
    // them instead of playing.
    void setPushMode();
    // Push mode: the frame describes its media until the description was
    // announced, and is sent once recording; 0.
    int pushFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    // Asks for the encryption adapter after PLAY, with these settings.
    void setEncryptInfo(const EncryptInfo& info);
    // The credentials for a server that asks for Basic or Digest; a null
    // password counts as empty. 0, or -1 for a null user.
    int SetAuthrization(const char* user, const char* password);
    // The keep-alive request while streaming: rtspOptions (the default),
    // rtspGetParameter, or -1 for none. Before Init.
    void setKeepAliveMethod(int method) { m_keepAliveMethod = method; }
    // The RTP channel of the video section's SETUP answer, -1 before it.
    int videoRtpChannel() const { return m_videoRtpChannel; }
    // The owner hears nothing from now on; the session deletes itself on
    // the reactor once its close notices came.
    void close();
    // Before Init: every message for the owner is also queued in the order
    // it was raised, for an owner whose messages the reactor may run on
    // several threads at once.
    void keepOwnerMessages();
    // The queued (message, detail) pairs, oldest first; the queue is emptied.
    std::vector<std::pair<int, int>> takeOwnerMessages();

    int SendRequest(uint32_t cseq, int method) override;
    int recv_rsp(uint32_t cseq, int status, int method, const char* text) override;
    int prepareSetup(int mediaIndex) override;
    int on_describe_rsp() override;
    int on_setup_rsp(uint32_t cseq, int mediaIndex) override;
    int on_play_rsp(int rtpChannel, int sequence) override;
    int reserved1(int first, int second) override;
    int stopMedia() override;
    // Stops the media, closes the timers and posts the session's own close
    // notice; -1.
    int closeTransport() override;
    // On a reactor thread once no callback of the session runs any more:
    // destroys the RTSP channel and deletes the session.
    int handle_closed(NetFramework::CNetHandler* handler) override;
    int on_trans_chn_create() override;
    void reserved2() override;
    void setMediaAdapter(StreamSvr::IMediaAdapter* adapter) override;
    void resetTransport() override;

    int handle_output(int handle) override;
    int handle_exception(int handle) override;
    int handle_output_timeout(int handle) override;
    int handle_message(int senderId, int msg, int attach) override;

    int handleSdpEvent(int event, StreamSvr::SdpInfo* info) override;
    int handleStreamEvent(int event, StreamSvr::EventParameter* param) override;

    // The url after the credentials were taken out, and the credentials.
    struct UrlCredentials {
        std::string url;
        std::string user;
        std::string password;
        bool hasCredentials = false;
    };
    static UrlCredentials splitCredentials(const char* url);
    // The text with every Authorization value written as "***".
    static std::string maskedForLog(const std::string& text);

protected:
    CRtspClientSessionImpl();
    ~CRtspClientSessionImpl() override;

    // The RTSP message receiver of the channel.
    int recv_rtsp_msg(const char* text, int length);
    // Posts without forgetting the owner.
    void notifyOwner(int msg, int detail);
    // Forgets the owner, then posts MSG_RTSP_FAIL to it.
    void failOwner(int detail);
    // Closes the timers and marks their close notices as awaited.
    void closeTimers();

    // The RTSP channel for one use on any thread; false when there is none.
    // releaseChannel does not end the channel while a hold lives.
    class ChannelHold {
    public:
        explicit ChannelHold(CRtspClientSessionImpl& session);
        // Makes channel the session's RTSP channel and holds it; false
        // (channel left to the caller) once the session is closing.
        ChannelHold(CRtspClientSessionImpl& session, StreamSvr::CTransportChannelInterleave* channel);
        ~ChannelHold();
        ChannelHold(const ChannelHold&) = delete;
        ChannelHold& operator=(const ChannelHold&) = delete;
        explicit operator bool() const { return m_channel != nullptr; }
        StreamSvr::CTransportChannelInterleave* operator->() const { return m_channel; }
        StreamSvr::CTransportChannelInterleave* get() const { return m_channel; }

    private:
        CRtspClientSessionImpl& m_session;
        StreamSvr::CTransportChannelInterleave* m_channel = nullptr;
    };
    // Forgets the RTSP channel and, once no hold uses it, destroys it, which
    // closes the connection. Never from one of the channel's own callbacks.
    void releaseChannel();

    std::atomic<int32_t> m_videoRtpChannel { -1 };
    int32_t m_videoMediaIndex = -1;
    int32_t m_videoCodec = 4;
    int32_t m_keepAliveMethod = rtspOptions;
    // The CSeq of the last keep-alive request.
    std::atomic<uint32_t> m_keepAliveSeq { 0 };
    std::atomic<int32_t> m_keepAliveInterval { -1 };
    std::atomic<uint64_t> m_lastActivity;
    std::atomic<bool> m_keepAlivePending { true };
    // Both guarded by m_stateLock; the ids stay for the close notices.
    CSessionAliveTimer* m_keepAliveTimer = nullptr;
    int m_keepAliveTimerId = 0;
    CSessionAliveTimer* m_messageTimer = nullptr;
    int m_messageTimerId = 0;
    CRtspClientAuth m_auth;
    std::atomic<int32_t> m_tries { 0 };
    // The challenge answered: of the challenges of a 401, the strongest.
    std::string m_challenge;
    // A 401 of this session offered Digest: nothing weaker is answered.
    bool m_digestChallenged = false;
    // The url Init was given, without credentials; guarded by m_exchangeLock.
    std::string m_serverUrl;
    std::atomic<int32_t> m_redirects { 0 };
    // From a redirect until the channel to the new server exists: what the
    // old channel still delivers is dropped.
    std::atomic<bool> m_redirecting { false };
    StreamSvr::CMediaSession* m_mediaSession = nullptr;
    StreamSvr::SdpInfo m_sdpInfo;
    int32_t m_talkAudioCodec = 4;
    int32_t m_talkSampleRate = 0;
    int32_t m_talkChannels = 0;
    std::atomic<int32_t> m_talkMediaIndex { -1 };
    // Made by the media session's source-creation call on a reactor thread,
    // used by the talker's thread; guarded by m_sendLock.
    std::shared_ptr<COnvifTalkStreamSource> m_talkSource;
    int32_t m_dataSourceKind = 0;
    // Set before Init: a talk session sends on the section the device
    // offers as "sendonly".
    bool m_backChannel = false;
    bool m_talkActive = false;
    int32_t m_talkbackChannelId = 0;
    int32_t m_packetType = packetUndecided;
    bool m_rtpOptimizing = true;
    std::unique_ptr<CClientPushStreamSource> m_pushSource;
    // Guarded by m_sendLock: frames describe the pushed media until then.
    bool m_pushAnnounced = false;
    CClientStateMachine m_requestState;
    RtspInfo m_exchange;
    std::atomic<uint32_t> m_nextCseq { 1 };
    std::atomic<int32_t> m_lastMethod { rtspUnknown };
    StreamSvr::CSdpParser m_sdpParser;
    // The url's device form, read at every start; guarded by m_exchangeLock.
    RtspUrlInfo m_urlInfo;
    // Large; null from the close on, so that a closed session waiting for
    // its deletion holds little. Guarded by m_exchangeLock.
    std::unique_ptr<CRtspReqParser> m_requestBuilder;
    // Made on a reactor thread when the connection completes, read by the
    // owner's requests and the close.
    std::atomic<StreamSvr::CTransportChannelInterleave*> m_rtspChannel { nullptr };
    NetFramework::CSockStream m_connectSocket;
    int32_t m_transProtocol = transNone;
    Infra::CSimpleMutex m_ownerLock;
    int m_ownerId = 0;
    // Under m_ownerLock.
    bool m_keepOwnerMessages = false;
    std::vector<std::pair<int, int>> m_ownerMessages;
    TraceCallback m_traceCallback;
    EncryptInfo m_encryptInfo = {};
    bool m_encryptRequested = false;
    int32_t m_resourceBits = 0;
    int32_t m_state = stateCreated;
    Infra::CSimpleMutex m_stateLock;
    Infra::CSimpleMutex m_resourceLock;
    Infra::CSimpleMutex m_exchangeLock;
    // Serialises forceIFrame.
    Infra::CSimpleMutex m_requestLock;
    Infra::CSimpleMutex m_sendLock;
    // Held by Play while it asks, and by a redirect while it begins the new
    // round: a fast server's redirect of the SETUP never resets the session
    // between that SETUP and its PLAY (the PLAY then went out in the new
    // round's first state and failed the session).
    std::recursive_mutex m_roundLock;
    std::mutex m_channelLock;
    std::condition_variable m_channelIdle;
    // Taken by the close's media stop and destruction of the media session,
    // and by the release of the RTSP channel before it ends the channel the
    // media session may point to.
    std::mutex m_mediaLock;
    int m_channelUsers = 0;
    // Set by the close: no channel is made the session's after it, so none
    // reaches the media session the close destroys.
    bool m_channelsEnded = false;
    bool m_pushMode = false;

    // Receive buffer sizes of the UDP media sockets and of the RTSP
    // connection, set by the facade; 0 keeps the system's.
    int32_t m_udpRecvBufSize = 0;
    int32_t m_tcpRecvBufSize = 0;

    // The RTSP connection's peer, guarded by m_exchangeLock, and its family
    // (1 IPv4, 2 IPv6; 0 before the connection), taken when the channel is
    // made: UDP media are bound for and taken from that address, not from
    // another one the server's name may have.
    NetFramework::CSockAddrStorage m_serverAddress;
    std::atomic<int32_t> m_ipFamily { 0 };

private:
    int init_client_request(const char* url, const TraceCallback& trace);
    // The start's first steps, for either kind: the request prepared, then the owner stored.
    int prepareStart(int ownerId, const char* url, const TraceCallback& trace);
    // The server address of the url; -1, logged, when it cannot be read.
    int resolveUrl(NetFramework::CSockAddrStorage& address);
    int create_trans_channel(int flag, const Memory::TSharedPtr<NetFramework::CSock>& sock);
    void SendFirstCmd();
    uint32_t send_method_request(int method);
    void onCommand(StreamSvr::CMediaFrame& frame);
    void onChannelException(int error);
    int create_media();
    // The media session's send source: the push source, or a new talk source
    // with the device's description.
    StreamSvr::ILiveStreamSource* createSendSource(const char* id);
    // Parses the description into the parser, sdpInfo and the media; false
    // when it is empty, too long or failed (the owner was told).
    bool takeDescription(const std::string& description);
    // The first video section with a known codec, once; under m_exchangeLock.
    void findVideoSection();
    void onAnnounceRsp(int status);
    // on_describe_rsp; false when it failed (the owner was told).
    bool describedTransport();
    // After PLAY or RECORD was answered: keep-alive on, message check off,
    // the owner told.
    void onStreaming();
    void onOptionsRsp(int status);
    void onDescribeRsp(int status);
    void onSetupRsp(uint32_t cseq);
    void onUnauthorized(uint32_t cseq, const char* text);
    // Sends method again with credentials; its CSeq, or -1.
    int authorize(int method);
    // Removes the Authorization lines of every request; under m_exchangeLock.
    void dropAuthorization();
    // 1 when status is no redirect, 0 when it was followed or reported, -1
    // when the session could not be reset.
    int redirect(int status);
    // -1 when the request queue had finished.
    int session_reset();
    // The credentials stay only for a server at the same host and port.
    void keepCredentialsFor(const std::string& url);
    // A request of the server, read by a fresh request reader.
    void onServerRequest(const char* text, int length);
    void onNotice(const std::string& body);
    // The request with the Digest Authorization line; empty when none can be made.
    std::string add_digest_auth(const std::string& request);
    void dropConnectSocket();
    void onPlayRsp();
    void onTeardownRsp();
    void startKeepAlive();
    void keepAlive();
    void messageAlive();
    bool isConnectHandle(int handle);
    std::string urlForLog();

    // The facade prepares the session before Init (options, extra headers,
    // credentials) and sends the user-defined requests.
    friend class CRtspClientSession;
    // Handed to the media session when Init makes it.
    bool m_sumVerifyOptimizing = false;
    // Under m_exchangeLock: the CSeqs of user-defined requests still
    // unanswered; their answers match no queued request and are let pass.
    std::set<uint32_t> m_userDefinedCseqs;
    // Takes the CSeq out of m_userDefinedCseqs; false when it was not there.
    bool takeUserDefinedAnswer(uint32_t cseq);
    // Under m_exchangeLock: the packet types with a frame procedure attached.
    std::set<int> m_dataPacketTypes;
    // Encryption was asked for and the media cannot be decrypted: the frame
    // procedures go, so that nobody takes the encrypted frames for plain ones.
    void detachDataProcs();
};

} // namespace StreamApp
} // namespace Orvik
