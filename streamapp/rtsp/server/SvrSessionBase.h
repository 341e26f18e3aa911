// The protocol logic of one server-side RTSP 1.0 session, shared by the
// connection kinds (RTSP on its own TCP connection, RTSP in HTTP): admission
// against the connection limit, the keep-alive watch, the request state
// machine, authentication, each method's handling, the SDP answer, the
// per-track transports and the media session that carries the streams. The
// connection kind delivers complete request texts and sends reply texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "base/Infra3/SimpleMutex.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "streamapp/authcenter/AuthModule.h"
#include "streamapp/config/MulticastDestination.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/rtsp/RtspInfo.h"
#include "streamapp/rtsp/RtspRspParser.h"
#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamapp/rtsp/server/ServerStateMachine.h"
#include "streamapp/rtsp/server/SessionEventHandler.h"
#include "streamsvr/media/mediasession/MediaSession.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

namespace Orvik {
namespace StreamApp {

class CSessionAliveTimer;
class CRtspMulticastChannel;
class IStreamSink;

// The request asks for the audio back channel: a "Require" header names
// the back-channel feature tag.
bool requiresBackChannel(const std::string& request);

// The destination a SETUP's multicast Transport gives a track: the group
// the client names (else the entry's), its port (else the port the
// description gave the track, when the client named no group), its TTL
// (else the entry's; 1 without an entry), which may not exceed the entry's.
// 0, or 461 for a destination that is no group, no port or a TTL above the cap.
int multicastDestinationOf(const TransportInfo& transport, const MulticastItemConfig* entry, int descriptionPort,
    MulticastDestination& destination);

// Reactor threads: the connection's (requests), the source's and the
// transports' (media events), the shared timer's (keep-alive ticks). The
// state machine hands over one request at a time; m_sessionLock (recursive)
// guards the request handling state against the media events that answer
// or release a request (SDP ready, source ready) and the close. Lock order:
// the connection's receiving, then the session lock, then the media
// session's, the channels' and transports' and the sources' locks. A media
// event comes holding a transport's or a source's lock, so the session's
// end it asks for runs on the state machine's thread, never in the event.
class CSvrSessionBase : public CRtspSvrSession_IF, public StreamSvr::IMediaEventObserver {
public:
    enum { trackCount = 8 };
    enum NoticeReason { noticeEncodeChanged = 0, noticeFileOver = 1, noticeInternalError = 2, noticeNone = 3 };
    // Bytes of the buffers the host's message procedures fill.
    enum { msgBufferSize = 4096 };
    enum { kindPrivateFrames = 3 };
    enum ExitState { exitRunning = 0, exitEnded = 1, exitException = 3, exitKilled = 4 };
    // Milliseconds of a steady clock; tests give their own.
    typedef int64_t (*Clock)();

    CSvrSessionBase();
    ~CSvrSessionBase() override;

    // One complete message of the connection: 0 to go on, -1 when the
    // connection must end.
    int onMessage(const char* text, int length);

    int handleRequest(uint32_t cseq, int status, int method, const std::string& given) override;
    int sendResponse(uint32_t cseq, int method, int status) override;

    virtual int setAlgorithm(int algorithm);
    virtual int sendData(const char* text);
    virtual void destroy_session();
    virtual int update_transport(int mediaIndex);
    void exitSession(bool exception) override;
    virtual int update_multicast_transport(int mediaIndex, const MulticastDestination& destination, int firstChannel);
    virtual void createAuthModule(const char* request);
    // Moves the connection's reading to private frames for a back channel
    // set up with them; false when the connection cannot.
    virtual bool readPrivateFrames();

    int handleSdpEvent(int event, StreamSvr::SdpInfo* info) override;
    int handleStreamEvent(int event, StreamSvr::EventParameter* param) override;

    // The keep-alive check; the timer calls it.
    void onKeepAliveTick();

    static int sessionCount() { return s_sessionCount.load(); }
    static void setClock(Clock clock);
    static int64_t now();

    int rtspState() const { return m_machine->getState(); }
    // The description the manager's dump reads (method DESCRIBE, state 2).
    void describe(SessionInfo& info) const;
    // The media session's source type and the bytes sent since the last
    // call, and whether the session carries a back channel; false without a
    // media session.
    bool takeFlow(int& sourceType, uint64_t& sentBytes, bool& backChannel);
    bool authorised() const { return m_authorised; }
    int exitState() const;

protected:
    // One set-up track.
    struct TrackTransport {
        int32_t transKind = -1;
        int32_t packetType = -1;
        int32_t rtpChannel = -1;
        int32_t rtcpChannel = -1;
        int32_t clientRtpPort = 0;
        int32_t clientRtcpPort = 0;
        int32_t rtpSock = -1;
        int32_t rtcpSock = -1;
        int32_t destRtpPort = 0;
        int32_t destRtcpPort = 0;
        std::string destination;
        int32_t ttl = 0;
    };

    // The close routine: event and notices to the host, the keep-alive
    // timer stopped, then destroy_session. The connection kind runs it once.
    void closeSession(bool exception);
    // The session's module from now on (owned) and the auth type it serves.
    // host: the host's procedure made it.
    void installAuthModule(IAuthModule* module, int authType, bool host = false);
    // The module for a request of the connection kind whose auth type for
    // plain (not ONVIF) accounts is the record's plainType field.
    void createAuthModuleOf(const char* request, int32_t RtspSvrSessionConfig::*plainType);
    // Stops and releases the media session; the connection kind calls it
    // before its transport channels go.
    void releaseMediaPlane();
    // Detaches the talk frames and stops the talk sink, once whoever calls.
    void releaseTalkSink();
    // A server UDP port pair within the configured RTP range: the RTP port
    // even. -1 when none binds.
    int openPortPair(int family, int& rtpPort, int& rtcpPort, int& rtpSock, int& rtcpSock);
    // Moves the exit state from running; false when it had left it already,
    // so that the connection kind's close runs once.
    bool leaveRunning(int state);

    StreamSvr::CMediaSession* m_media = nullptr;
    // A multicast URL's shared channel (not owned), which m_media is while
    // the session uses it; kept until the session's end deletes a parked one.
    CRtspMulticastChannel* m_multicastChannel = nullptr;
    int32_t m_packetType = -1;
    bool m_sourceReady = false;
    bool m_sdpAnswered = false;
    // The DESCRIBE asked for the back channel (never for a multicast URL).
    bool m_backChannel = false;
    mutable Infra::CSimpleMutex m_sessionLock;
    TrackTransport m_tracks[trackCount];
    NetFramework::CSockAddrStorage m_peer;
    RtspUrlInfo m_urlInfo;
    std::string m_sessionUrl;
    CRtspRspParser m_parser;
    StreamSvr::CSdpParser m_sdp;
    RtspInfo m_info;
    CServerStateMachine* m_machine;
    // The connection kind of the host's record: 1 needs no authentication.
    int32_t m_connectionKind = 2;
    int32_t m_noticeReason = noticeNone;
    // Set by PLAY and the close under the session lock; read without it by
    // the keep-alive tick's send on a reactor thread.
    std::atomic<bool> m_playing{false};
    int32_t m_svcFlag = 0;
    // What the host's source-type procedure answered (2 without one).
    int32_t m_sourceType = 2;
    // The session ends after a last reply that the client must be able to
    // read: the connection kind shuts its sending side and reads and drops
    // what still comes until the session is deleted, instead of closing
    // over unread bytes, which makes the kernel send a reset.
    std::atomic<bool> m_drainOnClose { false };
    // The replay-extension adapter of a token playback sent as RTP over the
    // RTSP connection or UDP: made at its first SETUP, owned here until the
    // channel of the track takes it (the channel outlives the media session,
    // whose events are the last users of the pointer).
    StreamSvr::IMediaAdapter* m_replayAdapter = nullptr;
    bool m_replayAdapterOwned = false;
    // CSeq of the PLAY that started the current run, for the adapter.
    int32_t m_replayPlayCseq = -1;
    // Guards the exit state, and what a connection kind keeps beside it,
    // around nothing else: the media plane's threads end the session while
    // they hold their own locks.
    mutable std::recursive_mutex m_exitLock;
    int32_t m_exitState = exitRunning;

protected:
    // The enabled RTP (or RTPAudio) multicast entry of the URL's channel and
    // stream, null for none.
    const MulticastItemConfig* multicastEntry(const RtspSvrSessionConfig& config, bool audio) const;
    // The configured destination of a track of the URL's channel and stream:
    // the entry's group and TTL (1 when it sets none), its port plus 2 x the
    // media index (minus 2 for the RTPAudio entries of tracks 1 and 2). -1
    // (logged) for none.
    int multicastOfMedia(const RtspSvrSessionConfig& config, int mediaIndex, MulticastDestination& out) const;
    // Token playback URLs, whose RTP clients get the replay extension.
    static constexpr const char* tokenPlaybackUrl = "cam/playback?token=";
    // The track's frames go through the installed replay adapter.
    bool replayPacked(const TrackTransport& track) const;
    // Hands the installed replay adapter the description, the PLAY's CSeq,
    // the end flag and the time zone.
    void updateReplayAdapter(int32_t playEnd);
    // The client's address, an IPv4 one without its "::ffff:".
    std::string clientAddressText() const;

private:
    struct Current {
        uint32_t cseq = 0;
        int32_t method = rtspUnknown;
        std::string text;
    };

    // Answers the request in hand; an error answer with closeOnError ends
    // the RTSP state.
    void answer(int status, bool closeOnError = true);
    // answer, then the end of the session; -1.
    int refuse(int status);
    // exitSession, or inside a media event of this session its post to the
    // machine's thread.
    void endSession(bool exception);
    // 1 to go on, -1 when the request was answered.
    int checkAuthority(const RtspSvrSessionConfig& config);
    // Answers with the module's challenge; 1 instead, to go on, when the
    // module needs none and noneLetsIn (a host's module).
    int challenge(int status, bool noneLetsIn = false);
    // The stream a request asks for; the host's URL procedures read it while
    // the channel check is on.
    static void streamOfRequest(const RtspSvrSessionConfig& config, const std::string& request, AuthStream& stream,
        bool& hostParsed);
    int handleDescribe(const RtspSvrSessionConfig& config);
    int answerDescribe(const StreamSvr::SdpInfo& info);
    // A multicast URL's description: the tracks the entries serve, each
    // with its group, port and TTL.
    void describeGroups(const RtspSvrSessionConfig& config);
    // The description of a "TsOverRtp" URL: one MPEG-TS media (payload 33)
    // for the video, and a second one when the source has AAC sound.
    void describeTsOverRtp();
    // The kind of the source's description: kindPrivateFrames when none of
    // its media is of a codec that standard RTP payloads carry.
    int sdpKind() const;
    // The stream kind text of the session's events ("talk", "live", "vod"),
    // null for a URL of neither type.
    const char* streamKindText() const;
    int handleSetup();
    int setupTrack(const RtspSvrSessionConfig& config);
    int handlePlay();
    int handlePause();
    int handleTeardown();
    int handleSetParameter();
    // The first SDP media whose control occurs in the text (a URL), -1 for none.
    int mediaOfControl(const std::string& text) const;
    // The first SDP media whose control contains the text, -1 for none.
    int mediaWithControl(const std::string& text) const;
    // The track id (0 to 7) of the first media whose control occurs in the
    // URL, -1 for none (the aggregate URL).
    int trackOfUrl(const std::string& url) const;
    void notifySessionEvent(int event, int state, int method);
    // The message procedure's call for a reply (null at the close): the
    // reply to send, maybe the host's replacement.
    std::unique_ptr<char[]> notifyRtspMsg(const RtspSvrSessionConfig& config, uint32_t cseq, int method,
        std::unique_ptr<char[]> reply);
    // A GET_PARAMETER request to the client with a "text/parameters" body.
    std::unique_ptr<char[]> noticeRequest(const std::string& body) const;
    // false when the client's address is unknown ("0.0.0.0" is given).
    bool fillSessionInfo(SessionInfo& info, int state, int method) const;
    // The talk sink for the session URL, started; false (logged) when none.
    bool createTalkSink(const RtspSvrSessionConfig& config);
    // Each valid frame the client sends on the back channel (the media
    // plane's receiving thread, under its data sink's lock).
    void onTalkFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    // The SDP media of a track is the back channel the client sends on.
    bool isBackChannelTrack(int mediaIndex) const;
    // Whether the client's packets of a track interleaved with this packet
    // type can be read beside those of the tracks set up before: from a
    // back channel's private frames on, the connection reads no standard
    // interleaving (the client's reports of a standard track would be
    // misread), and the other way round.
    bool interleavingAgrees(int mediaIndex, int packetType) const;

    static std::atomic<int> s_sessionCount;

    Current m_current;
    IAuthModule* m_authModule = nullptr;
    // The module is the host's (authCreateProc), or ours.
    bool m_hostAuthModule = false;
    CAuthModule* m_ownAuthModule = nullptr;
    bool m_authCreated = false;
    int32_t m_authType = RtspSvrSessionConfig::authUnset;
    bool m_authorised = false;
    // Failed logins since the last accepted one.
    int m_failedLogins = 0;
    AuthStream m_authorisedStream;
    // The stream DESCRIBE asked for: what the session's later requests see.
    bool m_streamFixed = false;
    AuthStream m_sessionStream;
    RtspExtraHeaderList m_challenge;
    bool m_setupPending = false;
    CSessionAliveTimer* m_aliveTimer = nullptr;
    int32_t m_keepAliveTimeout = 60;
    std::atomic<int64_t> m_lastActivity { 0 };
    std::atomic<bool> m_activityPending { true };
    bool m_disconnectOnEncodeChange = false;
    // The CSeq of the keep-alive requests the server sends itself.
    std::atomic<uint32_t> m_keepAliveCseq { 0 };
    // sdpKind of the source's description, taken when DESCRIBE is answered.
    int32_t m_sdpKind = 0;
    std::mt19937 m_random;
    // Guards the talk sink pointer against the receiving thread's frames;
    // the sink is stopped (which may delete it) outside of it, exactly once.
    std::mutex m_talkLock;
    IStreamSink* m_talkSink = nullptr;
    bool m_talkAttached = false;
};

} // namespace StreamApp
} // namespace Orvik
