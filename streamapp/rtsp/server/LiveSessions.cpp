/*
 * Counts the sessions that still exist and lets a thread block until there are none. add and
 * remove change the count under one lock, and the remove that reaches zero wakes the waiters. Ask
 * mayWaitForSessions before waitNone, which does not check for itself: on a thread that has to
 * delete sessions, the wait would hold up the very deletion it waits for.
 */
#include "streamapp/rtsp/server/LiveSessions.h"

#include <chrono>
#include <cstring>

#include "base/Infra3/FlexString.h"
#include "base/Infra3/Thread.h"
#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

namespace {

// A depth, not a flag, so the end of a nested call-out keeps the outer mark.
thread_local int t_callouts = 0;

// The reactor's pool threads and its file threads ("NetFramework::FileThread").
const char reactorThreadName[] = "NetFramework";

bool onReactorThread()
{
    Infra::flex_string name;
    if (!Infra::CThreadManager::instance()->getThreadNameByID(Infra::CThread::getCurrentThreadID(), name)) {
        return false;
    }
    return strncmp(name.c_str(), reactorThreadName, sizeof(reactorThreadName) - 1) == 0;
}

} // namespace

void CLiveSessions::add()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_count;
}

void CLiveSessions::remove()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (--m_count == 0) {
        m_none.notify_all();
    }
}

int CLiveSessions::count() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}

void CLiveSessions::waitNone(const void* owner)
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_none.wait_for(guard, std::chrono::milliseconds(reportMs), [this] { return m_count == 0; })) {
        RTSP_LOG(owner, "SessionManager", Warn, "stop waits for %d sessions to be deleted\n", m_count);
    }
}

CSessionCallout::CSessionCallout() { ++t_callouts; }

CSessionCallout::~CSessionCallout() { --t_callouts; }

bool mayWaitForSessions() { return t_callouts == 0 && !onReactorThread(); }

} // namespace StreamApp
} // namespace Orvik
