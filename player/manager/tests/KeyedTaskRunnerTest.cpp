// The keyed task runner over tasks that only note where they ran: play and
// stop coalescing, one thread per busy key, records that go when drained,
// a destructor that waits for the record threads, and a record whose thread
// cannot start handing its tasks to the pool.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "player/manager/KeyedTaskRunner.h"
#include "player/task/tests/ProbeTask.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

const std::string key = "rtsp://127.0.0.1/runner";

// The key's thread held at a gate by a first task while the others are added.
struct QueueCase {
    const char* name;
    std::vector<std::string> added;
    std::vector<std::string> ran;
    int dropped;
};

Task* probeOf(CProbeLog& log, const std::string& kind)
{
    if (kind == "play" || kind == "play 2") {
        return probe<PlayTask>(log, key, kind);
    }
    if (kind == "pause") {
        return probe<PauseTask>(log, key, kind);
    }
    if (kind == "seek") {
        return probe<SeekTask>(log, key, kind);
    }
    if (kind == "stop") {
        return probe<StopTask>(log, key, kind);
    }
    return probe<ResumeTask>(log, key, kind);
}

const QueueCase queueCases[] = {
    {"ANewPlayReplacesTheWaitingPlay", {"play", "play 2", "pause"}, {"busy", "play 2", "pause"}, 1},
    {"AStopCancelsEverythingWaiting", {"play", "seek", "stop"}, {"busy", "stop"}, 2},
    {"OtherKindsQueueInOrder", {"pause", "resume", "seek", "seek"}, {"busy", "pause", "resume", "seek", "seek"}, 0},
};

class KeyedTaskRunnerQueues : public ::testing::TestWithParam<QueueCase> {};

TEST_P(KeyedTaskRunnerQueues, CoalescingAndOrder)
{
    const QueueCase& c = GetParam();
    KeyedTaskRunner runner;
    CProbeLog log;
    CGate gate;
    runner.postTask(probe<ResumeTask>(log, key, "busy", &gate));
    ASSERT_TRUE(gate.waitEntered());
    for (const std::string& kind : c.added) {
        runner.postTask(probeOf(log, kind));
    }
    EXPECT_EQ(log.deleted(), c.dropped);
    gate.open();
    ASSERT_TRUE(log.waitRuns(c.ran.size()));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return !runner.hasRecord(key); }, 120000));
    EXPECT_EQ(log.names(), c.ran);
    // One thread drained the record: adding to a running record starts none.
    std::set<int> threads;
    for (const CProbeLog::Run& run : log.runs()) {
        threads.insert(run.thread);
    }
    EXPECT_EQ(threads.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyedTaskRunnerQueues, ::testing::ValuesIn(queueCases),
                         [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

// The front of a record's queue is its oldest task, left in place; a new
// play replaces a waiting play wherever it stands.
TEST(TaskRecord, FrontIsTheOldestWaitingTask)
{
    CProbeLog log;
    TaskRecord record(key);
    Task* play = probeOf(log, "play");
    Task* seek = probeOf(log, "seek");
    record.addTask(play);
    record.addTask(seek);
    EXPECT_EQ(record.getFrontTask(), play);
    EXPECT_EQ(record.getFrontTask(), play);
    EXPECT_EQ(record.getTaskCount(), 2);
    Task* secondPlay = probeOf(log, "play 2");
    record.addTask(secondPlay);
    EXPECT_EQ(record.getFrontTask(), seek);
    EXPECT_EQ(record.takeFrontTask(), seek);
    delete seek;
    EXPECT_EQ(record.getFrontTask(), secondPlay);
    EXPECT_EQ(record.getTaskCount(), 1);
}

struct StackSeen {
    std::atomic<size_t> stackSize{0};
    std::atomic<int> thread{-1};
    std::atomic<bool> done{false};
};

// Notes its thread and the thread's stack size.
class CStackProbe : public PlayTask {
public:
    explicit CStackProbe(StackSeen& seen) : m_seen(seen) {}
    int executeInside(void*) override
    {
        pthread_attr_t attributes;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
        m_seen.stackSize = size;
        m_seen.thread = Infra::CThread::getCurrentThreadID();
        m_seen.done = true;
        return 1;
    }

private:
    StackSeen& m_seen;
};

// A drained key has no record; its next task gets a new record and thread,
// with the 2 MiB stack of every record thread.
TEST(KeyedTaskRunner, DrainedRecordGoesAndTheNextTaskStartsAThread)
{
    KeyedTaskRunner runner;
    CProbeLog log;
    runner.postTask(probe<PlayTask>(log, key, "first"));
    ASSERT_TRUE(log.waitRun("first"));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return !runner.hasRecord(key); }, 120000));

    StackSeen seen;
    auto* second = new CStackProbe(seen);
    second->init(Memory::TSharedPtr<IPlayer>(), key, nullptr, false);
    runner.postTask(second);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return seen.done.load(); }, 120000));
    EXPECT_NE(seen.thread, log.threadOf("first"));
    EXPECT_EQ(seen.stackSize, static_cast<size_t>(2 * 1024 * 1024));
}

// Keys run on threads of their own, side by side.
TEST(KeyedTaskRunner, KeysRunInParallel)
{
    KeyedTaskRunner runner;
    CProbeLog log;
    CGate first;
    CGate second;
    runner.postTask(probe<PlayTask>(log, "a", "a", &first));
    runner.postTask(probe<PlayTask>(log, "b", "b", &second));
    EXPECT_TRUE(first.waitEntered());
    EXPECT_TRUE(second.waitEntered());
    first.open();
    second.open();
    ASSERT_TRUE(log.waitRuns(2));
    EXPECT_NE(log.threadOf("a"), log.threadOf("b"));
}

// Guards against a record thread that would use the runner after it is gone:
// the runner goes while a record thread still runs a task with more queued,
// and the destructor returns only when the thread has drained its record.
TEST(KeyedTaskRunner, DestructionWaitsForTheRecordThreads)
{
    CProbeLog log;
    CGate gate;
    auto runner = std::make_unique<KeyedTaskRunner>();
    runner->postTask(probe<PlayTask>(log, key, "running", &gate));
    ASSERT_TRUE(gate.waitEntered());
    runner->postTask(probe<PauseTask>(log, key, "queued"));
    std::atomic<bool> destroying{false};
    std::thread opener([&] {
        while (!destroying) {
            std::this_thread::yield();
        }
        gate.open();
    });
    destroying = true;
    runner.reset();
    EXPECT_EQ(log.names(), (std::vector<std::string>{"running", "queued"}));
    EXPECT_EQ(log.deleted(), 2);
    opener.join();
}

// A record whose thread cannot start (a stack size the thread call cannot
// take) hands its tasks to the pool, in order, and leaves no record behind.
TEST(KeyedTaskRunner, RecordWithoutThreadHandsItsTasksToThePool)
{
    KeyedTaskRunner runner(SIZE_MAX / 2);
    CProbeLog log;
    runner.postTask(probe<PlayTask>(log, "no thread", "play"));
    EXPECT_FALSE(runner.hasRecord("no thread"));
    runner.postTask(probe<SeekTask>(log, "no thread", "seek"));
    ASSERT_TRUE(log.waitRuns(2));
    EXPECT_EQ(log.names(), (std::vector<std::string>{"play", "seek"}));
    EXPECT_EQ(threadComm(log.threadOf("play")), "Phone Task Thre");
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
