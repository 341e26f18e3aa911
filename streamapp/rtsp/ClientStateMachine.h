// The client request queue: requests are accepted against the state they
// will have reached (planned) and put on the wire one at a time when the
// state reached by the answers (current) allows them, so that DESCRIBE,
// SETUP, SETUP and PLAY can be issued in a row.
#pragma once

#include <cstdint>

#include "base/Infra3/SimpleMutex.h"
#include "streamapp/rtsp/RtspState.h"

namespace Orvik {
namespace StreamApp {

// What the client request queue calls on its session.
class IClientRequestSession {
public:
    virtual ~IClientRequestSession() = default;
    // Builds and sends one request; called with the machine lock held, so
    // it must not queue requests itself.
    virtual int SendRequest(uint32_t cseq, int method) = 0;
    // Handles an answer that matched a sent request; called without the
    // machine lock, so it may queue requests.
    virtual int recv_rsp(uint32_t cseq, int status, int method, const char* text) = 0;
};

// Requests are queued from API threads and answers arrive on reactor
// threads. m_lock serialises the queue's compound steps (accepting, sending,
// matching, reset); the states and lists guard themselves.
class CClientStateMachine {
public:
    explicit CClientStateMachine(IClientRequestSession& session);

    // 0 when the planned state accepts method, -1 when not; sends the next
    // request in both cases.
    int queueRequest(uint32_t cseq, int method);
    // Sends the first pending request when the current state allows it;
    // nothing behind a request that must wait goes first.
    void sendNext();
    // 0 when cseq matches a sent request: the requests sent before it count
    // as answered with success, and the session handles the answer. -1 and
    // nothing changed otherwise.
    int onResponse(uint32_t cseq, const char* text, int status);
    // Empties both queues and returns both states to S_INIT; the planned
    // state it had.
    int reset();

    int plannedState() const;
    int currentState() const;

private:
    IClientRequestSession& m_session;
    Infra::CSimpleMutex m_lock;
    RequestList m_pending;
    RequestList m_sent;
    CRtspState m_current;
    CRtspState m_planned;
};

} // namespace StreamApp
} // namespace Orvik
