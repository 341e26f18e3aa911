// What the client session tests share: the owner handler that receives the
// session's messages (and plays on MSG_RTSP_READY when asked to), and the
// reactor with a short shared keep-alive tick.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetHandler.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/rtsp/client/RtspTcpSession.h"
#include "streamapp/rtsp/client/SessionAliveTimer.h"

namespace Orvik {
namespace StreamApp {
namespace SessionTest {

// Records (message, detail) in arrival order; closed and deleted by finish.
// Like the client wrapper, it attaches its frame procedure when the
// description was taken (the media session has its data sink from then on).
class COwner : public NetFramework::CNetHandler {
public:
    int handle_message(int, int msg, int detail) override
    {
        CRtspClientSessionImpl* session = nullptr;
        StreamSvr::CMediaSession::DataProc proc;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_messages.emplace_back(msg, detail);
            session = m_playOnReady;
            proc = m_proc;
        }
        if (msg == MSG_RTSP_READY && session != nullptr) {
            if (!proc.empty()) {
                EXPECT_EQ(session->attachDataProc(0, proc), 0);
            }
            session->Play();
        }
        return 0;
    }
    int handle_closed(NetFramework::CNetHandler*) override
    {
        closed = true;
        return 0;
    }

    // The session that plays when its description was taken, with proc
    // attached for private frames when given; null: none.
    void playOnReady(
        CRtspClientSessionImpl* session, const StreamSvr::CMediaSession::DataProc& proc = StreamSvr::CMediaSession::DataProc())
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_playOnReady = session;
        m_proc = proc;
    }
    // Starts the session on url, plays it once its description came; true
    // once PLAY was answered.
    bool play(CRtspClientSessionImpl* session, const std::string& url)
    {
        playOnReady(session);
        int detail = 0;
        return session->Init(GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()) == 0
            && waitFor(MSG_RTSP_PLAY, detail);
    }
    std::vector<std::pair<int, int>> messages()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages;
    }
    // The first message of that kind came within limitMs; its detail.
    bool waitFor(int msg, int& detail, int limitMs = 20000)
    {
        return Test::eventually(
            [&] {
                for (const auto& message : messages()) {
                    if (message.first == msg) {
                        detail = message.second;
                        return true;
                    }
                }
                return false;
            },
            limitMs);
    }
    // The first message, whatever it is; false when none came.
    bool first(std::pair<int, int>& message, int limitMs = 20000)
    {
        if (!Test::eventually([&] { return !messages().empty(); }, limitMs)) {
            return false;
        }
        message = messages().front();
        return true;
    }

    std::atomic<bool> closed { false };

private:
    std::mutex m_lock;
    std::vector<std::pair<int, int>> m_messages;
    CRtspClientSessionImpl* m_playOnReady = nullptr;
    StreamSvr::CMediaSession::DataProc m_proc;
};

inline void finish(COwner* owner)
{
    owner->playOnReady(nullptr);
    owner->Close();
    ASSERT_TRUE(Test::eventually([owner] { return owner->closed.load(); }));
    delete owner;
}

// Sessions close within a short tick of the shared timer.
class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const int started = NetFramework::InitNetFramework(4, 0);
        ASSERT_EQ(started, 0);
        // A shared timer left by another test keeps its own period.
        CSessionAliveTimer::destroySharedTimer();
        CSessionAliveTimer::setSharedPeriod(20000);
    }
    void TearDown() override
    {
        CSessionAliveTimer::destroySharedTimer();
        CSessionAliveTimer::setSharedPeriod(CSessionAliveTimer::sharedPeriodUs);
    }
};

} // namespace SessionTest
} // namespace StreamApp
} // namespace Orvik
