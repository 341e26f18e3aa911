#include "streamapp/rtsp/server/ServerStateMachine.h"

#include <chrono>

#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

namespace {

enum { msgProcessNext = 1, msgExit = 2 };

} // namespace

CServerStateMachine::CServerStateMachine(CRtspSvrSession_IF* session)
    : m_session(session)
{
}

int CServerStateMachine::handleRequest(const std::string& text, uint32_t cseq, int method)
{
    int status = 200;
    if (!m_state.checkAndSwitch(method)) {
        if (m_state.getState() == CRtspState::S_FINISH) {
            return 0;
        }
        m_state.switchState(rtspTeardown);
        status = 455;
    }
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.push_back({ cseq, status, method, text, false });
    }
    return process();
}

int CServerStateMachine::process()
{
    Entry entry;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_queue.empty() || m_queue.front().taken) {
            return 0;
        }
        m_queue.front().taken = true;
        entry = m_queue.front();
        m_queue.front().text.clear();
    }
    if (!enterHandling()) {
        return 0;
    }
    int result = m_session->handleRequest(entry.cseq, entry.status, entry.method, entry.text);
    leaveHandling();
    return result;
}

bool CServerStateMachine::enterHandling()
{
    // After stop nothing waits for the request in hand: it is the last.
    std::unique_lock<std::mutex> guard(m_handleLock);
    m_idle.wait(guard, [this] { return !m_handling || m_stopped; });
    if (m_stopped) {
        return false;
    }
    m_handling = true;
    m_handlingThread = std::this_thread::get_id();
    return true;
}

void CServerStateMachine::leaveHandling()
{
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        m_handling = false;
        m_handlingThread = std::thread::id();
    }
    m_idle.notify_all();
}

void CServerStateMachine::postExit(bool exception) { Notify(GetID(), msgExit, exception ? 1 : 0); }

void CServerStateMachine::onRequestHandled(uint32_t cseq, int method, int status, bool closeOnError)
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_queue.empty() || m_queue.front().method != method) {
            return;
        }
    }
    m_session->sendResponse(cseq, method, status);
    if (status != 200 && status != 401 && closeOnError) {
        // The entry stays at the front: nothing after it is handled.
        m_state.switchState(rtspTeardown);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_queue.empty()) {
            m_queue.pop_front();
        }
    }
    Notify(GetID(), msgProcessNext, 0);
}

void CServerStateMachine::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.clear();
    }
    std::unique_lock<std::mutex> guard(m_handleLock);
    if (m_handling && m_handlingThread != std::this_thread::get_id()) {
        // By the system clock: its timed wait is the one the thread sanitizer follows.
        auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(stopWaitMs);
        if (!m_idle.wait_until(guard, until, [this] { return !m_handling; })) {
            RTSP_LOG(this, "ServerStateMachine", Warn, "spend too many time on handling msg !\n");
        }
    }
    // Also when idle: a request let in just before the close would run on the closed session, setting up media again.
    m_stopped = true;
    m_idle.notify_all();
}

int CServerStateMachine::handle_message(int, int msg, int attach)
{
    if (msg == msgProcessNext) {
        process();
    } else if (msg == msgExit && enterHandling()) {
        // Taken like a request, so that stop (and the session's deletion
        // after it) waits for the exit in hand.
        m_session->exitSession(attach != 0);
        leaveHandling();
    }
    return 0;
}

int CServerStateMachine::handle_closed(NetFramework::CNetHandler*)
{
    delete this;
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
