// The request road: requests queued one at a time and sent on the RTSP
// channel, what the server sends back read and handed on (answers to the
// request queue, its own requests and notices answered here), and the
// owner's requests (Play, Record, pause, Teardown, a key frame).
#include "streamapp/rtsp/client/RtspClientSessionImpl.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "streamapp/rtsp/RtspRspParser.h"
#include "streamapp/rtsp/client/RtspClientSessionImplCommon.h"
#include "streamapp/rtsp/client/SessionAliveTimer.h"

namespace Orvik {
namespace StreamApp {

using StreamSvr::CMediaFrame;
using StreamSvr::CMediaSession;

using namespace ClientSession;

// Queues OPTIONS first and only then marks the session running, with the timer that calls
// messageAlive. A session already closed stays closed and gets no timer, but its activity time is
// still set.
void CRtspClientSessionImpl::SendFirstCmd()
{
    send_method_request(rtspOptions);
    {
        Infra::CGuard guard(m_stateLock);
        if (m_state != stateClosed) {
            // A second call finds the timer in place and keeps it, so there is at most one per
            // session.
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

// Takes the next sequence number and queues the method under it. The number is used up and
// returned even when the queue refuses the request, so the return value doesn't tell success; a
// refusal reaches the owner through failOwner.
uint32_t CRtspClientSessionImpl::send_method_request(int method)
{
    uint32_t cseq = m_nextCseq++;
    if (m_requestState.queueRequest(cseq, method) != 0) {
        int planned = m_requestState.plannedState();
        SESSION_LOG(Error, "state machine fail! seq:%u, method:%d last_state:%d \n", cseq, method, planned);
        // A refusal after the machine has planned its finish is only logged: the session is ending
        // anyway, and the owner needs no failure for it.
        if (planned != CRtspState::S_FINISH) {
            failOwner(failInternal);
        }
    }
    return cseq;
}

// Builds the text of one request, adds the digest header where it applies and sends it on the
// channel. Returns 0 once the channel has taken it, else -1. Text and trace callback are copied
// out under m_exchangeLock, so that neither the callback nor the send runs with that lock held.
int CRtspClientSessionImpl::SendRequest(uint32_t cseq, int method)
{
    // This hold is a temporary and ends with the condition. It only avoids building a request that
    // has no channel to go to; the hold used for sending is taken further down.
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
        // Set before the text is checked, so it names the last method tried, not the last one
        // sent. recv_rtsp_msg reads it for its log line without taking this lock.
        m_lastMethod = method;
        // A Teardown skips this step and goes out as the builder made it.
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
    // Covers a missing builder, a builder that returned null and an empty request alike.
    if (text.empty()) {
        SESSION_LOG(Error, "req is NULL.\n");
        failOwner(failInternal);
        return -1;
    }
    // The media session has to accept playMedia before PLAY or RECORD leaves: when it refuses or
    // doesn't exist, nothing is sent.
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
    // The frame holds exactly the characters of the text; the terminating zero is not sent.
    CMediaFrame frame(text.size(), CMediaFrame::memoryPacket);
    frame.resize(text.size());
    memcpy(frame.getBuffer(), text.data(), text.size());
    if (!trace.empty()) {
        trace(text.c_str());
    }
    SESSION_LOG(Info, "req seq:%u, method:%d \n", cseq, method);
    SESSION_LOG(Debug, "CRtspClientSession::SendRequest >>> \n%s \n", maskedForLog(text).c_str());
    // The channel may have gone since the check at the top, so it is held and tested again, this
    // time for as long as the send takes.
    ChannelHold channel(*this);
    if (!channel || channel->sendCommand(frame) < 0) {
        SESSION_LOG(Error, "CRtspClientSession::SendRequest >>> m_trans_chn_tcp is nil or sendCommand failed.\n");
        failOwner(failInternal);
        return -1;
    }
    return 0;
}

// Entry for messages from the RTSP channel. An invalid frame is dropped with a warning, and
// whatever arrives during a redirect is dropped silently.
void CRtspClientSessionImpl::onCommand(CMediaFrame& frame)
{
    if (!frame.valid()) {
        SESSION_LOG(Warn, "recv invalid frame, igored...\n");
        return;
    }
    if (m_redirecting) {
        return;
    }
    // The copy gives the parser a zero-terminated text, which the frame's buffer alone doesn't
    // promise.
    std::string text(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
    SESSION_LOG(Debug, "RtspClient recv message:\n%s\n", maskedForLog(text).c_str());
    recv_rtsp_msg(text.c_str(), static_cast<int>(text.size()));
}

// Sorts one message: server requests go to onServerRequest, a 401 to onUnauthorized, other answers
// to the request queue. Only a text the parser calls wrong returns -1; the other failures are
// reported through failOwner and still return 0.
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
        onServerRequest(text, length);
        return 0;
    }
    // Taken out before the queue sees it, because the credentials step needs the sequence number
    // and the full text of the refusal.
    if (info.status == 401) {
        onUnauthorized(info.cseq, text);
        return 0;
    }
    // The order matters: the set of user-defined numbers is asked only after the queue has refused
    // the answer. An answer that neither of them knows is a protocol failure.
    if (m_requestState.onResponse(info.cseq, text, static_cast<int>(info.status)) != 0
        && !takeUserDefinedAnswer(info.cseq)) {
        SESSION_LOG(Error, "CRtspClientSession::recv_rtsp_msg >>> response is not valid\n ");
        failOwner(failProtocol);
    }
    return 0;
}

// Erasing is also the test: the first answer to a number finds it and removes it, a repeated one
// finds nothing and gives false.
bool CRtspClientSessionImpl::takeUserDefinedAnswer(uint32_t cseq)
{
    Infra::CGuard guard(m_exchangeLock);
    return m_userDefinedCseqs.erase(cseq) != 0;
}

// Handles what the server asks of the client. OPTIONS gets a 405 reply, GET_PARAMETER may carry a
// notice and is not answered here, and other methods are ignored.
void CRtspClientSessionImpl::onServerRequest(const char* text, int length)
{
    // The server's request is parsed into this local record, so it can't overwrite the state of
    // the client's own exchange in m_exchange.
    RtspInfo scratch;
    CRtspRspParser reader;
    RtspMsgInfo info;
    if (reader.preParse(text, length, info) != CRtspParser::parseRequest) {
        SESSION_LOG(Error, "In CRtspClientSessionImpl::recv_rtsp_msg >>> preParse return Fail. \n");
        return;
    }
    if (info.method == rtspOptions) {
        std::unique_ptr<char[]> reply;
        {
            Infra::CGuard guard(m_exchangeLock);
            // The lock is needed for extraHeaders, which belong to the shared exchange; the
            // sending below happens after it is released.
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
    // The comparison is exact, so another case or an added charset parameter means the body is not
    // read as a notice.
    if (scratch.parameter.contentType == "text/parameters") {
        onNotice(scratch.parameter.body);
    }
}

// Reads a body of the form key:value, split at the first colon. From "OffLine:UserCode:12" the key
// is "OffLine" and the value "UserCode:12", which tells the owner user code 12. Keys other than
// OffLine and unknown values are ignored.
void CRtspClientSessionImpl::onNotice(const std::string& body)
{
    size_t colon = body.find(':');
    if (colon == std::string::npos) {
        return;
    }
    std::string key = body.substr(0, std::min<size_t>(colon, 127));
    std::string value = body.substr(colon + 1);
    // The value ends at the first semicolon or line end. With none of them find_first_of gives
    // npos, the largest size_t, and the limit of 255 applies instead.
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
        // More than four digits count as 1000 without being converted, so a long number can't make
        // std::stol throw. "0999" gives 999 and passes, "1000" is refused, and "00012" is refused
        // too because it has five digits.
        long code = digits.size() > 4 ? 1000 : std::stol(digits);
        if (code > 999) {
            SESSION_LOG(Warn, "CRtspClientSession::MSG_RTSP_USRMSG >>> usrcode: %s is not valid \n", digits.c_str());
            return;
        }
        SESSION_LOG(Info, "CRtspClientSession::MSG_RTSP_USRMSG >>> usrcode: %d \n", static_cast<int>(code));
        notifyOwner(MSG_RTSP_USRMSG, static_cast<int>(code));
    }
}

// Works on one answer: trace it, turn a status of 400 or more into a failure, parse it into
// m_exchange, then run the step for its method. It returns 0 on every path; failures go to the
// owner.
int CRtspClientSessionImpl::recv_rsp(uint32_t cseq, int status, int method, const char* text)
{
    SESSION_LOG(Info, " seq %d res_code %d method(RtspMethod) %d \n", cseq, status, method);
    TraceCallback trace;
    {
        Infra::CGuard guard(m_exchangeLock);
        trace = m_traceCallback;
    }
    // The callback runs on a copy, outside m_exchangeLock, and sees error answers as well.
    if (!trace.empty()) {
        trace(text);
    }
    if (status >= 400) {
        const char* reason = CRtspRspParser::reasonPhrase(status);
        SESSION_LOG(Error, "Rtsp response code error : %s!\n", reason == nullptr ? "" : reason);
        // 503 and 403 keep their own reasons and every other error status shares one. The
        // wrapper's mapMessageCode gives the busy reason its own client code, while the other two
        // become codeFailed.
        failOwner(status == 503 ? failServerBusy : status == 403 ? failForbidden : failOtherStatus);
        return 0;
    }
    int parsed = 0;
    {
        Infra::CGuard guard(m_exchangeLock);
        // Without a builder the result is -1, the same as an answer that can't be parsed.
        parsed = m_requestBuilder ? m_requestBuilder->parseResponse(method, cseq, text, &m_exchange) : -1;
    }
    // The reader refuses a DESCRIBE answer without content; the description
    // handling reports it as an empty description.
    if (parsed != 0 && method != rtspDescribe) {
        SESSION_LOG(Error, "Rtsp response parse error!\n");
        failOwner(failProtocol);
        return 0;
    }
    // Reached only by answers that got past the checks above, so an error answer doesn't renew the
    // activity time.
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
        // Only a result of 1 lets the SETUP answer be used; with any other result the answer ends
        // here.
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
        // With a push source the media session starts streaming with an empty data procedure,
        // since this side supplies the media.
        if (m_pushSource) {
            m_mediaSession->startStreaming(CMediaSession::DataProc());
        }
        onStreaming();
        break;
    case rtspPause:
        // PAUSE needs exactly 200. Another status below 400, such as 302, gets past the check
        // above but fails here.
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

// Queues a SETUP for each medium when none has been set up, then PLAY. With two media and no
// setups that gives SETUP 0, SETUP 1, PLAY; with a setup present only PLAY. 0 means the round was
// queued, not that the server agreed.
int CRtspClientSessionImpl::Play()
{
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::Play >>> not initialized. \n");
        return -1;
    }
    // Held from the look at the setups until PLAY is queued, so that another thread's round under
    // this lock can't slip its requests in between.
    std::lock_guard<std::recursive_mutex> round(m_roundLock);
    bool setUp = false;
    int total = 0;
    {
        // Only the two values are read under this lock; send_setup_request takes it again for each
        // medium.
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

// With -1 the teardown address stays as it is. With a medium's index, its control name is appended
// to the session address after a slash; a medium without a control name leaves the address
// unchanged.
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
        // Clears the range of the last play, so it doesn't linger in the exchange after the pause.
        m_exchange.play.range.kind = RangeInfo::none;
    }
    send_method_request(rtspPause);
    return 0;
}

// Prepares and queues SETUP for one medium. It refuses an index that already has a setup, and any
// index but -1 while the description lists no media.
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
        // The packet type must be settled before prepareSetup runs; an undecided one becomes RTP.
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

// Queues RECORD, preceded by the setups still needed. If only medium 0 is set up, Record(1) queues
// SETUP 1 and RECORD, while Record(-1) queues RECORD alone.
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
            // For -1 any existing setup is enough; for an index only the setup of that medium
            // counts.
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

// Puts the key frame text in the place of the stored parameter, queues SET_PARAMETER and puts the
// old parameter back. The result is true even when the queue refuses; that is reported by
// send_method_request.
bool CRtspClientSessionImpl::forceIFrame()
{
    // Serializes whole calls. Otherwise a second caller could save the key frame text as the old
    // parameter and restore that at the end.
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
    // Declared after the serial lock and so released before it: the next caller starts with the
    // old parameter back in place.
    Infra::CGuard guard(m_exchangeLock);
    m_exchange.parameter.contentType.swap(contentType);
    m_exchange.parameter.body.swap(body);
    return true;
}

} // namespace StreamApp
} // namespace Orvik
