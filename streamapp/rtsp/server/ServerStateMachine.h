// The request state machine of one server session: whether a request is
// allowed in the session's RTSP state, the queue of the session's requests,
// and handing them to the session one at a time in arrival order (the next
// only after the answer to the one before was sent). A request that is not
// allowed is answered 455 in its turn and finishes the RTSP state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "net/NetFramework/NetHandler.h"
#include "streamapp/rtsp/RtspState.h"

namespace Orvik {
namespace StreamApp {

// What the machine needs of its session.
class CRtspSvrSession_IF {
public:
    virtual ~CRtspSvrSession_IF() = default;
    // Handles one request; once its answer is known (at once or after an
    // event) the session calls onRequestHandled. 0 or -1.
    virtual int handleRequest(uint32_t cseq, int status, int method, const std::string& text) = 0;
    // Builds and sends the answer of a handled request.
    virtual int sendResponse(uint32_t cseq, int method, int status) = 0;
    // Ends the session; what postExit asked for, on the machine's thread.
    virtual void exitSession(bool exception) = 0;
};

// Requests arrive on the connection's reactor thread, answers on any
// thread, the message callback on a reactor thread, stop on any thread.
// m_queueLock guards the queue; m_handleLock guards the handling state
// (m_handling, m_handlingThread, m_stopped), and m_idle signals its end.
class CServerStateMachine : public NetFramework::CNetHandler {
public:
    enum { stopWaitMs = 2000 };

    explicit CServerStateMachine(CRtspSvrSession_IF* session);

    // The result of process: 0 when nothing was handled now.
    int handleRequest(const std::string& text, uint32_t cseq, int method);
    void onRequestHandled(uint32_t cseq, int method, int status, bool closeOnError);
    // Clears the queue; waits up to stopWaitMs for a request handled on
    // another thread. No request is handed to the session afterwards.
    void stop();
    // The session's exit, run later on the machine's thread in turn with the
    // requests: for threads that hold locks the close routine takes (a
    // transport's receiving, a source's event). Dropped after stop.
    void postExit(bool exception);
    int getState() const { return m_state.getState(); }

    int handle_message(int senderId, int msg, int attach) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

private:
    struct Entry {
        uint32_t cseq;
        int32_t status;
        int32_t method;
        std::string text;
        bool taken;
    };

    ~CServerStateMachine() override = default;
    int process();
    // Waits for the session to be free and marks it taken by this thread;
    // false after stop.
    bool enterHandling();
    void leaveHandling();

    CRtspSvrSession_IF* const m_session;
    CRtspState m_state;
    std::mutex m_queueLock;
    std::list<Entry> m_queue;
    std::mutex m_handleLock;
    std::condition_variable m_idle;
    bool m_handling = false;
    bool m_stopped = false;
    std::thread::id m_handlingThread;
};

} // namespace StreamApp
} // namespace Orvik
