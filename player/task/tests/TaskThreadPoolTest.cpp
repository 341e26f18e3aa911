// The task thread pool over tasks that only note where and when they ran:
// key binding and load balancing, retirement of on-demand threads, seek
// coalescing, one task per key per pass, and the threads' names.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "player/player/FilePlayer.h"
#include "player/task/TaskThreadPool.h"
#include "player/task/tests/ProbeTask.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

std::string keyName(int k)
{
    char text[16];
    snprintf(text, sizeof(text), "k%02d", k);
    return text;
}

// Posts one quick task for each of keys [from, to) and waits until all ran.
void bindKeys(CTaskThreadPool& pool, CProbeLog& log, int from, int to)
{
    const size_t before = log.runs().size();
    for (int k = from; k < to; ++k) {
        pool.postTask(probe<PlayTask>(log, keyName(k), keyName(k)));
    }
    ASSERT_TRUE(log.waitRuns(before + static_cast<size_t>(to - from)));
}

bool threadExists(int thread)
{
    struct stat info;
    return stat(("/proc/self/task/" + std::to_string(thread)).c_str(), &info) == 0;
}

// Keys numbered in posting order (1 = the first key) and the thread each is
// bound to.
struct BindingCase {
    int key;
    int thread;
};

const BindingCase bindingCases[] = {
    {1, 0}, {2, 1}, {3, 2}, {4, 3},
    // Every thread serves a key: a new one is started.
    {5, 4}, {64, 63},
    // 64 threads: the fewest keys, the lowest number on ties.
    {65, 0}, {66, 1}, {67, 2},
};

TEST(TaskThreadPool, KeysBindToThreadsByTheFewestKeys)
{
    CTaskThreadPool pool;
    CProbeLog log;
    bindKeys(pool, log, 1, 68);
    for (const BindingCase& c : bindingCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(pool.getThreadOfKey(keyName(c.key)), c.thread);
    }
    EXPECT_EQ(pool.getThreadNumbers().size(), 64u);
    // A bound key stays on its thread.
    bindKeys(pool, log, 5, 6);
    EXPECT_EQ(pool.getThreadOfKey(keyName(5)), 4);
    EXPECT_EQ(log.runs().back().thread, log.threadOf(keyName(5)));
    EXPECT_TRUE(Orvik::Test::eventually([&] { return log.deleted() == 68; }, 120000));
}

// With a short idle time-out an on-demand thread is retired (its OS thread
// ends and its key is forgotten); a key posted again gets a new thread,
// since the permanent ones keep counting their keys. Threads 0 to 3 stay,
// idle as long as they are.
TEST(TaskThreadPool, OnDemandThreadsRetireAndThePermanentOnesStay)
{
    CTaskThreadPool pool(200);
    CProbeLog log;
    bindKeys(pool, log, 1, 6);
    EXPECT_EQ(pool.getThreadNumbers(), (std::vector<int>{0, 1, 2, 3, 4}));
    const int retired = log.threadOf(keyName(5));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return pool.getThreadNumbers().size() == 4; }, 120000));
    EXPECT_EQ(pool.getThreadNumbers(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(pool.getThreadOfKey(keyName(5)), -1);
    EXPECT_EQ(pool.getThreadOfKey(keyName(1)), 0);
    EXPECT_TRUE(Orvik::Test::eventually([&] { return !threadExists(retired); }, 120000));

    bindKeys(pool, log, 5, 6);
    EXPECT_EQ(pool.getThreadOfKey(keyName(5)), 5);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return pool.getThreadNumbers().size() == 4; }, 120000));
    EXPECT_EQ(pool.getThreadNumbers(), (std::vector<int>{0, 1, 2, 3}));
    for (int k = 1; k <= 4; ++k) {
        EXPECT_TRUE(threadExists(log.threadOf(keyName(k))));
    }
}

// Guards against a window's seek lost to another window's (its state left
// at 3): of seeks posted while the key's thread is busy only one player's
// last runs; another player's seek on the same key (a second window on the
// same URL) keeps its place.
TEST(TaskThreadPool, ANewSeekReplacesTheWaitingSeeksOfItsPlayerOnly)
{
    CTaskThreadPool pool;
    CProbeLog log;
    CGate gate;
    const Memory::TSharedPtr<IPlayer> first(new FilePlayer());
    const Memory::TSharedPtr<IPlayer> second(new FilePlayer());
    const std::string key = "rtsp://127.0.0.1/same";
    pool.postTask(probe<PlayTask>(log, key, "busy", &gate, first));
    ASSERT_TRUE(gate.waitEntered());
    pool.postTask(probe<SeekTask>(log, key, "seek 1", nullptr, first));
    pool.postTask(probe<SeekTask>(log, key, "seek 2", nullptr, first));
    pool.postTask(probe<SeekTask>(log, key, "other window's seek", nullptr, second));
    pool.postTask(probe<SeekTask>(log, key, "seek 3", nullptr, first));
    pool.postTask(probe<StopTask>(log, key, "stop", nullptr, first));
    EXPECT_EQ(log.deleted(), 2);
    gate.open();
    ASSERT_TRUE(log.waitRun("stop"));
    EXPECT_EQ(log.names(), (std::vector<std::string>{"busy", "other window's seek", "seek 3", "stop"}));
}

// A thread forgets the keys it has no waiting task for, in the pool's
// binding too; a key with a waiting task stays.
TEST(TaskThreadPool, ForgettingEmptyKeysKeepsTheKeysWithWork)
{
    CTaskThreadPool pool;
    CProbeLog log;
    pool.postTask(probe<PlayTask>(log, "idle", "bind idle"));
    pool.postTask(probe<PlayTask>(log, "waiting", "bind waiting"));
    ASSERT_TRUE(log.waitRuns(2));
    ASSERT_NE(pool.getThreadOfKey("idle"), -1);

    CGate gate;
    std::unique_ptr<TaskThread> thread(new TaskThread(&pool, 99, -1));
    thread->postTask(probe<PlayTask>(log, "idle", "busy", &gate));
    ASSERT_TRUE(gate.waitEntered());
    // Queued behind the running task: its key has work.
    thread->postTask(probe<PlayTask>(log, "waiting", "queued"));
    ASSERT_EQ(thread->getKeyCount(), 2);
    {
        // The pool's binding changes under its lock, as the pool's own thread reads it.
        Infra::CGuard guard(pool.lock());
        thread->forgetEmptyKeys();
    }
    EXPECT_EQ(thread->getKeyCount(), 1);
    EXPECT_EQ(pool.getThreadOfKey("idle"), -1);
    EXPECT_NE(pool.getThreadOfKey("waiting"), -1);
    gate.open();
    ASSERT_TRUE(log.waitRun("queued"));
}

// The tasks of one key run in posting order, one per pass: two keys on one
// thread (the 65th key shares thread 0) interleave, keys in text order.
TEST(TaskThreadPool, OneTaskPerKeyPerPassInPostingOrder)
{
    CTaskThreadPool pool;
    CProbeLog log;
    bindKeys(pool, log, 0, 64);
    CGate gate;
    pool.postTask(probe<PauseTask>(log, keyName(0), "busy", &gate));
    ASSERT_TRUE(gate.waitEntered());
    for (const std::string& key : std::vector<std::string>{"zz", keyName(0)}) {
        pool.postTask(probe<PlayTask>(log, key, key + " play"));
        pool.postTask(probe<StopTask>(log, key, key + " stop"));
        pool.postTask(probe<SeekTask>(log, key, key + " seek"));
    }
    EXPECT_EQ(pool.getThreadOfKey("zz"), 0);
    gate.open();
    ASSERT_TRUE(log.waitRuns(64 + 7));
    const std::vector<std::string> names = log.names();
    EXPECT_EQ(std::vector<std::string>(names.begin() + 64, names.end()),
              (std::vector<std::string>{"busy", "k00 play", "zz play", "k00 stop", "zz stop", "k00 seek", "zz seek"}));
    for (const CProbeLog::Run& run : log.runs()) {
        if (run.name.compare(0, 3, "zz ") == 0) {
            EXPECT_EQ(run.thread, log.threadOf("k00"));
        }
    }
}

// The OS shows the names cut to 15 characters.
TEST(TaskThreadPool, ThreadNamesShowInProc)
{
    CTaskThreadPool pool;
    CProbeLog log;
    bindKeys(pool, log, 1, 6);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_EQ(threadComm(log.threadOf(keyName(k))), "Phone Task Thre");
    }
    // The pool's own thread has an id once its body runs, which may be
    // after the constructor returns.
    ASSERT_TRUE(Orvik::Test::eventually([&] { return pool.getThreadID() > 0; }, 120000));
    EXPECT_EQ(threadComm(pool.getThreadID()), "Task Thread Poo");
}

// One pool however many threads ask first.
TEST(TaskThreadPool, InstanceIsOneAcrossThreads)
{
    std::vector<CTaskThreadPool*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = CTaskThreadPool::instance(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (CTaskThreadPool* pool : seen) {
        EXPECT_EQ(pool, CTaskThreadPool::instance());
    }
    CProbeLog log;
    CTaskThreadPool::instance()->postTask(probe<PlayTask>(log, "instance key", "run"));
    ASSERT_TRUE(log.waitRun("run"));
    EXPECT_EQ(threadComm(log.threadOf("run")), "Phone Task Thre");
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
