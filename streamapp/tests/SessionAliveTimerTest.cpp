// Keep-alive timers on the shared reactor timer, whose period the tests
// shorten to milliseconds: tick counting, close notices to the owner, the
// teardown of the shared timer.
#include "streamapp/rtsp/client/SessionAliveTimer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"

using namespace Orvik::StreamApp;
using Orvik::Infra::TFunction0;
using Orvik::NetFramework::CNetHandler;
using Orvik::Test::eventually;

namespace {

const int64_t tickUs = 20000;

// Counts the messages it receives by sender; closed and deleted by the test.
class COwner : public CNetHandler {
public:
    int handle_message(int sender, int msg, int attach) override
    {
        EXPECT_EQ(msg, CSessionAliveTimer::msgTimerClosed);
        EXPECT_EQ(attach, 0);
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_notices[sender];
        ++m_total;
        return 0;
    }
    int handle_closed(CNetHandler*) override
    {
        closed = true;
        return 0;
    }

    int total()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_total;
    }
    std::map<int, int> notices()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_notices;
    }

    std::atomic<bool> closed { false };

private:
    std::mutex m_lock;
    std::map<int, int> m_notices;
    int m_total = 0;
};

// Every callback appends its timer's name, so that the ticks between two
// callbacks of one timer can be counted on the log.
class CFiringLog {
public:
    void fired(char name)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_names.push_back(name);
    }
    std::string names()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_names;
    }

private:
    std::mutex m_lock;
    std::string m_names;
};

// A callback that logs one name.
struct CNamedCallback {
    void fire() { log->fired(name); }
    CFiringLog* log;
    char name;
};

class SessionAliveTimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const int started = Orvik::NetFramework::InitNetFramework(4, 0);
        ASSERT_EQ(started, 0);
        CSessionAliveTimer::setSharedPeriod(tickUs);
    }
    void TearDown() override { CSessionAliveTimer::destroySharedTimer(); }

    // Closes the owner once everything it awaited has come.
    static void finish(COwner* owner)
    {
        owner->Close();
        ASSERT_TRUE(eventually([owner] { return owner->closed.load(); }));
        delete owner;
    }
};

std::atomic<int> plainCalls { 0 };
void countCall() { ++plainCalls; }

} // namespace

// Ticks are counted on a 1-second timer, attached first, so that it fires
// first in every tick.
TEST_F(SessionAliveTimerTest, FiresEveryTargetTicks)
{
    struct Case {
        int seconds;
        size_t ticks;
    };
    const Case cases[] = { { 0, 1 }, { 10, 1 }, { 11, 2 }, { 20, 2 }, { 21, 3 }, { 40, 4 } };
    const size_t caseCount = sizeof(cases) / sizeof(cases[0]);
    CFiringLog log;
    CNamedCallback marker { &log, '|' };
    CSessionAliveTimer* ticker = CSessionAliveTimer::create(0);
    std::vector<CNamedCallback> callbacks;
    std::vector<CSessionAliveTimer*> timers;
    for (size_t i = 0; i < caseCount; ++i) {
        callbacks.push_back({ &log, static_cast<char>('a' + i) });
        timers.push_back(CSessionAliveTimer::create(0));
    }
    ticker->start(1, TFunction0<void>(&CNamedCallback::fire, &marker));
    for (size_t i = 0; i < caseCount; ++i) {
        timers[i]->start(cases[i].seconds, TFunction0<void>(&CNamedCallback::fire, &callbacks[i]));
    }
    // Three callbacks of the slowest timer give two spans to count.
    ASSERT_TRUE(eventually([&] {
        std::string names = log.names();
        return std::count(names.begin(), names.end(), 'a' + caseCount - 1) >= 3;
    }));
    for (CSessionAliveTimer* timer : timers) {
        timer->stop();
    }
    ticker->stop();
    std::string names = log.names();
    for (size_t i = 0; i < caseCount; ++i) {
        SCOPED_TRACE(std::to_string(cases[i].seconds) + " s");
        char name = static_cast<char>('a' + i);
        size_t first = names.find(name);
        ASSERT_NE(first, std::string::npos);
        size_t spans = 0;
        for (size_t at = first, next; (next = names.find(name, at + 1)) != std::string::npos; at = next) {
            EXPECT_EQ(static_cast<size_t>(std::count(names.begin() + at, names.begin() + next, '|')), cases[i].ticks)
                << names;
            ++spans;
        }
        EXPECT_GE(spans, 2u);
    }
    for (CSessionAliveTimer* timer : timers) {
        timer->close();
    }
    ticker->close();
}

// One notice from each closed timer whose owner is set, none otherwise, and
// nothing more from closing twice or stopping twice.
TEST_F(SessionAliveTimerTest, OneCloseNoticePerTimer)
{
    COwner* owner = new COwner;
    const int owners[] = { owner->GetID(), 0, owner->GetID(), 0 };
    std::map<int, int> expected;
    std::vector<CSessionAliveTimer*> timers;
    for (int ownerId : owners) {
        CSessionAliveTimer* timer = CSessionAliveTimer::create(ownerId);
        if (ownerId != 0) {
            expected[timer->GetID()] = 1;
        }
        timers.push_back(timer);
    }
    timers[0]->start(0, TFunction0<void>(&countCall));
    timers[1]->start(0, TFunction0<void>(&countCall));
    {
        // Errors only: a second stop would reach the event, which refuses it.
        Orvik::Test::CPrintCapture capture(Orvik::Infra::printLevelWarn);
        EXPECT_EQ(timers[0]->stop(), 0);
        EXPECT_EQ(timers[0]->stop(), 0);
        EXPECT_FALSE(capture.contains("Can't stop")) << capture.text();
    }
    for (CSessionAliveTimer* timer : timers) {
        timer->close();
    }
    ASSERT_TRUE(eventually([&] { return owner->total() >= 2; }));
    // Some more ticks, in which a late or second notice would come.
    std::this_thread::sleep_for(std::chrono::microseconds(5 * tickUs));
    EXPECT_EQ(owner->notices(), expected);
    finish(owner);
}

// The teardown closes the timers still on the shared timer, which tell their
// owners; the next timer runs on a new shared timer.
TEST_F(SessionAliveTimerTest, NewSharedTimerAfterTeardown)
{
    COwner* owner = new COwner;
    CSessionAliveTimer* before = CSessionAliveTimer::create(owner->GetID());
    int beforeId = before->GetID();
    before->start(0, TFunction0<void>(&countCall));
    CSessionAliveTimer::destroySharedTimer();
    ASSERT_TRUE(eventually([&] { return owner->total() == 1; }));
    EXPECT_EQ(owner->notices(), (std::map<int, int> { { beforeId, 1 } }));

    CFiringLog log;
    CNamedCallback callback { &log, 'x' };
    CSessionAliveTimer* after = CSessionAliveTimer::create(owner->GetID());
    after->start(0, TFunction0<void>(&CNamedCallback::fire, &callback));
    ASSERT_TRUE(eventually([&] { return log.names().size() >= 2; }));
    int afterId = after->GetID();
    after->close();
    ASSERT_TRUE(eventually([&] { return owner->total() == 2; }));
    EXPECT_EQ(owner->notices(), (std::map<int, int> { { beforeId, 1 }, { afterId, 1 } }));
    finish(owner);
}

// Many sessions make, restart, reset and close timers while the shared timer
// ticks every millisecond; every timer tells its owner once.
TEST_F(SessionAliveTimerTest, TimersMadeAndClosedByManySessions)
{
    CSessionAliveTimer::destroySharedTimer();
    CSessionAliveTimer::setSharedPeriod(1000);
    const int sessions = 8;
    const int rounds = 100;
    COwner* owner = new COwner;
    plainCalls = 0;
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; ++s) {
        threads.emplace_back([owner, s] {
            std::mt19937 random(static_cast<unsigned>(s));
            for (int round = 0; round < rounds; ++round) {
                CSessionAliveTimer* timer = CSessionAliveTimer::create(owner->GetID());
                timer->start(static_cast<int>(random() % 3) * 10, TFunction0<void>(&countCall));
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                timer->reset();
                if (random() % 2 == 0) {
                    timer->stop();
                    timer->start(0, TFunction0<void>(&countCall));
                }
                timer->stop();
                timer->close();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(eventually([&] { return owner->total() == sessions * rounds; }));
    EXPECT_GT(plainCalls.load(), 0);
    for (const auto& notice : owner->notices()) {
        EXPECT_EQ(notice.second, 1) << "timer " << notice.first;
    }
    finish(owner);
}
