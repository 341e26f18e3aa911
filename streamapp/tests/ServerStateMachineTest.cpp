// The server's request state machine with a session of the test's own:
// which requests are answered and in what order, and stop while a request
// is being handled on another thread.
#include "streamapp/rtsp/server/ServerStateMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"

namespace Orvik {
namespace StreamApp {
namespace {

// Answers each request at once with the status its table gives, or holds
// it until released. Any thread; m_lock guards the records.
class CFakeSession : public CRtspSvrSession_IF {
public:
    int handleRequest(uint32_t cseq, int status, int method, const std::string&) override
    {
        int running = ++m_running;
        m_mostRunning = std::max(m_mostRunning.load(), running);
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_handled.push_back(cseq);
            if (holdNext) {
                holdNext = false;
                m_held = true;
                m_released.wait(guard, [this] { return !m_held; });
            }
        }
        --m_running;
        int answer = status != 200 ? status : statusFor(method);
        if (answerAtOnce) {
            machine->onRequestHandled(cseq, method, answer, true);
        }
        return 0;
    }
    // Records how many requests were in hand when the exit ran.
    void exitSession(bool exception) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_exits.push_back({ exception, m_running.load() });
    }
    std::vector<std::pair<bool, int>> exits()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_exits;
    }
    int sendResponse(uint32_t cseq, int, int status) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_answers.push_back({ cseq, status });
        return 0;
    }
    int statusFor(int method) const
    {
        auto found = statuses.find(method);
        return found != statuses.end() ? found->second : 200;
    }
    std::vector<std::pair<uint32_t, int>> answers()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_answers;
    }
    std::vector<uint32_t> handled()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_handled;
    }
    bool held()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_held;
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held = false;
        m_released.notify_all();
    }

    CServerStateMachine* machine = nullptr;
    std::map<int, int> statuses;
    bool answerAtOnce = true;
    bool holdNext = false;
    std::atomic<int> m_mostRunning { 0 };

private:
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_held = false;
    std::atomic<int> m_running { 0 };
    std::vector<uint32_t> m_handled;
    std::vector<std::pair<uint32_t, int>> m_answers;
    std::vector<std::pair<bool, int>> m_exits;
};

class ServerStateMachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NetTest::startReactor();
        machine = new CServerStateMachine(&session);
        session.machine = machine;
    }
    void TearDown() override
    {
        machine->stop();
        machine->Close();
    }

    CFakeSession session;
    CServerStateMachine* machine = nullptr;
};

struct Request {
    int method;
    // The status answered, 0 for none at all.
    int answered;
    int stateAfter;
};

struct SequenceCase {
    const char* name;
    std::map<int, int> statuses;
    std::vector<Request> requests;
};

TEST_F(ServerStateMachineTest, SequencesAreAnsweredInTheirStates)
{
    const SequenceCase cases[] = {
        { "Play",
            {},
            { { rtspOptions, 200, 0 }, { rtspDescribe, 200, 1 }, { rtspSetup, 200, 2 }, { rtspSetup, 200, 2 },
                { rtspPlay, 200, 3 }, { rtspPause, 200, 2 }, { rtspPlay, 200, 3 }, { rtspTeardown, 200, 5 },
                { rtspOptions, 0, 5 } } },
        { "PlayFirst", {}, { { rtspPlay, 455, 5 }, { rtspOptions, 0, 5 } } },
        { "ErrorEnds", { { rtspDescribe, 404 } }, { { rtspDescribe, 404, 5 }, { rtspOptions, 0, 5 } } },
        // The client may repeat a refused request with credentials.
        { "UnauthorisedGoesOn", { { rtspDescribe, 401 } },
            { { rtspDescribe, 401, 1 }, { rtspOptions, 200, 1 } } },
        { "UnknownMethod", {}, { { rtspUnknown, 455, 5 } } },
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeSession fresh;
        CServerStateMachine* own = new CServerStateMachine(&fresh);
        fresh.machine = own;
        fresh.statuses = c.statuses;
        uint32_t cseq = 0;
        for (const Request& request : c.requests) {
            ++cseq;
            size_t before = fresh.answers().size();
            own->handleRequest("request", cseq, request.method);
            if (request.answered != 0) {
                ASSERT_TRUE(Orvik::Test::eventually([&] { return fresh.answers().size() == before + 1; }, 60000));
                EXPECT_EQ(cseq, fresh.answers().back().first);
                EXPECT_EQ(request.answered, fresh.answers().back().second);
            } else {
                EXPECT_EQ(before, fresh.answers().size());
            }
            EXPECT_EQ(request.stateAfter, own->getState()) << cseq;
        }
        // A request that gets no answer is not handed to the session either.
        EXPECT_EQ(fresh.answers().size(), fresh.handled().size());
        own->stop();
        own->Close();
    }
}

// Two requests before the first is answered: the second is handled only
// after the first's answer, and the answers go out in order.
TEST_F(ServerStateMachineTest, QueuedRequestsWaitForTheAnswerBeforeThem)
{
    session.answerAtOnce = false;
    machine->handleRequest("options", 1, rtspOptions);
    machine->handleRequest("describe", 2, rtspDescribe);
    EXPECT_EQ(std::vector<uint32_t>({ 1 }), session.handled());
    machine->onRequestHandled(1, rtspOptions, 200, true);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return session.handled().size() == 2; }, 60000));
    machine->onRequestHandled(2, rtspDescribe, 200, true);
    std::vector<std::pair<uint32_t, int>> expected = { { 1, 200 }, { 2, 200 } };
    EXPECT_EQ(expected, session.answers());
}

// An exit posted while another thread handles a request (a media event's,
// which must not close the session on the event's thread) runs on the
// machine's thread once that request is done, never beside it.
TEST_F(ServerStateMachineTest, APostedExitRunsInTurnWithTheRequests)
{
    session.holdNext = true;
    std::thread first([&] { machine->handleRequest("describe", 1, rtspDescribe); });
    ASSERT_TRUE(Orvik::Test::eventually([&] { return session.held(); }, 60000));
    machine->postExit(true);
    session.release();
    first.join();
    ASSERT_TRUE(Orvik::Test::eventually([&] { return session.exits().size() == 1; }, 60000));
    EXPECT_TRUE(session.exits()[0].first);
    // No request was in hand while it ran.
    EXPECT_EQ(0, session.exits()[0].second);
}

// stop while another thread handles a request waits for it stopWaitMs
// (2000 ms) and returns while it is still in hand; nothing is handed to the
// session afterwards and nothing waits for the request in hand, so that no
// two requests ever run at once.
TEST_F(ServerStateMachineTest, StopDuringAHandledRequest)
{
    ASSERT_EQ(2000, CServerStateMachine::stopWaitMs);
    session.holdNext = true;
    std::thread first([&] { machine->handleRequest("describe", 1, rtspDescribe); });
    ASSERT_TRUE(Orvik::Test::eventually([&] { return session.held(); }, 60000));
    // Queued behind the one in hand.
    EXPECT_EQ(0, machine->handleRequest("options", 2, rtspOptions));
    auto start = std::chrono::steady_clock::now();
    machine->stop();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(CServerStateMachine::stopWaitMs));
    EXPECT_TRUE(session.held());
    std::atomic<bool> returned { false };
    std::thread later([&] {
        machine->handleRequest("options", 3, rtspOptions);
        returned = true;
    });
    EXPECT_TRUE(Orvik::Test::eventually([&] { return returned.load(); }, 60000));
    session.release();
    first.join();
    later.join();
    EXPECT_EQ(std::vector<uint32_t>({ 1 }), session.handled());
    EXPECT_EQ(1, session.m_mostRunning.load());
}

// stop with no request in hand also ends the handing over: a request that
// passed the session's exit check just before its close would otherwise be
// handled on the closed session.
TEST_F(ServerStateMachineTest, NoRequestIsHandledOnAStoppedSession)
{
    EXPECT_EQ(0, machine->handleRequest("options", 1, rtspOptions));
    ASSERT_EQ(std::vector<uint32_t>({ 1 }), session.handled());
    machine->stop();
    EXPECT_EQ(0, machine->handleRequest("describe", 2, rtspDescribe));
    EXPECT_EQ(std::vector<uint32_t>({ 1 }), session.handled());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
