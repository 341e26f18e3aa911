// The server session configuration: the one record every server session, the
// source procedures and the multicast channels read. The service loader
// fills its copy field by field and hands sessions a copy of the whole.
// A default record is made when the library loads.
#pragma once

#include <cstdint>

#include "base/Infra3/Function.h"
#include "streamapp/config/ConfigRecords.h"
#include "streamsvr/media/data/DataSource.h"
#include "streamsvr/transport/TransportStrategy.h"

namespace Orvik {
namespace StreamApp {

// Maps a request URL into the output (size bytes); the output or null.
typedef Infra::TFunction3<char*, const char*, char*, int> UrlMapProc;
// Maps a request URL into the output (size bytes) and answers the source
// type: 0 or 1 a source of that kind, 2 a failure.
typedef Infra::TFunction3<int, const char*, char*, int> SrcTypeProc;
struct SessionInfo;
// (event number, the session's description, unused).
typedef Infra::TFunction3<void, int, const SessionInfo*, void*> SessionEventProc;
// (verdict out, request text, client address, unused); 0 when the hook
// decided. Verdict 1: the server checks the credentials itself; 0: the host
// has authorised the request; anything else refuses it.
typedef Infra::TFunction4<int, int*, const char*, const char*, const char*> AuthHookProc;
// (source id) → the back channel's stream sink (an IStreamSink*), or null.
typedef Infra::TFunction1<void*, const char*> StreamSinkCreateProc;

// One exchange as the host's message procedures see it. The pre-message
// procedure gets {request, "", 0, null}; the message procedure the request,
// the reply (null at the session's close), the state (2; for TEARDOWN 0,
// or 1 when no reply exists) and the session's description.
struct RtspMsgIn {
    const char* request;
    const char* response;
    int32_t state;
    const SessionInfo* session;
};
// What a message procedure leaves: the pre-message procedure a status and
// a replacement request in message; the message procedure a replacement
// reply in message, else a status, else the text "OffLine" with a user code.
struct RtspMsgOut {
    int32_t status;
    // size bytes, zeroed before the call.
    char* message;
    int32_t size;
    char text[24];
    int32_t userCode;
};
// 0 when the procedure's outcome is to be applied.
typedef Infra::TFunction2<int, const RtspMsgIn*, RtspMsgOut*> RtspMsgProc;
class IAuthModule;
// (request text, auth type) → the session's module (released through its
// release), or null for the server's own.
typedef Infra::TFunction2<IAuthModule*, const char*, int> AuthCreateProc;
struct RtspUrlInfo;
// (URL, information out) → 0 when the host filled the information.
typedef Infra::TFunction2<int, const char*, RtspUrlInfo*> UrlParserProc;

struct RtspSvrSessionConfig {
    enum AuthType { authNone = 0, authBasic = 1, authDigest = 2, authAlter = 3, authUnset = 4 };

    int32_t rtpStartPort = 20000;
    int32_t rtpEndPort = 40000;
    // -1: no limit.
    int32_t maxConns = -1;
    int32_t timeZone = 13;
    int32_t RtspSvrConfigTcpSndBufLen = 0;
    int32_t RtspSvrConfigTcpRcvBufLen = 0;
    // Seconds.
    int32_t keepAliveTimeout = 60;
    // The listener's address family: 1 IPv4, 2 IPv6.
    int32_t reserved = 1;
    bool RtspSvrConfigNeedRtcp = true;
    bool svc = false;
    int32_t RtspSvrConfigRtspAuthType = authUnset;
    int32_t RtspSvrConfigRtspOverHttpAuthType = authUnset;
    UrlMapProc RtspSvrConfigUrlMapProc;
    CMulticastConfig multicast;
    int32_t RtspSvrConfigOnvifAuthType = authUnset;
    // 0 StrategyNone, 1 StrategyUniform.
    int32_t RtspSvrConfigUdpSendStrategy = 0;
    bool RtspSvrConfigPlaybackBlock = false;
    int32_t mtu = 1460;
    int32_t RtspSvrConfigOnvifRecvInterval = -1;
    // Bit set of the session states to report.
    int32_t RtspSvrConfigSubcribeRtspState = 0;
    bool RtspSvrConfigChannelAuth = false;
    AuthHookProc RtspSvrConfigAuthHookProc;
    StreamSvr::StreamSendStrategyConfig streamsendstrategy_cfg;
    int32_t sndbuf_len = 0;
    uint8_t transportSupport = 0xFF;
    bool RtspSvrConfigSendKeepAliveEnable = false;
    int32_t mediaflow[4] = {0, 0, 0, 0};
    int32_t udpSndBufLen = 0;
    int32_t configCode40 = 0;
    SessionEventProc eventProc;
    SrcTypeProc RtspSvrConfigSrcTypeProc;
    StreamSvr::CDataSource::LiveStreamCreateProc liveStreamCreateProc;
    StreamSvr::CDataSource::VodStreamCreateProc vodStreamCreateProc;
    StreamSinkCreateProc streamSinkCreateProc;
    // Makes the transformats of the sessions' tracks; the service loader
    // installs the server library's.
    StreamSvr::TransformatCreateProc transformatProc;
    RtspMsgProc RtspSvrConfigRtspMsgProc;
    RtspMsgProc RtspSvrConfigRtspMsgPreProc;
    AuthCreateProc authCreateProc;
    UrlParserProc RtspSvrConfigUrlParserProc;

    // What the service loader takes from the records once all are read.
    void applyConfigs(const CRtspConfig& rtsp, const CNtpConfig& ntp, const CEncodeConfig& encode,
                      const CMulticastConfig& multicastConfig);
};

// The record made at load time, before any session exists.
const RtspSvrSessionConfig& defaultRtspSvrSessionConfig();

// The record sessions read at each use (a copy, since the server replaces it
// as a whole); the default one until the first set. Any thread.
RtspSvrSessionConfig currentRtspSvrSessionConfig();
void setRtspSvrSessionConfig(const RtspSvrSessionConfig& config);

} // namespace StreamApp
} // namespace Orvik
