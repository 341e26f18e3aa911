// The client request queue: requests issued ahead of their answers go out
// one at a time as the answers move the state; answers match by CSeq.
#include "streamapp/rtsp/ClientStateMachine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"

using namespace Orvik::StreamApp;

namespace {

typedef CRtspState S;

const int retryOffset = 100;

// Records what the machine sends and hands over; answers a 401 by queueing
// the request again with its CSeq + 100, as the session's authorized retry
// does.
class CRecordingSession : public IClientRequestSession {
public:
    int SendRequest(uint32_t cseq, int) override
    {
        sent.push_back(cseq);
        return 0;
    }
    int recv_rsp(uint32_t cseq, int status, int method, const char* text) override
    {
        handled.push_back(cseq);
        EXPECT_STREQ(text, "RTSP/1.0");
        if (status == 401) {
            EXPECT_EQ(machine->queueRequest(cseq + retryOffset, method), 0);
        }
        return 0;
    }

    CClientStateMachine* machine = nullptr;
    std::vector<uint32_t> sent;
    std::vector<uint32_t> handled;
};

// One step of a script: queue (cseq, method) or answer (cseq, status), its
// result, and then every CSeq sent and handled so far and the current state.
struct Step {
    enum Op { queue, answer };
    Op op;
    uint32_t cseq;
    int value;
    int result;
    std::vector<uint32_t> sent;
    std::vector<uint32_t> handled;
    int current;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

const Step::Op Q = Step::queue, A = Step::answer;

const Script scripts[] = {
    { "DESCRIBE, SETUP, SETUP, PLAY at once go out one by one",
        {
            { Q, 1, rtspDescribe, 0, { 1 }, {}, S::S_INIT },
            { Q, 2, rtspSetup, 0, { 1 }, {}, S::S_INIT },
            { Q, 3, rtspSetup, 0, { 1 }, {}, S::S_INIT },
            { Q, 4, rtspPlay, 0, { 1 }, {}, S::S_INIT },
            { A, 1, 200, 0, { 1, 2 }, { 1 }, S::S_DESCRIBED },
            // The second SETUP waits for the first one's answer.
            { A, 2, 200, 0, { 1, 2, 3 }, { 1, 2 }, S::S_READY },
            { A, 3, 200, 0, { 1, 2, 3, 4 }, { 1, 2, 3 }, S::S_READY },
            { A, 4, 200, 0, { 1, 2, 3, 4 }, { 1, 2, 3, 4 }, S::S_PLAYING },
        } },
    { "PLAY before any SETUP is refused and never sent",
        {
            { Q, 1, rtspDescribe, 0, { 1 }, {}, S::S_INIT },
            { Q, 2, rtspPlay, -1, { 1 }, {}, S::S_INIT },
            { A, 1, 200, 0, { 1 }, { 1 }, S::S_DESCRIBED },
        } },
    { "a 401 leaves the state, the DESCRIBE goes again",
        {
            { Q, 1, rtspDescribe, 0, { 1 }, {}, S::S_INIT },
            { A, 1, 401, 0, { 1, 101 }, { 1 }, S::S_INIT },
            { A, 101, 200, 0, { 1, 101 }, { 1, 101 }, S::S_DESCRIBED },
        } },
    { "a 401 to the first SETUP, which goes again",
        {
            { Q, 1, rtspDescribe, 0, { 1 }, {}, S::S_INIT },
            { Q, 2, rtspSetup, 0, { 1 }, {}, S::S_INIT },
            { A, 1, 200, 0, { 1, 2 }, { 1 }, S::S_DESCRIBED },
            { A, 2, 401, 0, { 1, 2, 102 }, { 1, 2 }, S::S_DESCRIBED },
            { A, 102, 200, 0, { 1, 2, 102 }, { 1, 2, 102 }, S::S_READY },
        } },
    { "a newer CSeq applies the older requests' transitions",
        {
            { Q, 1, rtspDescribe, 0, { 1 }, {}, S::S_INIT },
            { A, 1, 200, 0, { 1 }, { 1 }, S::S_DESCRIBED },
            { Q, 2, rtspSetup, 0, { 1, 2 }, { 1 }, S::S_DESCRIBED },
            { A, 2, 200, 0, { 1, 2 }, { 1, 2 }, S::S_READY },
            { Q, 3, rtspSetup, 0, { 1, 2, 3 }, { 1, 2 }, S::S_READY },
            { Q, 4, rtspPlay, 0, { 1, 2, 3, 4 }, { 1, 2 }, S::S_READY },
            { Q, 5, rtspGetParameter, 0, { 1, 2, 3, 4, 5 }, { 1, 2 }, S::S_READY },
            // PAUSE needs PLAYING, which only the PLAY answer brings.
            { Q, 6, rtspPause, 0, { 1, 2, 3, 4, 5 }, { 1, 2 }, S::S_READY },
            { A, 5, 200, 0, { 1, 2, 3, 4, 5, 6 }, { 1, 2, 5 }, S::S_PLAYING },
        } },
    { "an unknown CSeq changes nothing",
        {
            { Q, 1, rtspOptions, 0, { 1 }, {}, S::S_INIT },
            { Q, 2, rtspDescribe, 0, { 1, 2 }, {}, S::S_INIT },
            { A, 9, 200, -1, { 1, 2 }, {}, S::S_INIT },
            { A, 0, 200, -1, { 1, 2 }, {}, S::S_INIT },
            { A, 1, 200, 0, { 1, 2 }, { 1 }, S::S_INIT },
            { A, 2, 200, 0, { 1, 2 }, { 1, 2 }, S::S_DESCRIBED },
        } },
    { "after TEARDOWN every method is refused",
        {
            { Q, 1, rtspDescribe, 0, { 1 }, {}, S::S_INIT },
            { Q, 2, rtspTeardown, 0, { 1, 2 }, {}, S::S_INIT },
            { Q, 3, rtspOptions, -1, { 1, 2 }, {}, S::S_INIT },
            { Q, 4, rtspTeardown, -1, { 1, 2 }, {}, S::S_INIT },
            { A, 2, 200, 0, { 1, 2 }, { 2 }, S::S_FINISH },
            { Q, 5, rtspGetParameter, -1, { 1, 2 }, { 2 }, S::S_FINISH },
        } },
};

} // namespace

TEST(ClientStateMachineTest, Scripts)
{
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        CRecordingSession session;
        CClientStateMachine machine(session);
        session.machine = &machine;
        int index = 0;
        for (const Step& step : script.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            int result = step.op == Step::queue ? machine.queueRequest(step.cseq, step.value)
                                                : machine.onResponse(step.cseq, "RTSP/1.0", step.value);
            EXPECT_EQ(result, step.result);
            EXPECT_EQ(session.sent, step.sent);
            EXPECT_EQ(session.handled, step.handled);
            EXPECT_EQ(machine.currentState(), step.current);
        }
    }
}

TEST(ClientStateMachineTest, ResetLetsRequestsThroughAgain)
{
    CRecordingSession session;
    CClientStateMachine machine(session);
    ASSERT_EQ(machine.queueRequest(1, rtspDescribe), 0);
    ASSERT_EQ(machine.queueRequest(2, rtspTeardown), 0);
    ASSERT_EQ(machine.queueRequest(3, rtspOptions), -1);
    EXPECT_EQ(machine.reset(), S::S_FINISH);
    EXPECT_EQ(machine.plannedState(), S::S_INIT);
    EXPECT_EQ(machine.currentState(), S::S_INIT);
    // The requests on the wire before the reset match nothing any more.
    EXPECT_EQ(machine.onResponse(1, "RTSP/1.0", 200), -1);
    ASSERT_EQ(machine.queueRequest(4, rtspDescribe), 0);
    EXPECT_EQ(session.sent, (std::vector<uint32_t> { 1, 2, 4 }));
    EXPECT_EQ(machine.reset(), S::S_DESCRIBED);
}

namespace {

// While the first request goes out, another thread resets the queue and
// starts again with a DESCRIBE.
class CResettingSession : public IClientRequestSession {
public:
    int SendRequest(uint32_t cseq, int) override
    {
        sent.push_back(cseq);
        if (!m_other.joinable()) {
            m_other = std::thread([this] {
                machine->reset();
                EXPECT_EQ(machine->queueRequest(restartCseq, rtspDescribe), 0);
            });
            // Time for a reset that does not wait to clear the queue under
            // the request being sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }
    int recv_rsp(uint32_t, int, int, const char*) override { return 0; }

    void join() { m_other.join(); }

    static const uint32_t restartCseq = 1000;
    CClientStateMachine* machine = nullptr;
    std::vector<uint32_t> sent;

private:
    std::thread m_other;
};

} // namespace

// The reset and the next request wait for the request being sent, so the
// request queued after the reset is not removed in place of the one sent.
TEST(ClientStateMachineTest, ResetWhileSendingKeepsTheNextRequest)
{
    CResettingSession session;
    CClientStateMachine machine(session);
    session.machine = &machine;
    ASSERT_EQ(machine.queueRequest(1, rtspDescribe), 0);
    session.join();
    EXPECT_EQ(session.sent, (std::vector<uint32_t> { 1, CResettingSession::restartCseq }));
    EXPECT_EQ(machine.plannedState(), S::S_DESCRIBED);
}

namespace {

// A server on its own thread that answers every request with 200, in the
// order the requests went out.
class CAnsweringSession : public IClientRequestSession {
public:
    CAnsweringSession()
        : m_server([this] { serve(); })
    {
    }
    ~CAnsweringSession() override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_server.join();
    }

    int SendRequest(uint32_t cseq, int method) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_wire.push_back(cseq);
        m_sentMethods.push_back(method);
        m_wake.notify_one();
        return 0;
    }
    int recv_rsp(uint32_t, int, int, const char*) override
    {
        ++handled;
        return 0;
    }

    std::vector<int> sentMethods()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sentMethods;
    }

    CClientStateMachine* machine = nullptr;
    std::atomic<int> handled { 0 };
    std::atomic<int> unmatched { 0 };
    // Counted after the machine is done with the answer.
    std::atomic<int> answered { 0 };

private:
    void serve()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_wake.wait(guard, [this] { return m_stopping || !m_wire.empty(); });
            if (m_wire.empty()) {
                return;
            }
            uint32_t cseq = m_wire.front();
            m_wire.pop_front();
            guard.unlock();
            if (machine->onResponse(cseq, "RTSP/1.0 200 OK", 200) != 0) {
                ++unmatched;
            }
            ++answered;
            guard.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<uint32_t> m_wire;
    std::vector<int> m_sentMethods;
    bool m_stopping = false;
    std::thread m_server;
};

} // namespace

// One thread starts the stream while three others send keep-alives; every
// request goes out once and is answered once, and the stream ends up playing.
TEST(ClientStateMachineTest, RequestsFromFourThreadsWhileAnswersArrive)
{
    const int keepAlives = 200;
    CAnsweringSession session;
    CClientStateMachine machine(session);
    session.machine = &machine;
    std::atomic<uint32_t> nextCseq { 1 };

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int method : { rtspDescribe, rtspSetup, rtspSetup, rtspPlay }) {
            EXPECT_EQ(machine.queueRequest(nextCseq++, method), 0);
        }
    });
    for (int method : { rtspOptions, rtspGetParameter, rtspSetParameter }) {
        threads.emplace_back([&, method] {
            for (int i = 0; i < keepAlives; ++i) {
                EXPECT_EQ(machine.queueRequest(nextCseq++, method), 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    const int total = 4 + 3 * keepAlives;
    ASSERT_TRUE(Orvik::Test::eventually([&] { return session.answered == total; }));
    EXPECT_EQ(session.handled, total);
    EXPECT_EQ(session.unmatched, 0);
    std::vector<int> methods = session.sentMethods();
    EXPECT_EQ(methods.size(), static_cast<size_t>(total));
    std::vector<int> start;
    std::copy_if(methods.begin(), methods.end(), std::back_inserter(start),
        [](int method) { return method >= rtspDescribe && method <= rtspPause; });
    EXPECT_EQ(start, (std::vector<int> { rtspDescribe, rtspSetup, rtspSetup, rtspPlay }));
    EXPECT_EQ(machine.currentState(), S::S_PLAYING);
    EXPECT_EQ(machine.plannedState(), S::S_PLAYING);
}
