#include "streamapp/rtsp/ClientStateMachine.h"

#include <vector>

namespace Orvik {
namespace StreamApp {

CClientStateMachine::CClientStateMachine(IClientRequestSession& session)
    : m_session(session)
{
}

int CClientStateMachine::queueRequest(uint32_t cseq, int method)
{
    int result = -1;
    {
        // Accepting and appending under one lock keeps the pending order the
        // order in which the planned state moved.
        Infra::CGuard guard(m_lock);
        if (m_planned.checkAndSwitch(method)) {
            RtspRequestItem item;
            item.cseq = cseq;
            item.method = method;
            m_pending.push_back(item);
            result = 0;
        }
    }
    sendNext();
    return result;
}

void CClientStateMachine::sendNext()
{
    Infra::CGuard guard(m_lock);
    RtspRequestItem item;
    if (!m_pending.front(item) || !m_current.isAllowed(item.method)) {
        return;
    }
    // Listed as sent before it goes out, so that an early answer finds it.
    m_sent.push_back(item);
    m_session.SendRequest(item.cseq, item.method);
    m_pending.pop_front();
}

int CClientStateMachine::onResponse(uint32_t cseq, const char* text, int status)
{
    bool succeeded = status >= 1 && status <= 299;
    RtspRequestItem match;
    {
        Infra::CGuard guard(m_lock);
        std::vector<RtspRequestItem> taken;
        if (!m_sent.takeThrough(cseq, taken)) {
            return -1;
        }
        match = taken.back();
        taken.pop_back();
        // The server answers in order: what went out before was answered.
        for (const RtspRequestItem& older : taken) {
            m_current.switchState(older.method);
        }
        // Before the session sees the refusal, which may send the SETUP again.
        if (!succeeded && match.method == rtspSetup) {
            m_current.setupFailed();
        }
    }
    m_session.recv_rsp(cseq, status, match.method, text);
    if (!succeeded) {
        return 0;
    }
    m_current.switchState(match.method);
    sendNext();
    return 0;
}

int CClientStateMachine::reset()
{
    Infra::CGuard guard(m_lock);
    m_pending.clear();
    m_sent.clear();
    m_current.reset();
    return m_planned.reset();
}

int CClientStateMachine::plannedState() const { return m_planned.getState(); }

int CClientStateMachine::currentState() const { return m_current.getState(); }

} // namespace StreamApp
} // namespace Orvik
