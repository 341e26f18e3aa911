#include "streamapp/rtsp/client/RtspClientSessionImpl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/Infra3/Time.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "streamapp/mediaadapter/MediaAdapterFactory.h"
#include "streamapp/mediaadapter/MikeyAdapter.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspRspParser.h"
#include "streamapp/rtsp/TransformatFactory.h"
#include "streamapp/rtsp/client/SessionAliveTimer.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/util/LogRedact.h"
#include "streamsvr/protocol/VXSeparator.h"

#define SESSION_LOG(severity, format, ...) RTSP_LOG(this, "RtspClientSession", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

using NetFramework::CSock;
using NetFramework::CSockStream;
using StreamSvr::CMediaFrame;
using StreamSvr::CMediaSession;

namespace {

uint64_t now() { return Infra::CTime::monotonicMilliseconds(); }

// Milliseconds since then; negative when another thread set then just now.
int64_t since(uint64_t then) { return static_cast<int64_t>(now() - then); }

// The message timer checks the set-up phase every tick.
constexpr int messageCheckSeconds = 10;
constexpr int maxPacketSize = 1460;
// The packet type whose tracks are RTP as well as those of packetRtp.
constexpr int packetRtpPrivate = 5;

// PLAY and RECORD ask for the whole stream from its start until the caller
// says otherwise.
RtspInfo initialExchange()
{
    RtspInfo info;
    info.play.range.kind = RangeInfo::npt;
    info.record.range.kind = RangeInfo::npt;
    return info;
}

bool isRtpPacketType(int packetType) { return packetType == 2 || packetType == packetRtpPrivate; }

} // namespace

CRtspClientSessionImpl::CRtspClientSessionImpl()
    : m_lastActivity(now())
    , m_requestState(*this)
    , m_exchange(initialExchange())
    , m_requestBuilder(new CRtspReqParser)
{
    SESSION_LOG(Info, "Rtsp client session create!\n");
}

CRtspClientSessionImpl::~CRtspClientSessionImpl()
{
    if (m_mediaSession != nullptr) {
        CMediaSession::destroy(m_mediaSession);
    }
    SESSION_LOG(Info, "Rtsp client session closed!\n");
}

CRtspClientSessionImpl::UrlCredentials CRtspClientSessionImpl::splitCredentials(const char* url)
{
    UrlCredentials result;
    result.url = url;
    if (result.url.size() < 8) {
        return result;
    }
    const char* slash = strchr(url + 8, '/');
    const char* at = strchr(url + 8, '@');
    if (at == nullptr || (slash != nullptr && slash < at)) {
        return result;
    }
    char user[256] = {};
    char password[256] = {};
    char rest[1024] = {};
    int fields = sscanf(url, "rtsp://%127[^:]:%127[^@]@%1023s", user, password, rest);
    size_t userLength = strlen(user);
    if (fields == 3 && userLength > 0) {
        result.user = user;
        result.password = password;
        result.url = std::string("rtsp://") + rest;
        result.hasCredentials = true;
    } else if (fields == 1 && userLength > 0 && strncmp(url + 7 + userLength, ":@", 2) == 0) {
        char prefix[256] = {};
        if (sscanf(url, "rtsp://%255[^@]@%1023s", prefix, rest) == 2) {
            result.user = user;
            result.url = std::string("rtsp://") + rest;
            result.hasCredentials = true;
        }
    } else if (fields == 0) {
        const char* empty = strstr(url + 7, ":@");
        if (empty == nullptr) {
            if (sscanf(url, "rtsp://:%255[^@]@%1023s", password, rest) == 2) {
                result.password = password;
                result.url = std::string("rtsp://") + rest;
                result.hasCredentials = true;
            }
        } else {
            result.url.erase(static_cast<size_t>(empty - url), 2);
        }
    }
    return result;
}

std::string CRtspClientSessionImpl::maskedForLog(const std::string& text) { return StreamSvr::redactedForLog(text); }

std::string CRtspClientSessionImpl::urlForLog()
{
    Infra::CGuard guard(m_exchangeLock);
    return CRtspUrlParser::redacted(m_exchange.url);
}

void CRtspClientSessionImpl::notifyOwner(int msg, int detail)
{
    int owner = 0;
    {
        Infra::CGuard guard(m_ownerLock);
        owner = m_ownerId;
        if (owner != 0 && m_keepOwnerMessages) {
            m_ownerMessages.emplace_back(msg, detail);
        }
    }
    if (owner != 0) {
        Notify(owner, msg, detail);
    }
}

void CRtspClientSessionImpl::failOwner(int detail)
{
    int owner = 0;
    {
        Infra::CGuard guard(m_ownerLock);
        owner = m_ownerId;
        m_ownerId = 0;
        if (owner != 0 && m_keepOwnerMessages) {
            m_ownerMessages.emplace_back(MSG_RTSP_FAIL, detail);
        }
    }
    if (owner != 0) {
        Notify(owner, MSG_RTSP_FAIL, detail);
    }
}

void CRtspClientSessionImpl::keepOwnerMessages()
{
    Infra::CGuard guard(m_ownerLock);
    m_keepOwnerMessages = true;
}

std::vector<std::pair<int, int>> CRtspClientSessionImpl::takeOwnerMessages()
{
    std::vector<std::pair<int, int>> taken;
    Infra::CGuard guard(m_ownerLock);
    taken.swap(m_ownerMessages);
    return taken;
}

int CRtspClientSessionImpl::init_client_request(const char* url, const TraceCallback& trace)
{
    if (url == nullptr) {
        SESSION_LOG(Error, "invalid parameter\n");
        return -1;
    }
    if (m_mediaSession != nullptr) {
        CMediaSession::destroy(m_mediaSession);
    }
    m_mediaSession = CMediaSession::create(this);
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::Init >>> create media session failed. \n");
        return -1;
    }
    int32_t sumVerify = m_sumVerifyOptimizing ? 1 : 0;
    m_mediaSession->setOption(CMediaSession::optionSumVerify, &sumVerify, sizeof(sumVerify));
    UrlCredentials split = splitCredentials(url);
    Infra::CGuard guard(m_exchangeLock);
    if (split.hasCredentials) {
        m_auth.setUserInfo(split.user, split.password);
    }
    m_traceCallback = trace;
    m_exchange.url = split.url;
    m_serverUrl = split.url;
    m_exchange.userAgent = "Rtsp Client/3.0";
    return 0;
}

int CRtspClientSessionImpl::Init(int ownerId, const char* url, int sock, int channelFlag, const TraceCallback& trace)
{
    if (init_client_request(url, trace) != 0) {
        SESSION_LOG(Error, "init_client_request failed\n");
        return -1;
    }
    {
        Infra::CGuard guard(m_ownerLock);
        m_ownerId = ownerId;
    }
    if (ownerId == 0) {
        SESSION_LOG(Warn, "ownerID is 0 \n");
    }
    if (sock > 0) {
        auto* stream = new CSockStream;
        Memory::TSharedPtr<CSock> shared(stream);
        stream->Attach(sock);
        if (create_trans_channel(channelFlag, shared) != 0) {
            SESSION_LOG(Error, "CRtspClientSessionImpl::Init >>> create_trans_channel failed. \n");
            return -1;
        }
        SendFirstCmd();
        return 0;
    }
    NetFramework::CSockAddrStorage address;
    int resolved = 0;
    {
        Infra::CGuard guard(m_exchangeLock);
        resolved = CRtspParser::getUrlAddress(m_exchange.url.c_str(), address);
    }
    if (resolved != 0) {
        SESSION_LOG(Error, "getIPFromUrl failed. \n");
        return -1;
    }
    Infra::CGuard guard(m_stateLock);
    if (m_connectSocket.Connect(&address) != 0) {
        SESSION_LOG(Error, "Connect failed. \n");
        return -1;
    }
    if (m_state != stateClosed) {
        m_state = stateConnecting;
    }
    RegisterSock(m_connectSocket, maskWrite, connectTimeoutUs);
    return 0;
}

int CRtspClientSessionImpl::InitEx(
    int ownerId, const char* url, int kind, CSock* sock, int channelFlag, const TraceCallback& trace)
{
    switch (kind) {
    case 1:
        return Init(ownerId, url, sock == nullptr ? -1 : sock->Detach(), channelFlag, trace);
    case 3:
        // The reactor offers no TLS stream, so a TLS start cannot connect.
        if (init_client_request(url, trace) != 0) {
            SESSION_LOG(Error, "init_client_request failed\n");
            return -1;
        }
        {
            Infra::CGuard guard(m_ownerLock);
            m_ownerId = ownerId;
        }
        SESSION_LOG(Error, "ssl rtsp connect failed! url: %s\n", urlForLog().c_str());
        return -1;
    default:
        SESSION_LOG(Error, "socktype error. \n");
        return -1;
    }
}

bool CRtspClientSessionImpl::isConnectHandle(int handle)
{
    Infra::CGuard guard(m_stateLock);
    return m_connectSocket.IsOpen() && m_connectSocket.GetHandle() == handle;
}

void CRtspClientSessionImpl::dropConnectSocket()
{
    Infra::CGuard guard(m_stateLock);
    if (m_connectSocket.IsOpen()) {
        UnregisterSock(m_connectSocket);
        m_connectSocket.Close();
    }
}

int CRtspClientSessionImpl::handle_output(int handle)
{
    {
        Infra::CGuard guard(m_ownerLock);
        if (m_ownerId == 0) {
            // Ignored; the socket would stay writable and call again.
            dropConnectSocket();
            return -1;
        }
    }
    std::string url = urlForLog();
    Memory::TSharedPtr<CSock> connected;
    {
        // A close either finds the connecting socket or lets the connection
        // be taken over; the channel is made outside the lock, which its
        // callbacks take.
        Infra::CGuard guard(m_stateLock);
        if (!m_connectSocket.IsOpen() || m_connectSocket.GetHandle() != handle) {
            return 0;
        }
        int status = m_connectSocket.GetConnectStatus();
        if (status == -1) {
            SESSION_LOG(Warn, "socket is connecting...!\n");
            return 0;
        }
        UnregisterSock(m_connectSocket);
        if (m_state == stateClosed) {
            m_connectSocket.Close();
            return -1;
        }
        if (status == -2) {
            SESSION_LOG(Error, "rtsp connect failed! url: %s\n", url.c_str());
            m_connectSocket.Close();
        } else {
            auto* stream = new CSockStream;
            connected = Memory::TSharedPtr<CSock>(stream);
            stream->Attach(m_connectSocket.Detach());
        }
    }
    if (!connected) {
        failOwner(failConnect);
        return -1;
    }
    // A failure is logged there; the message check then ends the session.
    create_trans_channel(1, connected);
    bool closed = false;
    {
        Infra::CGuard guard(m_stateLock);
        closed = m_state == stateClosed;
    }
    if (closed) {
        // The close came while the channel was made and found none to end.
        releaseChannel();
        return -1;
    }
    SendFirstCmd();
    return 0;
}

int CRtspClientSessionImpl::handle_exception(int handle)
{
    if (!isConnectHandle(handle)) {
        return -1;
    }
    int owner = 0;
    {
        Infra::CGuard guard(m_ownerLock);
        owner = m_ownerId;
    }
    SESSION_LOG(Error, "rtsp_socket exception! m_client_sink.id = %d \n", owner);
    dropConnectSocket();
    failOwner(failConnect);
    return -1;
}

int CRtspClientSessionImpl::handle_output_timeout(int handle)
{
    if (!isConnectHandle(handle)) {
        return -1;
    }
    SESSION_LOG(Error, "rtsp connect timeout! url: %s\n", urlForLog().c_str());
    dropConnectSocket();
    failOwner(failTimeout);
    return -1;
}

int CRtspClientSessionImpl::create_trans_channel(int flag, const Memory::TSharedPtr<CSock>& sock)
{
    if (!sock || !sock->IsOpen()) {
        SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> args invalid.\n");
        return -1;
    }
    releaseChannel();
    m_redirecting = false;
    SESSION_LOG(Info, "create_trans_channel with fd %d \n", sock->GetHandle());
    NetFramework::CSockAddrStorage peer;
    if (sock->GetRemoteAddr(&peer) == 0) {
        Infra::CGuard guard(m_exchangeLock);
        m_serverAddress = peer;
        m_ipFamily = peer.GetFamily();
    }
    StreamSvr::CTransportChannelInterleave* channel = StreamSvr::createTransportChannelInterleave();
    if (channel == nullptr) {
        SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> create  failed.\n");
        return -1;
    }
    if (channel->setInterleaveChannelSock(sock, flag != 0) != 0) {
        SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> setInterleaveChannelSock failed.\n");
        channel->destroy();
        return -1;
    }
    if (channel->setCommandCallback(
            StreamSvr::CTransportChannelInterleave::CommandCallback(&CRtspClientSessionImpl::onCommand, this))
        != 0) {
        SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> setCommandCallback failed.\n");
        channel->destroy();
        return -1;
    }
    if (isRtpPacketType(m_packetType)) {
        int optimizing = 1;
        channel->setOption("TransportRtpPacketOptimizing", &optimizing, sizeof(optimizing));
    }
    if (m_tcpRecvBufSize > 0) {
        channel->setOption("TransportOptRecvBuffer", &m_tcpRecvBufSize, sizeof(m_tcpRecvBufSize));
    }
    {
        // Held while it is made ready: a close meanwhile ends it afterwards.
        ChannelHold made(*this, channel);
        if (!made) {
            // Closed meanwhile: the channel never became the session's.
            SESSION_LOG(Info, "CRtspClientSession::create_trans_channel >>> session closed.\n");
            channel->destroy();
            channel = nullptr;
        } else if (channel->setStreamSeparator(new StreamSvr::CRtspSeparator, true) != 0) {
            SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> setStreamSeparator failed.\n");
            channel = nullptr;
        } else {
            if (channel->setExceptionCallback(StreamSvr::CTransportChannelInterleave::ExceptionCallback(
                    &CRtspClientSessionImpl::onChannelException, this))
                != 0) {
                SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> setExceptionCallback failed.\n");
            }
            on_trans_chn_create();
        }
    }
    if (channel == nullptr) {
        releaseChannel();
        return -1;
    }
    return 0;
}

void CRtspClientSessionImpl::onChannelException(int)
{
    if (m_redirecting) {
        // The former server closing the connection it redirected.
        return;
    }
    SESSION_LOG(Error, "CRtspClientSessionImpl::exception_callback:url:%s\n", urlForLog().c_str());
    failOwner(failInternal);
}

void CRtspClientSessionImpl::SendFirstCmd()
{
    send_method_request(rtspOptions);
    {
        Infra::CGuard guard(m_stateLock);
        if (m_state != stateClosed) {
            if (m_messageTimer == nullptr) {
                m_messageTimer = CSessionAliveTimer::create(GetID());
                m_messageTimerId = m_messageTimer->GetID();
                m_messageTimer->start(
                    messageCheckSeconds, Infra::TFunction0<void>(&CRtspClientSessionImpl::messageAlive, this));
                SESSION_LOG(Info, "SendFirstCmd, message_timeoutid:%ld \n", static_cast<long>(m_messageTimerId));
            }
            m_state = stateRunning;
        }
    }
    m_lastActivity = now();
}

uint32_t CRtspClientSessionImpl::send_method_request(int method)
{
    uint32_t cseq = m_nextCseq++;
    if (m_requestState.queueRequest(cseq, method) != 0) {
        int planned = m_requestState.plannedState();
        SESSION_LOG(Error, "state machine fail! seq:%u, method:%d last_state:%d \n", cseq, method, planned);
        if (planned != CRtspState::S_FINISH) {
            failOwner(failInternal);
        }
    }
    return cseq;
}

std::string CRtspClientSessionImpl::add_digest_auth(const std::string& request)
{
    size_t firstBlank = request.find(' ');
    size_t secondBlank = firstBlank == std::string::npos ? std::string::npos : request.find(' ', firstBlank + 1);
    size_t end = request.find("\r\n\r\n");
    if (secondBlank == std::string::npos || end == std::string::npos) {
        return std::string();
    }
    m_auth.setUri(request.substr(firstBlank + 1, secondBlank - firstBlank - 1));
    m_auth.setMethod(m_lastMethod);
    std::string value;
    if (!m_auth.GetAuthorization(value) || value.empty()) {
        return std::string();
    }
    return request.substr(0, end) + "\r\nAuthorization: " + value + "\r\n" + request.substr(end + 2);
}

int CRtspClientSessionImpl::SendRequest(uint32_t cseq, int method)
{
    if (!ChannelHold(*this)) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::SendRequest >>> trans_chn_tcp is NULL!\n");
        return -1;
    }
    std::string text;
    TraceCallback trace;
    {
        Infra::CGuard guard(m_exchangeLock);
        std::unique_ptr<char[]> request
            = m_requestBuilder ? m_requestBuilder->getRequest(method, cseq, &m_exchange) : std::unique_ptr<char[]>();
        if (request) {
            text = request.get();
        }
        m_lastMethod = method;
        if (!text.empty() && m_auth.scheme() == CRtspClientAuth::schemeDigest && method != rtspTeardown) {
            text = add_digest_auth(text);
            if (text.empty()) {
                SESSION_LOG(Error, "CRtspClientSession::SendRequest >>> add_digest_auth failed.\n");
                failOwner(failInternal);
                return -1;
            }
        }
        trace = m_traceCallback;
    }
    if (text.empty()) {
        SESSION_LOG(Error, "req is NULL.\n");
        failOwner(failInternal);
        return -1;
    }
    if (method == rtspPlay || method == rtspRecord) {
        StreamSvr::PlayRequestInfo request = {};
        request.mediaIndex = -1;
        request.speed = 1.0;
        StreamSvr::PlayResponseInfo response = {};
        if (m_mediaSession == nullptr || m_mediaSession->playMedia(&request, &response) != 0) {
            SESSION_LOG(Error, "CRtspClientSessionImpl::Play >>> playMedia failed. \n");
            return -1;
        }
    }
    CMediaFrame frame(text.size(), CMediaFrame::memoryPacket);
    frame.resize(text.size());
    memcpy(frame.getBuffer(), text.data(), text.size());
    if (!trace.empty()) {
        trace(text.c_str());
    }
    SESSION_LOG(Info, "req seq:%u, method:%d \n", cseq, method);
    SESSION_LOG(Debug, "CRtspClientSession::SendRequest >>> \n%s \n", maskedForLog(text).c_str());
    ChannelHold channel(*this);
    if (!channel || channel->sendCommand(frame) < 0) {
        SESSION_LOG(Error, "CRtspClientSession::SendRequest >>> m_trans_chn_tcp is nil or sendCommand failed.\n");
        failOwner(failInternal);
        return -1;
    }
    return 0;
}

void CRtspClientSessionImpl::onCommand(CMediaFrame& frame)
{
    if (!frame.valid()) {
        SESSION_LOG(Warn, "recv invalid frame, igored...\n");
        return;
    }
    if (m_redirecting) {
        return;
    }
    std::string text(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
    SESSION_LOG(Debug, "RtspClient recv message:\n%s\n", maskedForLog(text).c_str());
    recv_rtsp_msg(text.c_str(), static_cast<int>(text.size()));
}

int CRtspClientSessionImpl::recv_rtsp_msg(const char* text, int length)
{
    if (text == nullptr) {
        SESSION_LOG(Error, "CRtspClientSession::recv_rtsp_msg >>> invalid parameter.\n");
        failOwner(failProtocol);
        return 0;
    }
    if (length == 0) {
        return 0;
    }
    CRtspParser classifier;
    RtspMsgInfo info;
    int kind = classifier.preParse(text, length, info);
    if (kind == CRtspParser::parseIncomplete) {
        SESSION_LOG(Warn, "In CRtspClientSessionImpl::recv_rtsp_msg >>> preParse return NONE. \n");
        return 0;
    }
    if (kind == CRtspParser::parseError) {
        SESSION_LOG(Error, "CRtspClientSession::recv_rtsp_msg >>> preParse return WRONG.\n");
        failOwner(failProtocol);
        return -1;
    }
    SESSION_LOG(Info, "recv: seq:%u, method:%d, code:%u \n", info.cseq, m_lastMethod.load(), info.status);
    if (kind != CRtspParser::parseResponse) {
        onServerRequest(info, text);
        return 0;
    }
    if (info.status == 401) {
        onUnauthorized(info.cseq, text);
        return 0;
    }
    if (m_requestState.onResponse(info.cseq, text, static_cast<int>(info.status)) != 0
        && !takeUserDefinedAnswer(info.cseq)) {
        SESSION_LOG(Error, "CRtspClientSession::recv_rtsp_msg >>> response is not valid\n ");
        failOwner(failProtocol);
    }
    return 0;
}

bool CRtspClientSessionImpl::takeUserDefinedAnswer(uint32_t cseq)
{
    Infra::CGuard guard(m_exchangeLock);
    return m_userDefinedCseqs.erase(cseq) != 0;
}

void CRtspClientSessionImpl::onUnauthorized(uint32_t cseq, const char* text)
{
    if (m_tries > 0) {
        notifyOwner(MSG_RTSP_AUTHFAIL, 0);
    }
    int method = m_lastMethod;
    RtspInfo scratch;
    CRtspReqParser reader;
    if (reader.parseResponse(method, cseq, text, &scratch) != 0) {
        failOwner(failProtocol);
        SESSION_LOG(Error, "rtspclient paraserResponse failed!\n");
        return;
    }
    RtspExtraHeaderList headers;
    CRtspParser::collectHeaders(text, headers);
    std::vector<std::string> offered;
    for (const RtspExtraHeader& header : headers) {
        if (header.name == "WWW-Authenticate") {
            std::vector<std::string> challenges = CRtspClientAuth::challengesOf(header.value);
            offered.insert(offered.end(), challenges.begin(), challenges.end());
        }
    }
    std::string strongest = CRtspClientAuth::strongestOf(offered);
    bool digestOffered = CRtspClientAuth::schemeOf(strongest) == CRtspClientAuth::schemeDigest;
    {
        Infra::CGuard guard(m_exchangeLock);
        // What this request carried was refused: no later request carries it.
        dropAuthorization();
        m_digestChallenged = m_digestChallenged || digestOffered;
        bool keptDigest = CRtspClientAuth::schemeOf(m_challenge) == CRtspClientAuth::schemeDigest;
        if (!strongest.empty()
            && (method == rtspOptions || method == rtspDescribe || method == rtspAnnounce
                || (digestOffered && !keptDigest))) {
            m_challenge = strongest;
        }
    }
    if (authorize(method) < 0) {
        {
            // The refused credentials go with no later request either.
            Infra::CGuard guard(m_exchangeLock);
            m_auth.setWwwAuthenticate(std::string());
        }
        failOwner(failUnauthorized);
        SESSION_LOG(Error, "rtspclient Authorization failed!\n");
    }
}

void CRtspClientSessionImpl::dropAuthorization()
{
    m_exchange.extraHeaders.remove_if(
        [](const RtspExtraHeader& header) { return strcasecmp(header.name.c_str(), "Authorization") == 0; });
}

int CRtspClientSessionImpl::authorize(int method)
{
    if (m_tries > 1) {
        SESSION_LOG(Warn, "Authenticate failed! aready tried %d times, this:%p\n", m_tries.load(),
            static_cast<void*>(this));
        return -1;
    }
    if (method == rtspTeardown) {
        SESSION_LOG(Warn, "now is teardown, no need to get auth..\n");
        return -1;
    }
    int sent = method;
    {
        Infra::CGuard guard(m_exchangeLock);
        m_auth.setWwwAuthenticate(m_challenge);
        m_auth.setMethod(method);
        std::string value;
        if (m_digestChallenged && m_auth.scheme() != CRtspClientAuth::schemeDigest) {
            // A server that asked for Digest and then for less is not given
            // the password in the clear.
            SESSION_LOG(Error, "refused to answer a challenge weaker than Digest, this:%p\n", static_cast<void*>(this));
            return -1;
        }
        if (!m_auth.GetAuthorization(value)) {
            SESSION_LOG(Warn, "RtspClient get Authorization failed!\n");
            sent = rtspOptions;
        } else if (m_auth.scheme() != CRtspClientAuth::schemeDigest) {
            // Kept for every later request of the session.
            RtspExtraHeader header;
            header.name = "Authorization";
            header.value = value;
            m_exchange.extraHeaders.push_back(header);
        }
    }
    ++m_tries;
    return static_cast<int>(send_method_request(sent));
}

int CRtspClientSessionImpl::SetAuthrization(const char* user, const char* password)
{
    if (user == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::SetAuthrization >>> invalid parameter.\n");
        return -1;
    }
    Infra::CGuard guard(m_exchangeLock);
    m_auth.setUserInfo(user, password == nullptr ? "" : password);
    return 0;
}

int CRtspClientSessionImpl::redirect(int status)
{
    if (status != 301 && status != 302) {
        return 1;
    }
    std::string url;
    TraceCallback trace;
    {
        Infra::CGuard guard(m_exchangeLock);
        url = m_exchange.url.substr(0, 255);
        trace = m_traceCallback;
    }
    int owner = 0;
    {
        Infra::CGuard guard(m_ownerLock);
        owner = m_ownerId;
    }
    if (owner == 0) {
        SESSION_LOG(Warn, "redirect failed! \n");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> round(m_roundLock);
    if (++m_redirects > maxRedirects) {
        SESSION_LOG(Error, "redirect fail! more than %d redirects, url:%s\n", maxRedirects,
            CRtspUrlParser::redacted(url).c_str());
        failOwner(failRedirect);
        return 0;
    }
    if (session_reset() != 0) {
        SESSION_LOG(Error, "redirect failed! \n");
        return -1;
    }
    keepCredentialsFor(url);
    m_redirecting = true;
    // The transport drops what it made for the old server.
    resetTransport();
    if (Init(owner, url.c_str(), -1, 1, trace) != 0) {
        SESSION_LOG(Error, "redirect fail! url:%s\n", CRtspUrlParser::redacted(url).c_str());
        failOwner(failRedirect);
    }
    return 0;
}

int CRtspClientSessionImpl::session_reset()
{
    if (m_requestState.reset() == CRtspState::S_FINISH) {
        SESSION_LOG(Error, "session_reset failed. \n");
        return -1;
    }
    Infra::CGuard guard(m_exchangeLock);
    // What was asked for the session stays: the extra headers of every
    // request and of each method.
    RtspInfo fresh = initialExchange();
    fresh.extraHeaders = m_exchange.extraHeaders;
    fresh.options.extraHeaders = m_exchange.options.extraHeaders;
    fresh.announce.extraHeaders = m_exchange.announce.extraHeaders;
    fresh.describe.extraHeaders = m_exchange.describe.extraHeaders;
    fresh.play.extraHeaders = m_exchange.play.extraHeaders;
    fresh.record.extraHeaders = m_exchange.record.extraHeaders;
    fresh.pause.extraHeaders = m_exchange.pause.extraHeaders;
    fresh.teardown.extraHeaders = m_exchange.teardown.extraHeaders;
    fresh.parameter.extraHeaders = m_exchange.parameter.extraHeaders;
    fresh.useContentBase = m_exchange.useContentBase;
    m_exchange = fresh;
    m_nextCseq = 1;
    return 0;
}

void CRtspClientSessionImpl::keepCredentialsFor(const std::string& url)
{
    Infra::CGuard guard(m_exchangeLock);
    NetFramework::CSockAddrStorage former;
    NetFramework::CSockAddrStorage next;
    if (CRtspParser::getUrlAddress(m_serverUrl.c_str(), former) == 0
        && CRtspParser::getUrlAddress(splitCredentials(url.c_str()).url.c_str(), next) == 0 && former == next) {
        return;
    }
    // Another server hears nothing of what this one was told.
    m_auth = CRtspClientAuth();
    m_challenge.clear();
    dropAuthorization();
}

void CRtspClientSessionImpl::onServerRequest(const RtspMsgInfo& info, const char* text)
{
    RtspInfo scratch;
    CRtspRspParser reader;
    if (info.method == rtspOptions) {
        std::unique_ptr<char[]> reply;
        {
            Infra::CGuard guard(m_exchangeLock);
            reply = reader.getStatusReply(405, info.cseq, scratch, m_exchange.extraHeaders);
        }
        if (reply == nullptr) {
            SESSION_LOG(Error, "invalid poniter ! \n");
            return;
        }
        size_t length = strlen(reply.get());
        CMediaFrame frame(length, CMediaFrame::memoryPacket);
        if (!frame.valid()) {
            SESSION_LOG(Error, "alloc frame failed reslen = %d\n", static_cast<int>(length));
            return;
        }
        frame.resize(length);
        memcpy(frame.getBuffer(), reply.get(), length);
        ChannelHold channel(*this);
        if (channel) {
            channel->sendCommand(frame);
        }
        return;
    }
    if (info.method != rtspGetParameter) {
        return;
    }
    if (reader.parseRequest(info.cseq, text, info.method, &scratch) != 200) {
        SESSION_LOG(Error, "CRtspClientSession::recv_rtsp_msg >>> request is not valid\n ");
        failOwner(failProtocol);
        return;
    }
    if (scratch.parameter.contentType == "text/parameters") {
        onNotice(scratch.parameter.body);
    }
}

void CRtspClientSessionImpl::onNotice(const std::string& body)
{
    size_t colon = body.find(':');
    if (colon == std::string::npos) {
        return;
    }
    std::string key = body.substr(0, std::min<size_t>(colon, 127));
    std::string value = body.substr(colon + 1);
    value = value.substr(0, std::min<size_t>(value.find_first_of(";\r\n"), 255));
    // Whole words: "OffLine:" with an empty value is no "File Over".
    if (strcasecmp(key.c_str(), "OffLine") != 0) {
        return;
    }
    static const char userCode[] = "UserCode:";
    const size_t userCodeLength = sizeof(userCode) - 1;
    if (strcasecmp(value.c_str(), "File Over") == 0) {
        notifyOwner(MSG_RTSP_FINISH, 0);
    } else if (strcasecmp(value.c_str(), "Internal Error") == 0) {
        failOwner(failServerError);
    } else if (value.size() > userCodeLength && strncasecmp(value.c_str(), userCode, userCodeLength) == 0
        && value.find_first_not_of("0123456789", userCodeLength) == std::string::npos) {
        std::string digits = value.substr(userCodeLength);
        long code = digits.size() > 4 ? 1000 : std::stol(digits);
        if (code > 999) {
            SESSION_LOG(Warn, "CRtspClientSession::MSG_RTSP_USRMSG >>> usrcode: %s is not valid \n", digits.c_str());
            return;
        }
        SESSION_LOG(Info, "CRtspClientSession::MSG_RTSP_USRMSG >>> usrcode: %d \n", static_cast<int>(code));
        notifyOwner(MSG_RTSP_USRMSG, static_cast<int>(code));
    }
}

int CRtspClientSessionImpl::recv_rsp(uint32_t cseq, int status, int method, const char* text)
{
    SESSION_LOG(Info, " seq %d res_code %d method(RtspMethod) %d \n", cseq, status, method);
    TraceCallback trace;
    {
        Infra::CGuard guard(m_exchangeLock);
        trace = m_traceCallback;
    }
    if (!trace.empty()) {
        trace(text);
    }
    if (status >= 400) {
        const char* reason = CRtspRspParser::reasonPhrase(status);
        SESSION_LOG(Error, "Rtsp response code error : %s!\n", reason == nullptr ? "" : reason);
        failOwner(status == 503 ? failServerBusy : status == 403 ? failForbidden : failOtherStatus);
        return 0;
    }
    int parsed = 0;
    {
        Infra::CGuard guard(m_exchangeLock);
        parsed = m_requestBuilder ? m_requestBuilder->parseResponse(method, cseq, text, &m_exchange) : -1;
    }
    // The reader refuses a DESCRIBE answer without content; the description
    // handling reports it as an empty description.
    if (parsed != 0 && method != rtspDescribe) {
        SESSION_LOG(Error, "Rtsp response parse error!\n");
        failOwner(failProtocol);
        return 0;
    }
    m_lastActivity = now();
    switch (method) {
    case rtspOptions:
        onOptionsRsp(status);
        break;
    case rtspDescribe:
        onDescribeRsp(status);
        break;
    case rtspAnnounce:
        onAnnounceRsp(status);
        break;
    case rtspSetup:
        if (redirect(status) != 1) {
            SESSION_LOG(Error, "deal setup rsp failed.\n");
            break;
        }
        onSetupRsp(cseq);
        break;
    case rtspPlay:
        onPlayRsp();
        break;
    case rtspRecord:
        if (m_pushSource) {
            m_mediaSession->startStreaming(CMediaSession::DataProc());
        }
        onStreaming();
        break;
    case rtspPause:
        if (status == 200) {
            notifyOwner(MSG_RTSP_PAUSE, 0);
        } else {
            SESSION_LOG(Error, "pause response code error!\n");
            failOwner(failBadRequest);
        }
        break;
    case rtspTeardown:
        onTeardownRsp();
        break;
    default:
        break;
    }
    return 0;
}

void CRtspClientSessionImpl::onOptionsRsp(int status)
{
    if (status != 200) {
        SESSION_LOG(Error, "options response code error!\n");
        failOwner(failBadRequest);
        return;
    }
    if (m_requestState.plannedState() != CRtspState::S_INIT) {
        return;
    }
    if (m_pushMode) {
        StreamSvr::SdpInfo description;
        bool described = false;
        {
            Infra::CGuard guard(m_sendLock);
            described = m_pushSource->getDescription(description) == 0;
            m_pushAnnounced = true;
        }
        if (described) {
            {
                Infra::CGuard guard(m_exchangeLock);
                m_exchange.announce.contentType = "application/sdp";
                m_exchange.announce.body = description.sdp;
            }
            send_method_request(rtspAnnounce);
            return;
        }
    }
    send_method_request(rtspDescribe);
}

void CRtspClientSessionImpl::onDescribeRsp(int status)
{
    if (redirect(status) != 1) {
        SESSION_LOG(Info, "deal describe rsp redirect.\n");
        return;
    }
    if (status >= 300 && status < 400) {
        SESSION_LOG(Error, "describe response code between 300 and 400 is not supported temporarily!\n");
        failOwner(failBadRequest);
        return;
    }
    std::string description;
    {
        Infra::CGuard guard(m_exchangeLock);
        description = m_exchange.describeReply.body;
    }
    if (!takeDescription(description)) {
        return;
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        if (m_packetType == packetUndecided) {
            m_packetType = m_sdpParser.getPacketizationSupported() == 0 ? packetVx : packetRtp;
            if (m_transProtocol != transTcp && m_packetType == packetVx && m_sdpParser.isRtpPayloadSupported() != 1) {
                m_packetType = packetRtp;
            }
        }
        findVideoSection();
    }
    if (m_packetType != packetVx && m_packetType != packetRtp && m_packetType != packetVxInterleaved) {
        SESSION_LOG(Error, "unsupported packet type %d \n", m_packetType);
        failOwner(failInternal);
        return;
    }
    {
        ChannelHold channel(*this);
        if (isRtpPacketType(m_packetType) && channel) {
            int optimizing = 1;
            channel->setOption("TransportRtpPacketOptimizing", &optimizing, sizeof(optimizing));
        }
        if (m_packetType == packetVx) {
            auto* separator = new StreamSvr::CVXSeparator;
            if (!channel || channel->setStreamSeparator(separator, true) != 0) {
                SESSION_LOG(Error, "setStreamSeparator failed. \n");
                delete separator;
                failOwner(failInternal);
                return;
            }
        }
    }
    if (on_describe_rsp() != 0) {
        SESSION_LOG(Error, "on_describe_rsp failed \n");
        failOwner(failProtocol);
        return;
    }
    notifyOwner(MSG_RTSP_READY, 0);
}

bool CRtspClientSessionImpl::takeDescription(const std::string& description)
{
    if (description.empty()) {
        SESSION_LOG(Error, "sdp len is 0. \n");
        failOwner(failBadRequest);
        return false;
    }
    // The media session keeps the description in a fixed record; a longer
    // one would lose its last media.
    if (description.size() >= StreamSvr::SdpInfo::textSize) {
        SESSION_LOG(Error, "sdp len %zu is more than %d, refused. \n", description.size(),
            StreamSvr::SdpInfo::textSize - 1);
        failOwner(failBadRequest);
        return false;
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        m_sdpParser.parse(description.c_str());
        m_sdpInfo = StreamSvr::SdpInfo(description.c_str());
        m_sdpInfo.mediaSelection = 1;
    }
    if (create_media() != 0) {
        SESSION_LOG(Error, "create_media failed. \n");
        failOwner(failInternal);
        return false;
    }
    return true;
}

void CRtspClientSessionImpl::findVideoSection()
{
    if (m_videoCodec != 4) {
        return;
    }
    int videoIndex = -1;
    int videoCodec = m_sdpParser.getVideoEncodeType(&videoIndex);
    if (videoIndex < 0 || m_sdpParser.getMediaType(videoIndex) != 1) {
        videoCodec = 4;
        videoIndex = -1;
    }
    m_videoCodec = videoCodec;
    m_videoMediaIndex = videoIndex;
}

void CRtspClientSessionImpl::onAnnounceRsp(int status)
{
    if (status != 200) {
        SESSION_LOG(Error, "announce response code error!\n");
        failOwner(failBadRequest);
        return;
    }
    std::string description;
    {
        Infra::CGuard guard(m_exchangeLock);
        description = m_exchange.announce.body;
    }
    if (!takeDescription(description)) {
        return;
    }
    if (m_packetType != packetVx && m_packetType != packetRtp) {
        SESSION_LOG(Error, "unsupported packet type %d \n", m_packetType);
        failOwner(failInternal);
        return;
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        findVideoSection();
    }
    notifyOwner(MSG_RTSP_READY, 0);
}

int CRtspClientSessionImpl::create_media()
{
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::create_media >>> not initialized. \n");
        return -1;
    }
    StreamSvr::MediaDataInfo info = {};
    info.flags = StreamSvr::MediaDataInfo::flagReceiver;
    info.dataSourceType = m_dataSourceKind;
    {
        Infra::CGuard guard(m_exchangeLock);
        if (m_pushMode) {
            info.flags = StreamSvr::MediaDataInfo::flagSender;
            snprintf(info.sourceId, sizeof(info.sourceId), "%s", m_exchange.url.c_str());
        } else if (m_backChannel) {
            int total = m_sdpParser.getMediaTotal();
            for (int index = 0; index < total; ++index) {
                if (m_sdpParser.getMediaDirection(index) != StreamSvr::CSdpParser::directionSendOnly) {
                    continue;
                }
                m_talkMediaIndex = index;
                m_talkSampleRate = m_sdpParser.getSampleRate(index);
                m_talkChannels = m_sdpParser.getAudioChannels(index);
                char name[64] = {};
                m_sdpParser.getEncodingName(index, name, sizeof(name));
                m_talkAudioCodec = strstr(name, "PCMU") != nullptr ? 0 : strstr(name, "PCMA") != nullptr ? 1 : 4;
                info.flags = total == 1 ? StreamSvr::MediaDataInfo::flagSender
                                        : StreamSvr::MediaDataInfo::flagSender | StreamSvr::MediaDataInfo::flagReceiver;
                m_talkActive = true;
                snprintf(info.sourceId, sizeof(info.sourceId), "%s&talkbackChannelId=%dE", m_exchange.url.c_str(),
                    m_talkbackChannelId);
                break;
            }
        }
    }
    if ((info.flags & StreamSvr::MediaDataInfo::flagSender) != 0) {
        info.liveStreamCreateProc = StreamSvr::CDataSource::LiveStreamCreateProc(
            &CRtspClientSessionImpl::createSendSource, this);
    }
    return m_mediaSession->initDataInfo(&info);
}

StreamSvr::ILiveStreamSource* CRtspClientSessionImpl::createSendSource(const char*)
{
    if (m_pushMode) {
        return m_pushSource.get();
    }
    StreamSvr::SdpInfo device;
    {
        Infra::CGuard guard(m_exchangeLock);
        device = m_sdpInfo;
    }
    std::shared_ptr<COnvifTalkStreamSource> talk = COnvifTalkStreamSource::create();
    talk->setSdp(device);
    Infra::CGuard guard(m_sendLock);
    m_talkSource = talk;
    return talk.get();
}

void CRtspClientSessionImpl::onSetupRsp(uint32_t cseq)
{
    SESSION_LOG(Info, "deal_setup_rsp packet_type %d \n", m_packetType);
    StreamSvr::MediaTrackConfig config = {};
    int answeredRtpChannel = -1;
    // The media adapter keeps its keys by the description's media index;
    // a private talk track's frames take the server's channel numbering.
    int adapterIndex = -1;
    {
        Infra::CGuard guard(m_exchangeLock);
        const RtspSetupReply* reply = nullptr;
        for (const RtspSetupReply& entry : m_exchange.setupReplies) {
            if (entry.cseq == cseq) {
                reply = &entry;
            }
        }
        if (reply == nullptr) {
            SESSION_LOG(Error, "deal setup rsp failed.\n");
            return;
        }
        config.mediaIndex = reply->mediaIndex;
        adapterIndex = reply->mediaIndex;
        bool talkSection = m_backChannel
            && m_sdpParser.getMediaDirection(reply->mediaIndex) == StreamSvr::CSdpParser::directionSendOnly;
        config.dataDirection = m_pushMode || talkSection ? 2 : 1;
        if (m_transProtocol == transTcp) {
            config.rtpChannel = static_cast<int32_t>(reply->transport.clientPort[0]);
            config.rtcpChannel = static_cast<int32_t>(reply->transport.clientPort[1]);
        } else {
            config.rtpChannel = 2 * reply->mediaIndex;
            config.rtcpChannel = 2 * reply->mediaIndex + 1;
        }
        // The request entry this answer belongs to.
        for (const RtspSetupInfo& request : m_exchange.setups) {
            if (request.cseq == cseq && request.mediaIndex == m_videoMediaIndex) {
                answeredRtpChannel = config.rtpChannel;
            }
        }
        config.sdpInfo = m_sdpInfo;
    }
    switch (m_packetType) {
    case packetRtp:
        config.pktType = StreamSvr::transformatRtp;
        break;
    case packetVx:
        if (m_transProtocol != transUdp && m_transProtocol != transTcp && m_transProtocol != transMulticast) {
            SESSION_LOG(Error, "deal setup rsp trans_type = %d failed.\n", m_transProtocol);
            return;
        }
        config.pktType = m_transProtocol == transTcp ? 1 : 5;
        if (config.dataDirection == 2 && m_transProtocol == transTcp) {
            config.mediaIndex = config.rtpChannel / 2;
            m_talkMediaIndex = config.mediaIndex;
        }
        break;
    default:
        config.pktType = 5;
        break;
    }
    if (m_packetType == packetVx || m_packetType == packetVxInterleaved) {
        config.dataSinkTransformatProc = StreamSvr::TransformatCreateProc(&TransformatFactory::createTransformat);
        if (config.dataDirection == 2) {
            config.sourceTransformatProc = config.dataSinkTransformatProc;
        }
    }
    config.packetSize = maxPacketSize;
    config.needRtcp = m_rtpOptimizing && m_transProtocol != transMulticast && !m_backChannel
        && (config.pktType == StreamSvr::transformatRtp || config.pktType == 5);
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::deal_setup_rsp >>> not initialized. \n");
        return;
    }
    int out[2] = {};
    if (m_mediaSession->configMedia(&config, out) != 0) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::deal_setup_rsp >>> configMedia failed. \n");
        return;
    }
    if (m_transProtocol == transTcp) {
        ChannelHold channel(*this);
        if (channel) {
            channel->addInterleaveChannel(config.rtpChannel, adapterIndex);
            channel->addInterleaveChannel(config.rtcpChannel, adapterIndex);
        }
    }
    if (answeredRtpChannel >= 0) {
        m_videoRtpChannel = answeredRtpChannel;
    }
    on_setup_rsp(cseq, config.mediaIndex);
}

void CRtspClientSessionImpl::onPlayRsp()
{
    std::vector<RtpInfoEntry> entries;
    RtspSetupList setups;
    std::string url;
    std::string description;
    {
        Infra::CGuard guard(m_exchangeLock);
        entries = m_exchange.playReply.rtpInfo;
        setups = m_exchange.setups;
        url = m_exchange.url;
        description = m_sdpInfo.sdp;
    }
    for (const RtpInfoEntry& entry : entries) {
        if (entry.mediaIndex == -1) {
            continue;
        }
        const RtspSetupInfo* found = nullptr;
        for (const RtspSetupInfo& setup : setups) {
            SESSION_LOG(Debug, " deal_play_rsp index is %d mediaIndex is %d\n", entry.mediaIndex, setup.mediaIndex);
            if (setup.mediaIndex == entry.mediaIndex) {
                found = &setup;
                break;
            }
        }
        if (found == nullptr) {
            SESSION_LOG(Error, "can not find this trackid in setup requset!\n");
            failOwner(failBadRequest);
            return;
        }
        if (on_play_rsp(static_cast<int>(found->transport.clientPort[0]), entry.seq) != 0) {
            SESSION_LOG(Error, "handle play response msg failed \n");
            failOwner(failProtocol);
            return;
        }
    }
    if (m_encryptRequested && url.find("encrypt=1") == std::string::npos) {
        url += "encrypt=1";
    }
    StreamSvr::IMediaAdapter* adapter
        = CMediaAdapterFactory::instance()->createMediaAdapter(url.c_str(), CMediaAdapterFactory::kindEncrypt);
    if (adapter != nullptr) {
        AdapterParameterInfo parameter;
        parameter.rtspInfo = &m_exchange;
        parameter.sdp = description.c_str();
        parameter.encryptInfo = &m_encryptInfo;
        int result = 0;
        {
            Infra::CGuard guard(m_exchangeLock);
            result = adapter->setParameter(&parameter);
        }
        if (result < 0) {
            SESSION_LOG(Error, "set adapter parameter failed\n");
            adapter->destroy();
            detachDataProcs();
            failOwner(result == -2 ? failEncryptRefused : failInternal);
            return;
        }
        setMediaAdapter(adapter);
    } else if (m_encryptRequested) {
        SESSION_LOG(Error, "createMediaAdapter failed, m_session_encrypt:%d \n", m_encryptRequested ? 1 : 0);
        detachDataProcs();
        failOwner(0);
        return;
    }
    if (m_talkActive) {
        m_mediaSession->startStreaming(CMediaSession::DataProc());
    }
    onStreaming();
}

void CRtspClientSessionImpl::onStreaming()
{
    startKeepAlive();
    {
        Infra::CGuard guard(m_stateLock);
        if (m_messageTimer != nullptr) {
            m_messageTimer->stop();
        }
    }
    notifyOwner(MSG_RTSP_PLAY, 0);
}

void CRtspClientSessionImpl::onTeardownRsp()
{
    {
        Infra::CGuard guard(m_exchangeLock);
        for (int index = 0; index < m_sdpParser.getMediaTotal(); ++index) {
            const char* control = m_sdpParser.getMediaControl(index);
            if (control == nullptr || m_exchange.teardown.url.find(control) == std::string::npos) {
                continue;
            }
            RtspSetupList& setups = m_exchange.setups;
            for (auto entry = setups.begin(); entry != setups.end(); ++entry) {
                if (entry->mediaIndex == index) {
                    setups.erase(entry);
                    break;
                }
            }
            if (!setups.empty()) {
                return;
            }
            break;
        }
    }
    if (m_requestState.reset() == CRtspState::S_FINISH) {
        SESSION_LOG(Info, "deal_teardown_rsp RtspState::S_FINISH!\n");
    }
}

void CRtspClientSessionImpl::startKeepAlive()
{
    if (m_keepAliveInterval == -1) {
        Infra::CGuard guard(m_exchangeLock);
        // Clamped, so that the timer's 2 x interval / 3 stays in range.
        uint32_t timeout = std::min(m_exchange.timeout, maxKeepAliveSeconds);
        m_keepAliveInterval = timeout == 0 ? 30 : static_cast<int32_t>(timeout);
    }
    Infra::CGuard guard(m_stateLock);
    if (m_state == stateClosed || m_keepAliveTimer != nullptr || m_keepAliveMethod == -1) {
        return;
    }
    m_keepAliveTimer = CSessionAliveTimer::create(GetID());
    m_keepAliveTimerId = m_keepAliveTimer->GetID();
    m_keepAliveTimer->start(
        2 * m_keepAliveInterval / 3, Infra::TFunction0<void>(&CRtspClientSessionImpl::keepAlive, this));
    SESSION_LOG(Info, "alive_timerid:%ld, alive_interval:%d \n", static_cast<long>(m_keepAliveTimerId),
        m_keepAliveInterval.load());
}

void CRtspClientSessionImpl::keepAlive()
{
    if (since(m_lastActivity) <= static_cast<int64_t>(m_keepAliveInterval) * 1000) {
        m_keepAlivePending = true;
        if (m_keepAliveMethod == -1) {
            SESSION_LOG(Info, "Request no keepalive. \n");
        } else {
            send_method_request(m_keepAliveMethod);
        }
        return;
    }
    SESSION_LOG(Error, "wait_rsp_timeout!\n");
    SESSION_LOG(Error, "keep alive failed!\n");
    failOwner(failTimeout);
}

void CRtspClientSessionImpl::messageAlive()
{
    if (since(m_lastActivity) < messageSilenceMs) {
        return;
    }
    SESSION_LOG(Error, "Message alive failed!\n");
    failOwner(failTimeout);
}

int CRtspClientSessionImpl::handleSdpEvent(int, StreamSvr::SdpInfo*)
{
    SESSION_LOG(Info, "receive sdp event. \n");
    return 0;
}

int CRtspClientSessionImpl::handleStreamEvent(int event, StreamSvr::EventParameter*)
{
    switch (event) {
    case StreamSvr::streamEventException:
        SESSION_LOG(Error, "receive event exception. \n");
        failOwner(failProtocol);
        break;
    case StreamSvr::streamEventReceiveRtcpBYE:
        SESSION_LOG(Info, "receive rtcp bye. \n");
        failOwner(failServerError);
        break;
    case StreamSvr::streamEventRtcpRecvTrack:
        m_lastActivity = now();
        break;
    case StreamSvr::streamEventLostFrame:
        break;
    case StreamSvr::streamEventPacketReceived:
        if (m_keepAlivePending.exchange(false)) {
            m_lastActivity = now();
        }
        break;
    default:
        SESSION_LOG(Info, "receive other event %d. \n", event);
        m_lastActivity = now();
        break;
    }
    return 0;
}

int CRtspClientSessionImpl::attachDataProc(int packetType, const CMediaSession::DataProc& proc)
{
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "media layer not initialized \n");
        return -1;
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        m_dataPacketTypes.insert(packetType);
    }
    return m_mediaSession->attachDataProc(packetType, proc);
}

int CRtspClientSessionImpl::detachDataProc(int packetType)
{
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "not initialized yet\n");
        return -1;
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        m_dataPacketTypes.erase(packetType);
    }
    return m_mediaSession->detachDataProc(packetType);
}

void CRtspClientSessionImpl::detachDataProcs()
{
    std::set<int> attached;
    {
        Infra::CGuard guard(m_exchangeLock);
        attached.swap(m_dataPacketTypes);
    }
    for (int packetType : attached) {
        m_mediaSession->detachDataProc(packetType);
    }
}

void CRtspClientSessionImpl::setEncryptInfo(const EncryptInfo& info)
{
    m_encryptInfo = info;
    m_encryptRequested = true;
}

int CRtspClientSessionImpl::Play()
{
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::Play >>> not initialized. \n");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> round(m_roundLock);
    bool setUp = false;
    int total = 0;
    {
        Infra::CGuard guard(m_exchangeLock);
        setUp = !m_exchange.setups.empty();
        total = m_sdpParser.getMediaTotal();
    }
    if (!setUp) {
        if (total <= 0) {
            SESSION_LOG(Error, "invalid sdp, media num is 0!\n");
            return -1;
        }
        for (int index = 0; index < total; ++index) {
            send_setup_request(index);
        }
    }
    send_method_request(rtspPlay);
    return 0;
}

int CRtspClientSessionImpl::Teardown(int mediaIndex)
{
    if (mediaIndex != -1) {
        Infra::CGuard guard(m_exchangeLock);
        const char* control = m_sdpParser.getMediaControl(mediaIndex);
        if (control != nullptr) {
            m_exchange.teardown.url = m_exchange.url + "/" + control;
        }
    }
    send_method_request(rtspTeardown);
    return 0;
}

int CRtspClientSessionImpl::pause()
{
    {
        Infra::CGuard guard(m_exchangeLock);
        m_exchange.play.range.kind = RangeInfo::none;
    }
    send_method_request(rtspPause);
    return 0;
}

int CRtspClientSessionImpl::send_setup_request(int mediaIndex)
{
    {
        Infra::CGuard guard(m_exchangeLock);
        bool refused = m_sdpParser.getMediaTotal() <= 0 && mediaIndex != -1;
        for (const RtspSetupInfo& setup : m_exchange.setups) {
            refused = refused || setup.mediaIndex == mediaIndex;
        }
        if (refused) {
            SESSION_LOG(Error, "CRtspClientSessionImpl::send_setup_request >>> check media index failed. \n");
            return -1;
        }
        if (m_packetType == packetUndecided) {
            SESSION_LOG(Warn, "CRtspClientSessionImpl::send_setup_request >>> packet_type error. \n");
            m_packetType = packetRtp;
        }
    }
    if (prepareSetup(mediaIndex) == -1) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::send_setup_request >>> set setup info failed. \n");
        return -1;
    }
    send_method_request(rtspSetup);
    return 0;
}

int CRtspClientSessionImpl::Record(int mediaIndex)
{
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::Record >>> not initialized. \n");
        return -1;
    }
    bool setUp = false;
    int total = 0;
    {
        Infra::CGuard guard(m_exchangeLock);
        total = m_sdpParser.getMediaTotal();
        for (const RtspSetupInfo& setup : m_exchange.setups) {
            setUp = setUp || mediaIndex == -1 || setup.mediaIndex == mediaIndex;
        }
        const char* control = mediaIndex == -1 ? nullptr : m_sdpParser.getMediaControl(mediaIndex);
        if (control != nullptr) {
            m_exchange.record.url = m_exchange.url + "/" + control;
        }
    }
    if (mediaIndex != -1 && !setUp) {
        send_setup_request(mediaIndex);
    } else if (!setUp) {
        if (total <= 0) {
            SESSION_LOG(Error, "invalid sdp, media num is 0!\n");
            return -1;
        }
        for (int index = 0; index < total; ++index) {
            send_setup_request(index);
        }
    }
    send_method_request(rtspRecord);
    return 0;
}

bool CRtspClientSessionImpl::forceIFrame()
{
    Infra::CGuard serial(m_requestLock);
    std::string contentType;
    std::string body;
    {
        Infra::CGuard guard(m_exchangeLock);
        contentType.swap(m_exchange.parameter.contentType);
        body.swap(m_exchange.parameter.body);
        m_exchange.parameter.contentType = "text/parameters";
        m_exchange.parameter.body = "Request:Force IFrame";
    }
    send_method_request(rtspSetParameter);
    Infra::CGuard guard(m_exchangeLock);
    m_exchange.parameter.contentType.swap(contentType);
    m_exchange.parameter.body.swap(body);
    return true;
}

int CRtspClientSessionImpl::sendTalk(CMediaFrame& frame, int mediaIndex)
{
    if (m_pushMode) {
        return m_pushSource->putFrame(mediaIndex, frame);
    }
    int talkIndex = m_talkMediaIndex;
    if (talkIndex < 0) {
        SESSION_LOG(Error, "Invalid onvif talk media index %d \n", talkIndex);
        return -1;
    }
    std::shared_ptr<COnvifTalkStreamSource> talk;
    {
        Infra::CGuard guard(m_sendLock);
        talk = m_talkSource;
    }
    if (!talk) {
        return -1;
    }
    frame.setType('A');
    return talk->putFrame(talkIndex, frame);
}

void CRtspClientSessionImpl::setPushMode()
{
    m_pushSource.reset(new CClientPushStreamSource);
    m_packetType = packetRtp;
    m_pushMode = true;
}

int CRtspClientSessionImpl::pushFrame(int mediaIndex, CMediaFrame& frame)
{
    if (!m_pushMode) {
        SESSION_LOG(Error, "PULL mode doesnot support this function.\n");
        return 0;
    }
    {
        Infra::CGuard guard(m_sendLock);
        if (!m_pushAnnounced) {
            m_pushSource->describeFrame(frame, mediaIndex);
        }
    }
    m_pushSource->putFrame(mediaIndex, frame);
    return 0;
}

void CRtspClientSessionImpl::close()
{
    {
        Infra::CGuard guard(m_ownerLock);
        m_ownerId = 0;
        m_ownerMessages.clear();
    }
    {
        Infra::CGuard guard(m_stateLock);
        m_state = stateClosed;
        if (m_connectSocket.IsOpen()) {
            UnregisterSock(m_connectSocket);
            m_connectSocket.Close();
        }
    }
    send_method_request(rtspTeardown);
    {
        Infra::CGuard guard(m_exchangeLock);
        m_traceCallback = TraceCallback();
    }
    // Last: the session may be deleted on the reactor as soon as its own
    // close notice is posted.
    closeTransport();
}

CRtspClientSessionImpl::ChannelHold::ChannelHold(CRtspClientSessionImpl& session)
    : m_session(session)
{
    std::lock_guard<std::mutex> guard(m_session.m_channelLock);
    m_channel = m_session.m_rtspChannel;
    if (m_channel != nullptr) {
        ++m_session.m_channelUsers;
    }
}

CRtspClientSessionImpl::ChannelHold::ChannelHold(
    CRtspClientSessionImpl& session, StreamSvr::CTransportChannelInterleave* channel)
    : m_session(session)
    , m_channel(nullptr)
{
    std::lock_guard<std::mutex> guard(m_session.m_channelLock);
    if (m_session.m_channelsEnded) {
        return;
    }
    m_channel = channel;
    m_session.m_rtspChannel = channel;
    ++m_session.m_channelUsers;
}

CRtspClientSessionImpl::ChannelHold::~ChannelHold()
{
    if (m_channel == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_session.m_channelLock);
    if (--m_session.m_channelUsers == 0) {
        m_session.m_channelIdle.notify_all();
    }
}

void CRtspClientSessionImpl::releaseChannel()
{
    StreamSvr::CTransportChannelInterleave* channel = nullptr;
    {
        std::unique_lock<std::mutex> guard(m_channelLock);
        channel = m_rtspChannel.exchange(nullptr);
        m_channelIdle.wait(guard, [this] { return m_channelUsers == 0; });
    }
    if (channel != nullptr) {
        channel->destroy();
    }
}

void CRtspClientSessionImpl::closeTimers()
{
    CSessionAliveTimer* keepAlive = nullptr;
    CSessionAliveTimer* message = nullptr;
    {
        Infra::CGuard guard(m_stateLock);
        keepAlive = m_keepAliveTimer;
        message = m_messageTimer;
        m_keepAliveTimer = nullptr;
        m_messageTimer = nullptr;
    }
    if (keepAlive != nullptr) {
        keepAlive->stop();
        {
            Infra::CGuard guard(m_resourceLock);
            m_resourceBits |= resourceKeepAliveTimer;
        }
        keepAlive->close();
    }
    if (message != nullptr) {
        message->stop();
        {
            Infra::CGuard guard(m_resourceLock);
            m_resourceBits |= resourceMessageTimer;
        }
        message->close();
    }
}

int CRtspClientSessionImpl::handle_message(int senderId, int msg, int)
{
    if (msg != msgCloseNotice) {
        return 0;
    }
    int remaining = 0;
    {
        Infra::CGuard guard(m_resourceLock);
        if (senderId == m_messageTimerId) {
            m_resourceBits &= ~resourceMessageTimer;
        } else if (senderId == m_keepAliveTimerId) {
            m_resourceBits &= ~resourceKeepAliveTimer;
        } else if (senderId == GetID()) {
            m_resourceBits &= ~resourceSelf;
        }
        remaining = m_resourceBits;
    }
    SESSION_LOG(Info, "from_id:%ld, session_resource:%#x \n", static_cast<long>(senderId), remaining);
    if (remaining == 0) {
        Close();
    }
    return 0;
}

int CRtspClientSessionImpl::prepareSetup(int) { return 0; }

int CRtspClientSessionImpl::on_describe_rsp() { return 0; }

int CRtspClientSessionImpl::on_setup_rsp(uint32_t, int) { return 0; }

int CRtspClientSessionImpl::on_play_rsp(int, int) { return 0; }

int CRtspClientSessionImpl::stopMedia()
{
    if (m_mediaSession != nullptr) {
        int all = -1;
        m_mediaSession->stopMedia(&all);
    }
    ChannelHold channel(*this);
    if (channel) {
        channel->stop();
    }
    return 0;
}

int CRtspClientSessionImpl::closeTransport()
{
    stopMedia();
    // The connection and the media end with the session, not with its
    // deletion, which waits for the timers' close at the shared timer's
    // next tick. Nothing feeds the media session once the channel is gone,
    // and a connection completing on the reactor now makes no channel.
    {
        std::lock_guard<std::mutex> guard(m_channelLock);
        m_channelsEnded = true;
    }
    releaseChannel();
    if (m_mediaSession != nullptr) {
        CMediaSession::destroy(m_mediaSession);
        m_mediaSession = nullptr;
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        m_requestBuilder.reset();
    }
    {
        Infra::CGuard guard(m_resourceLock);
        m_resourceBits |= resourceSelf;
    }
    closeTimers();
    Notify(GetID(), msgCloseNotice, 0);
    return -1;
}

int CRtspClientSessionImpl::handle_closed(NetFramework::CNetHandler*)
{
    releaseChannel();
    delete this;
    return 0;
}

int CRtspClientSessionImpl::on_trans_chn_create() { return 0; }

void CRtspClientSessionImpl::setMediaAdapter(StreamSvr::IMediaAdapter*) { }

void CRtspClientSessionImpl::resetTransport() { }

} // namespace StreamApp
} // namespace Orvik
