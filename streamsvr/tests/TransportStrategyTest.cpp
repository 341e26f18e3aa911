// The transport strategy over the real adaptive sender: the strategy tables,
// refusals before init and before the handler threads exist, start, pause
// and push, channel ids, and pushes racing a pause from another thread.
#include "streamsvr/transport/TransportStrategy.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"
#include "naa/tests/NaaTestSupport.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/tests/TransportSupport.h"

using namespace Orvik;
using namespace Orvik::StreamSvr;
using NetAutoAdaptor::NAAConfig;
using Orvik::Test::CStreamLogCapture;
using Orvik::Test::eventually;
using TransportTest::CAdaptiveSenderThreads;

namespace {

// The frame callback: takes every byte wanted, keeps the levels and the
// channel ids it saw. Handler threads call it; m_mutex guards the records.
class CSink {
public:
    // The last piece of a frame is the one that makes sent plus wanted equal the length, so a
    // frame sent in pieces is recorded once. With 600 of 1000 bytes already sent, a piece of 400
    // records the level and id, while a piece of 300 only adds to bytes. addSentLength(0) adds
    // nothing and is used here to read the count.
    int consume(CTransportStrategy::FramePtr& frame, int wanted, bool, const NetAutoAdaptor::UserInfo& info)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        bytes += wanted;
        if (frame->addSentLength(0) + wanted == frame->getLength()) {
            levels.push_back(frame->getLevel());
            channelIds.push_back(info.channelId);
        }
        // Returning the full wanted count reports the whole piece as taken, so this sink never
        // acts as a slow or failing transport.
        return wanted;
    }
    CTransportStrategy::FrameCallback callback() { return CTransportStrategy::FrameCallback(&CSink::consume, this); }
    // Counts whole frames. Tests poll this under the lock; level, id and bytes are written in the
    // same locked section, so once the count is reached the matching entries are there to read.
    size_t frames() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return levels.size();
    }

    // Mutable because frames() is const and still has to lock.
    mutable std::mutex m_mutex;
    // Grows with each piece, also for a frame that is not complete yet.
    long bytes = 0;
    std::vector<int> levels;
    std::vector<int> channelIds;
};

// The default of 1000 bytes is what the byte totals in the tests are computed from.
CTransportStrategy::FramePtr frame(int level, int bytes = 1000)
{
    return Orvik::Test::naaFrame(level, bytes, 0, 0);
}

// A strategy with its callback, started on the handler threads.
struct Started {
    // Start comes last because init must precede the other calls and the callback has to be in
    // place before a handler thread can deliver a frame. EXPECT is used since the fatal ASSERT
    // macros do not compile in a constructor.
    Started()
    {
        EXPECT_EQ(strategy.init(0, NetAutoAdaptor::ChannelInfo::HdlNone), 0);
        EXPECT_EQ(strategy.setFrameCallback(sink.callback()), 0);
        EXPECT_EQ(strategy.Start(), 0);
    }
    // Closing here, before any member is destroyed, stops the callbacks while the sink still
    // exists.
    ~Started() { strategy.close(); }

    // Declared before the strategy so that it is destroyed after it: the strategy's callback holds
    // a plain pointer to this sink.
    CSink sink;
    CTransportStrategy strategy;
};

} // namespace

// Each case applies one setting to a fresh strategy and checks the return value, the strategy
// number in force, the complete configuration and whether the undefined-option line was logged.
TEST(TransportStrategy, TheStrategyTablesAndTheCallersSettings)
{
    struct Case {
        StreamSendStrategyConfig setting;
        int result;
        int strategy;
        NAAConfig applied; // policy, maxQueueDelay, maxDataLength, threshold, statSlot, resumeSlot
        bool undefined;
    };
    // Options 1 to 4 need only the number, as their values come from the built-in table; the
    // remaining arguments matter for option 5, where the caller supplies them.
    auto setting = [](int option, int policy = 0, int delay = 0, int length = 0, int threshold = 0) {
        StreamSendStrategyConfig config;
        config.optionStrategy = option;
        config.policy = policy;
        config.maxQueueDelay = delay;
        config.maxDataLength = length;
        config.threshold = threshold;
        return config;
    };
    auto naa = [](int policy, int delay, int length, int threshold, int stat, int resume) {
        NAAConfig config;
        config.policy = policy;
        config.maxQueueDelay = delay;
        config.maxDataLength = length;
        config.threshold = threshold;
        config.statSlot = stat;
        config.resumeSlot = resume;
        return config;
    };
    // The configuration of strategy 1. It is expected in three situations: when chosen, when an
    // undefined option falls back to it, and when a refused strategy 5 leaves the initial state
    // untouched.
    const NAAConfig first = naa(0x100, 2000, 8192, 400, 100, 20000);
    const Case cases[] = {
        {setting(1), 0, 1, first, false},
        {setting(2), 0, 2, naa(0x100, 3000, 8192, 1000, 100, 20000), false},
        {setting(3), 0, 3, naa(0x100, 500, 2048, 100, 50, 20000), false},
        {setting(4), 0, 4, naa(0x100, 2000, 8192, 400, 100, 10000), false},
        {setting(0), 0, 1, first, true},
        {setting(6), 0, 1, first, true},
        {setting(5, 0x100, 3000, 1024, 500), 0, 5, naa(0x100, 3000, 1024, 500, 100, 20000), false},
        // The policy wants maxQueueDelay at least twice the threshold.
        {setting(5, 0x100, 3000, 1024, 2000), -1, 1, first, false},
        // Strategy 5 left at the record's zero defaults.
        {setting(5), -1, 1, first, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "option " << c.setting.optionStrategy << " threshold " << c.setting.threshold);
        CTransportStrategy strategy;
        // A new strategy per case, so a refused setting is seen to leave the state set by init and
        // not that of the case before.
        ASSERT_EQ(strategy.init(0, NetAutoAdaptor::ChannelInfo::HdlNone), 0);
        // A copy, because setTransStrategy writes to its argument: an undefined option such as 0
        // or 6 comes back as 1.
        StreamSendStrategyConfig setting = c.setting;
        CStreamLogCapture log;
        EXPECT_EQ(strategy.setTransStrategy(setting), c.result);
        EXPECT_EQ(log.contains("User option StreamStrategy is not define"), c.undefined);
        if (c.undefined) {
            EXPECT_EQ(setting.optionStrategy, 1);
        }
        EXPECT_EQ(strategy.getTransStrategy(), c.strategy);
        NAAConfig applied;
        ASSERT_EQ(strategy.getTransConfig(applied), 0);
        // Compares the whole record, so both sides must start from a default NAAConfig; the values
        // are printed on a mismatch because memcmp does not say which one differs.
        EXPECT_EQ(std::memcmp(&applied, &c.applied, sizeof(applied)), 0)
            << applied.policy << " " << applied.maxQueueDelay << " " << applied.maxDataLength << " "
            << applied.threshold << " " << applied.statSlot << " " << applied.resumeSlot;
    }
}

// All operations share one strategy that is never initialised. The name in the table is also the
// name expected in the log line, so its spelling and case must match the method's.
TEST(TransportStrategy, EveryOperationBeforeInitIsRefusedWithItsLine)
{
    CTransportStrategy strategy;
    StreamSendStrategyConfig setting;
    NAAConfig config;
    int userData = 0;
    const struct {
        const char* name;
        std::function<int()> call;
    } operations[] = {
        {"setTransStrategy", [&] { return strategy.setTransStrategy(setting); }},
        {"configTransStrategy", [&] { return strategy.configTransStrategy(config); }},
        {"setChannelStrategy", [&] { return strategy.setChannelStrategy(NetAutoAdaptor::ChannelInfo()); }},
        {"setAlgorithm", [&] { return strategy.setAlgorithm(0); }},
        {"setFrameCallback", [&] { return strategy.setFrameCallback(CTransportStrategy::FrameCallback()); }},
        {"Start", [&] { return strategy.Start(); }},
        {"pushFrame", [&] { auto f = frame(1); return strategy.pushFrame(f); }},
        {"Pause", [&] { return strategy.Pause(); }},
        {"resetbuffer", [&] { return strategy.resetbuffer(); }},
        {"close", [&] { return strategy.close(); }},
        {"setUserData", [&] { return strategy.setUserData(&userData); }},
        {"getTransStrategy", [&] { return strategy.getTransStrategy(); }},
        {"setFrameShieldLevel", [&] { return strategy.setFrameShieldLevel(1); }},
        {"getUserData", [&] { return strategy.getUserData() == nullptr ? -1 : 0; }},
    };
    for (const auto& operation : operations) {
        // A new capture for each operation, so a line logged by an earlier one cannot satisfy the
        // check.
        CStreamLogCapture log;
        EXPECT_EQ(operation.call(), -1) << operation.name;
        EXPECT_TRUE(log.contains(std::string("CTransportStrategy::") + operation.name + ">>> not initialized.\n"))
            << log.text();
    }
}

// Before the handler threads exist a start is a broken invariant of the
// adaptive sender: the process ends with its report.
TEST(TransportStrategy, StartBeforeGlobalInitIsABrokenInvariant)
{
    CSink sink;
    CTransportStrategy strategy;
    ASSERT_EQ(strategy.init(0, NetAutoAdaptor::ChannelInfo::HdlNone), 0);
    ASSERT_EQ(strategy.setFrameCallback(sink.callback()), 0);
    // The threadsafe style runs the death test in a freshly executed process instead of a bare
    // fork, which matters in a binary whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(strategy.Start(), "m_chaChain.size.*Please initialize Assistance first");
}

// The second call also returns 0, so the log line is the only sign that the threads already
// existed. The threads are taken down at the end, since the test of a start without them depends
// on their absence.
TEST(TransportStrategy, GlobalInitTwiceOnlyLogsTheSecondTime)
{
    ASSERT_EQ(CTransportStrategy::globalInit(1, 0, 0, 10), 0);
    CStreamLogCapture log;
    EXPECT_EQ(CTransportStrategy::globalInit(1, 0, 0, 10), 0);
    EXPECT_TRUE(log.contains("naa thread has been init already!")) << log.text();
    EXPECT_EQ(CTransportStrategy::globalUninit(), 0);
}

// Follows one strategy through its states. A push is refused before the first Start and after
// Pause, accepted after each Start, and without effect on the sink after close.
TEST(TransportStrategy, PushesBeforeStartAfterPauseAndAfterARestart)
{
    CAdaptiveSenderThreads threads(1);
    CSink sink;
    CTransportStrategy strategy;
    ASSERT_EQ(strategy.init(0, NetAutoAdaptor::ChannelInfo::HdlNone), 0);
    ASSERT_EQ(strategy.setFrameCallback(sink.callback()), 0);
    CStreamLogCapture log;
    auto early = frame(1);
    EXPECT_EQ(strategy.pushFrame(early), -1);
    EXPECT_TRUE(log.contains("channel is not start."));
    EXPECT_EQ(strategy.Pause(), -1);
    EXPECT_TRUE(log.contains("CTransportStrategy::Pause>>> channel is not start."));

    ASSERT_EQ(strategy.Start(), 0);
    // Level 0 leaves as the key level.
    auto unlevelled = frame(0);
    EXPECT_GE(strategy.pushFrame(unlevelled), 0);
    ASSERT_TRUE(eventually([&] { return sink.frames() == 1; }));
    EXPECT_EQ(sink.levels[0], 1);

    ASSERT_EQ(strategy.Pause(), 0);
    // Cleared so that the empty text below speaks for the paused push alone: it is refused
    // silently, unlike the push before the first Start, which logs a line.
    log.clear();
    auto paused = frame(10);
    EXPECT_EQ(strategy.pushFrame(paused), -1);
    EXPECT_EQ(log.text(), "");

    ASSERT_EQ(strategy.Start(), 0);
    auto again = frame(10);
    EXPECT_GE(strategy.pushFrame(again), 0);
    ASSERT_TRUE(eventually([&] { return sink.frames() == 2; }));
    // Two accepted frames of 1000 bytes each; the early and the paused frame were refused and must
    // not turn up after the restart.
    EXPECT_EQ(sink.bytes, 2000);
    EXPECT_EQ(strategy.close(), 0);
    // Nothing reaches the callback after close.
    auto late = frame(10);
    strategy.pushFrame(late);
    // An absence cannot be polled for, so the test gives a stray delivery 100 ms to show itself
    // before it counts again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.frames(), 2u);
}

TEST(TransportStrategy, AlgorithmsAndOtherSettings)
{
    CTransportStrategy strategy;
    ASSERT_EQ(strategy.init(0, NetAutoAdaptor::ChannelInfo::HdlUniform), 0);
    CStreamLogCapture log;
    EXPECT_EQ(strategy.setAlgorithm(-1), -1);
    EXPECT_TRUE(log.contains("CTransportStrategy::setAlgorithm>>> invalid parameter."));
    for (int flags : {0, 8, 32}) {
        EXPECT_EQ(strategy.setAlgorithm(flags), 0) << flags;
    }
    EXPECT_EQ(strategy.setFrameShieldLevel(0), -1);
    EXPECT_EQ(strategy.setFrameShieldLevel(3), 0);
    // A null pointer is refused, which lets a null from getUserData stand for a strategy without
    // user data.
    EXPECT_EQ(strategy.setUserData(nullptr), -1);
    int userData = 0;
    EXPECT_EQ(strategy.setUserData(&userData), 0);
    EXPECT_EQ(strategy.getUserData(), &userData);
    // An empty callback is refused by the stream channel.
    EXPECT_EQ(strategy.setFrameCallback(CTransportStrategy::FrameCallback()), -1);
}

// The id is visible only through the info passed to the callback, so each strategy has to deliver
// a frame first. The difference of exactly 1 holds because no other strategy is initialised
// between the two.
TEST(TransportStrategy, StrategiesInitialisedInTurnGetConsecutiveChannelIds)
{
    CAdaptiveSenderThreads threads;
    Started one;
    Started two;
    auto a = frame(1);
    auto b = frame(1);
    one.strategy.pushFrame(a);
    two.strategy.pushFrame(b);
    ASSERT_TRUE(eventually([&] { return one.sink.frames() == 1 && two.sink.frames() == 1; }));
    EXPECT_GT(one.sink.channelIds[0], 0);
    EXPECT_EQ(two.sink.channelIds[0], one.sink.channelIds[0] + 1);
}

// Works on a local counter, so the wrap is reached without billions of set-ups. INT32_MAX has no
// positive successor and restarts at 1; INT32_MIN plus one is still negative and gives 1 as well.
// The stored value must equal the returned one, or the next id would not follow on.
TEST(TransportStrategy, ChannelIdsStayPositiveWhenTheCounterWraps)
{
    const struct {
        int32_t counter;
        int32_t next;
    } cases[] = {{0, 1}, {41, 42}, {INT32_MAX - 1, INT32_MAX}, {INT32_MAX, 1}, {INT32_MIN, 1}};
    for (const auto& c : cases) {
        std::atomic<int32_t> counter {c.counter};
        EXPECT_EQ(Detail::nextChannelId(counter), c.next) << c.counter;
        EXPECT_EQ(counter.load(), c.next);
    }
}

// The reactor pauses and empties the strategy on a transport failure while
// a source keeps pushing; sessions are set up on several threads at once and
// still get channel ids of their own.
TEST(TransportStrategy, PushesRacePausesAndConcurrentSetUpsGetDistinctIds)
{
    // Declared first so that it is destroyed last, after the strategy that runs on its handler
    // threads has been closed.
    CAdaptiveSenderThreads threads;
    Started started;
    std::atomic<bool> stop {false};
    std::thread pusher([&] {
        while (!stop) {
            auto f = frame(10, 200);
            // The result is ignored, since a push that meets the paused state is refused as a
            // matter of course.
            started.strategy.pushFrame(f);
        }
    });
    // Each round pauses before it empties the buffer and ends with a Start, so the pusher meets
    // all stages of the cycle.
    std::thread reactor([&] {
        for (int round = 0; round < 50; ++round) {
            started.strategy.Pause();
            started.strategy.resetbuffer();
            started.strategy.Start();
        }
    });
    // Separate from the sink in started, whose frames all carry one channel id and would spoil the
    // check for distinct ids.
    CSink sink;
    std::vector<std::thread> setUps;
    for (int i = 0; i < 8; ++i) {
        setUps.emplace_back([&sink] {
            CTransportStrategy session;
            session.init(0, NetAutoAdaptor::ChannelInfo::HdlNone);
            session.setFrameCallback(sink.callback());
            session.Start();
            auto f = frame(1, 10);
            session.pushFrame(f);
            // Each session stays open until all eight frames have arrived; closing straight after
            // the push could discard its own frame while it is still queued.
            eventually([&] { return sink.frames() >= 8; }, 5000);
            session.close();
        });
    }
    for (auto& t : setUps) {
        t.join();
    }
    reactor.join();
    // Set only after the reactor thread has finished, so pushes go on through all 50 rounds.
    stop = true;
    pusher.join();
    // Read without the lock because the threads that set up and closed these sessions have been
    // joined.
    std::vector<int> ids = sink.channelIds;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), 8u);
    // std::unique finds only neighbouring duplicates, hence the sort: ids 4, 7, 4 become 4, 4, 7
    // and the returned end moves forward. An unchanged end means that no two sessions share an id.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}
