// Liveness: the keep-alive requests while streaming, the silence check of
// the set-up phase, and the media session's events that count as a sign of
// life or end the session.
#include "streamapp/rtsp/client/RtspClientSessionImpl.h"

#include <algorithm>

#include "streamapp/rtsp/client/RtspClientSessionImplCommon.h"
#include "streamapp/rtsp/client/SessionAliveTimer.h"

namespace Orvik {
namespace StreamApp {

using namespace ClientSession;

// Turns the server's session timeout into the keep-alive timer. The interval is derived while it
// is still -1, and a later call that finds a timer returns without making a second one.
void CRtspClientSessionImpl::startKeepAlive()
{
    if (m_keepAliveInterval == -1) {
        Infra::CGuard guard(m_exchangeLock);
        // Clamped, so that the timer's 2 x interval / 3 stays in range.
        uint32_t timeout = std::min(m_exchange.timeout, maxKeepAliveSeconds);
        // A timeout of 0 falls back to 30 seconds.
        m_keepAliveInterval = timeout == 0 ? 30 : static_cast<int32_t>(timeout);
    }
    Infra::CGuard guard(m_stateLock);
    // Checked under the lock that also covers the timer's creation, so a closed session gets no
    // timer. A method of -1 means no requests and no timer.
    if (m_state == stateClosed || m_keepAliveTimer != nullptr || m_keepAliveMethod == -1) {
        return;
    }
    m_keepAliveTimer = CSessionAliveTimer::create(GetID());
    m_keepAliveTimerId = m_keepAliveTimer->GetID();
    // Two thirds of the interval put a request ahead of the silence limit: for 60 the timer gets
    // 40.
    m_keepAliveTimer->start(
        2 * m_keepAliveInterval / 3, Infra::TFunction0<void>(&CRtspClientSessionImpl::keepAlive, this));
    SESSION_LOG(Info, "alive_timerid:%ld, alive_interval:%d \n", static_cast<long>(m_keepAliveTimerId),
        m_keepAliveInterval.load());
}

void CRtspClientSessionImpl::keepAlive()
{
    if (since(m_lastActivity) <= static_cast<int64_t>(m_keepAliveInterval) * 1000) {
        // Set before the request goes out, so that the next packet event already counts as a sign
        // of life.
        m_keepAlivePending = true;
        if (m_keepAliveMethod == -1) {
            SESSION_LOG(Info, "Request no keepalive. \n");
        } else {
            m_keepAliveSeq = send_method_request(m_keepAliveMethod);
        }
        return;
    }
    SESSION_LOG(Error, "wait_rsp_timeout!\n");
    SESSION_LOG(Error, "keep alive failed!\n");
    failOwner(failTimeout);
}

void CRtspClientSessionImpl::messageAlive()
{
    // The difference is signed: activity stamped just now by another thread gives a small negative
    // value, which passes.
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
        // The exchange takes the flag in one step, so packets refresh the clock at most once per
        // keep-alive tick. Steady media therefore costs no clock read per packet.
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

} // namespace StreamApp
} // namespace Orvik
