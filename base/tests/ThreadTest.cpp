/*
 * Runs real threads through their whole life: start, stop request, waiting, restart and
 * destruction, along with names, priorities, stack sizes and deadlines. Most tests use
 * LambdaThread, whose body reports through atomics that the test polls with eventually(), because
 * a started thread becomes visible only after a delay. Stopping is cooperative: the stop calls
 * make looping() false and the body has to leave by itself. The later tests check the process-wide
 * thread manager's table and the loading controller, whose thread runs only while it has entries.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "base/Infra3/Timer.h"
#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"

using namespace Orvik::Infra;
using Orvik::Test::eventually;

namespace {

// A thread whose body is a lambda; stopped before the lambda goes away.
class LambdaThread : public CThread {
public:
    LambdaThread(std::function<void(LambdaThread&)> body, const char* name = "LambdaThread",
                 int priority = priorityDefault, int policy = policyNormal, int stackSize = 0)
        : CThread(name, priority, policy, stackSize), m_body(std::move(body))
    {
    }
    // Stopping has to happen here and not in a base destructor: m_body is destroyed before the
    // base part, and a running threadProc() would use it. The check skips DestroyThread() for a
    // thread that has ended or was not started, where it would return false.
    ~LambdaThread() override
    {
        if (!isThreadOver()) {
            DestroyThread();
        }
    }
    void threadProc() override { m_body(*this); }

private:
    std::function<void(LambdaThread&)> m_body;
};

void loopUntilStopped(LambdaThread& self)
{
    while (self.looping()) {
        CThread::sleepMs(1);
    }
}

std::string osName()
{
    // Linux limits thread names to 16 bytes with the terminator, so this buffer is large enough.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

} // namespace

// The manager's record keeps up to 31 characters and the system up to 15, so a name of 40 is cut
// twice, to different lengths. A null name becomes "Nonamed" in both places.
TEST(Thread, NamesAreCutForTheRecordAndTheSystem)
{
    const std::string forty(40, 'n');
    struct Case {
        const char* name;
        std::string record;
        std::string system;
    } cases[] = {
        {forty.c_str(), forty.substr(0, 31), forty.substr(0, 15)},
        {nullptr, "Nonamed", "Nonamed"},
        {"Worker", "Worker", "Worker"},
    };
    for (const Case& c : cases) {
        std::atomic<bool> started{false};
        std::string seenBySystem;
        LambdaThread t(
            [&](LambdaThread& self) {
                // Read inside the thread because osName() asks about its caller. The string is
                // written before started is set, so the test may read it once it sees the flag.
                seenBySystem = osName();
                started = true;
                // The thread stays alive while the test looks up its record, since the record goes
                // away with the thread.
                loopUntilStopped(self);
            },
            c.name);
        ASSERT_TRUE(t.CreateThread());
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        Orvik::Infra::flex_string recorded;
        ASSERT_TRUE(CThreadManager::instance()->getThreadNameByID(t.getThreadID(), recorded));
        EXPECT_EQ(std::string(recorded.c_str()), c.record);
        EXPECT_EQ(seenBySystem, c.system);
        EXPECT_TRUE(t.DestroyThread());
    }
}

// Lower priority numbers mean more urgent threads. The cases probe the edges of each band: 1 to 5
// give nice -20, 6 to 59 give -10, 60 to 63 give -5, 64 to 68 give 0, 69 to 72 give 5, 73 to 126
// give 10, and 127 gives 19. With the realtime policy, priority 100 gives -20 instead of 10.
TEST(Thread, PriorityBecomesANiceValueBestEffort)
{
    struct Case {
        int priority;
        int policy;
        int nice;
    } cases[] = {
        {64, CThread::policyNormal, 0},     {68, CThread::policyNormal, 0},    {1, CThread::policyNormal, -20},
        {5, CThread::policyNormal, -20},    {6, CThread::policyNormal, -10},   {59, CThread::policyNormal, -10},
        {60, CThread::policyNormal, -5},    {63, CThread::policyNormal, -5},   {69, CThread::policyNormal, 5},
        {72, CThread::policyNormal, 5},     {73, CThread::policyNormal, 10},   {126, CThread::policyNormal, 10},
        {127, CThread::policyNormal, 19},   {100, CThread::policyRealtime, -20},
    };
    int creatorNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    // Finds out whether this process may raise a thread. On Linux the nice value belongs to the
    // single thread, so trying it in a short-lived one leaves the test thread as it was.
    bool privileged = false;
    std::thread([&] { privileged = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), creatorNice - 1) == 0; })
        .join();
    for (const Case& c : cases) {
        // 1000 lies outside the nice range of -20 to 19, so a body that did not run cannot pass
        // the check.
        std::atomic<int> nice{1000};
        LambdaThread t([&](LambdaThread&) { nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); },
                       "Prio", c.priority, c.policy);
        // A refused priority never makes the start fail.
        ASSERT_TRUE(t.CreateThread());
        ASSERT_TRUE(eventually([&] { return t.isThreadOver(); }));
        if (c.nice < creatorNice && !privileged) {
            // Raising a thread needs privileges: without them it keeps its creator's value.
            EXPECT_EQ(nice, creatorNice) << "priority " << c.priority;
        } else {
            EXPECT_EQ(nice, c.nice) << "priority " << c.priority << " policy " << c.policy;
        }
    }
}

namespace {

// In a child process: a thread that may not get its priority still runs, and so do timers.
void runWithRefusedPriorities()
{
    // Without CAP_SYS_NICE and at nice 10, no thread here may go back to 0.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    // The exit codes 2 to 5 tell which step failed; the calling test accepts only 0.
    if (syscall(SYS_capget, &header, data) != 0) {
        exit(2);
    }
    // The capability is taken from the permitted set as well as the effective one, so it cannot
    // simply be switched on again.
    data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    data[CAP_TO_INDEX(CAP_SYS_NICE)].permitted &= ~CAP_TO_MASK(CAP_SYS_NICE);
    // The last condition proves that the restriction works: going from nice 10 back to 0 must be
    // refused, or the rest would test nothing.
    if (syscall(SYS_capset, &header, data) != 0 ||
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10) != 0 ||
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0) == 0) {
        exit(3);
    }
    std::atomic<int> nice{1000};
    bool started = false;
    {
        LambdaThread t([&](LambdaThread&) { nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); },
                       "Refused", CThread::priorityDefault);
        started = t.CreateThread() && eventually([&] { return t.isThreadOver(); });
    }
    // The default priority asks for nice 0. Since that is refused, the thread must have run with
    // the 10 inherited from its creator.
    if (!started || nice != 10) {
        exit(4);
    }
    std::atomic<int> calls{0};
    CTimer timer("refused");
    // The plus sign turns the lambda into a plain function pointer. The address of calls travels
    // as an unsigned long, which is as wide as a pointer on Linux.
    timer.start(CTimer::TimerProc(+[](unsigned long counter) {
        ++*reinterpret_cast<std::atomic<int>*>(counter);
    }), 10, 0, reinterpret_cast<unsigned long>(&calls));
    // exit() does not destroy local objects, so timer and calls remain in place while the process
    // ends.
    exit(eventually([&] { return calls.load() == 1; }) ? 0 : 5);
}

} // namespace

// Guards against pools losing their threads: a refused priority still counts
// as a start, since the timer pool and the reactor pools stop and delete a
// thread whose start failed, so a process that may not raise a thread's
// priority would never run a timer callback.
TEST(ThreadDeathTest, ARefusedPriorityStillStartsSoPoolsKeepTheirThreads)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runWithRefusedPriorities(), ::testing::ExitedWithCode(0), "");
}

TEST(Thread, StackSizeIsGivenToThePlatformThread)
{
    auto stackOf = [](int requested) {
        std::atomic<size_t> size{0};
        LambdaThread t(
            [&](LambdaThread&) {
                pthread_attr_t attr;
                // Asks for the attributes of the running thread, not for those requested. The call
                // may allocate memory, which is why the attributes are destroyed afterwards.
                pthread_getattr_np(pthread_self(), &attr);
                size_t s = 0;
                pthread_attr_getstacksize(&attr, &s);
                pthread_attr_destroy(&attr);
                size = s;
            },
            "Stack", CThread::priorityDefault, CThread::policyNormal, requested);
        // EXPECT is used because the lambda returns a value, and a failing ASSERT would need a
        // plain return.
        EXPECT_TRUE(t.CreateThread());
        EXPECT_TRUE(eventually([&] { return t.isThreadOver(); }));
        return size.load();
    };
    const size_t requested = 256 * 1024;
    size_t given = stackOf(static_cast<int>(requested));
    size_t platformDefault = stackOf(0);
    // The system may round the size up, so the stack may be larger than requested. Being smaller
    // than the default shows that the request had an effect.
    EXPECT_GE(given, requested);
    EXPECT_LT(given, platformDefault);
}

TEST(Thread, StartLoopStopAndStartAgain)
{
    // The capture collects the warnings that explain why a second start and a second cancel are
    // refused.
    PrintCapture capture(printLevelWarn);
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    LambdaThread t([&](LambdaThread& self) {
        ++runs;
        while (self.looping()) {
            CThread::sleepMs(1);
        }
        // Keeps running after the stop request until released.
        while (!release) {
            CThread::sleepMs(1);
        }
    });
    EXPECT_EQ(t.getThreadID(), -1);
    EXPECT_TRUE(t.isThreadOver());
    ASSERT_TRUE(t.CreateThread());
    EXPECT_TRUE(t.looping());
    // CreateThread() can return before the new thread has recorded its ID, so the ID is polled.
    ASSERT_TRUE(eventually([&] { return t.getThreadID() > 0; }));
    EXPECT_NE(t.getThreadID(), CThread::getCurrentThreadID());

    EXPECT_FALSE(t.CreateThread());
    EXPECT_TRUE(capture.contains("CThread::CreateThread() thread 'LambdaThread' is still running!"));

    // cancelThread() only asks for the stop and does not wait: looping() turns false at once,
    // while the body is held back by release. A second request finds nothing left to cancel and
    // returns false.
    EXPECT_TRUE(t.cancelThread());
    EXPECT_FALSE(t.looping());
    EXPECT_FALSE(t.isThreadOver()) << "the body has not left yet";
    EXPECT_FALSE(t.cancelThread());
    EXPECT_TRUE(capture.contains("CThread::cancelThread() thread 'LambdaThread' not exist!"));

    release = true;
    ASSERT_TRUE(eventually([&] { return t.isThreadOver(); }));
    // The same object can be started again once its body has left. release is still true, so the
    // second run ends as soon as its loop does.
    ASSERT_TRUE(t.CreateThread());
    ASSERT_TRUE(eventually([&] { return runs == 2; }));
    EXPECT_TRUE(t.DestroyThread());
    EXPECT_TRUE(t.isThreadOver());
}

TEST(Thread, DestroyThreadResults)
{
    PrintCapture capture(printLevelWarn);
    {
        // A thread that was not started has nothing to stop, so both calls return false and log
        // the reason.
        LambdaThread never([](LambdaThread&) {}, "Never");
        EXPECT_FALSE(never.DestroyThread());
        EXPECT_TRUE(capture.contains("CThread::DestroyThread() thread 'Never' has exited!"));
        EXPECT_FALSE(never.terminateThread());
        EXPECT_TRUE(capture.contains("handle is null, can't be terminated"));
    }
    {
        LambdaThread twice(loopUntilStopped, "Twice");
        ASSERT_TRUE(twice.CreateThread());
        EXPECT_TRUE(twice.DestroyThread());
        EXPECT_TRUE(twice.isThreadOver()) << "DestroyThread waits for the body";
        EXPECT_FALSE(twice.DestroyThread());
        EXPECT_TRUE(capture.contains("CThread::DestroyThread() thread 'Twice' has been destroyed!"));
    }
    {
        std::atomic<int> fromInside{-1};
        std::atomic<bool> afterwards{false};
        LambdaThread self(
            [&](LambdaThread& me) {
                // Called from the body itself, DestroyThread() cannot wait for the thread to end.
                // It returns true with only the stop request made, as the next line checks.
                fromInside = me.DestroyThread() ? 1 : 0;
                afterwards = !me.looping();
            },
            "Self");
        ASSERT_TRUE(self.CreateThread());
        ASSERT_TRUE(eventually([&] { return self.isThreadOver(); }));
        EXPECT_EQ(fromInside, 1) << "returns at once from the thread itself";
        EXPECT_TRUE(afterwards);
    }
    {
        LambdaThread cooperative(loopUntilStopped, "Terminated");
        ASSERT_TRUE(cooperative.CreateThread());
        // This body follows the stop request, and the thread is over as soon as terminateThread()
        // returns.
        EXPECT_TRUE(cooperative.terminateThread());
        EXPECT_TRUE(cooperative.isThreadOver());
    }
}

TEST(Thread, DestructorStopsARunningThread)
{
    // Declared outside the block because the body writes it while t is being destroyed. It is set
    // after the loop, so it is true only if the destructor waited.
    std::atomic<bool> left{false};
    {
        LambdaThread t([&](LambdaThread& self) {
            loopUntilStopped(self);
            left = true;
        });
        ASSERT_TRUE(t.CreateThread());
    }
    EXPECT_TRUE(left);
}

namespace {

struct LiteProbe {
    void body(CThreadLite* thread)
    {
        // Publishes the argument so that the test can compare it with the thread object it
        // created.
        self = thread;
        while (thread->looping()) {
            CThread::sleepMs(1);
        }
        done = true;
    }
    std::atomic<CThreadLite*> self{nullptr};
    std::atomic<bool> done{false};
};

} // namespace

TEST(ThreadLite, CallsItsFunctionWithItselfAndStopsWhenDestroyed)
{
    // The probe is declared before the thread and outlives it, since the thread's function works
    // on it until the thread is destroyed.
    LiteProbe probe;
    {
        CThreadLite lite(CThreadLite::ThreadProc(&LiteProbe::body, &probe), "Lite");
        ASSERT_TRUE(lite.CreateThread());
        ASSERT_TRUE(eventually([&] { return probe.self.load() != nullptr; }));
        EXPECT_EQ(probe.self.load(), &lite);
    }
    EXPECT_TRUE(probe.done);
}

TEST(Thread, WatchdogDeadline)
{
    // The thread is not started; a deadline can be set and read without a running body.
    LambdaThread t(loopUntilStopped, "Watched");
    uint64_t now = CTime::monotonicMilliseconds();
    EXPECT_FALSE(t.hasTimedOut()) << "no deadline";
    t.setTimeout(60000, now);
    EXPECT_FALSE(t.hasTimedOut()) << "before the deadline";
    // Replaces the 60-second deadline with one 1 ms after the same start time, so it passes almost
    // at once.
    t.setTimeout(1, now);
    EXPECT_TRUE(eventually([&] { return t.hasTimedOut(); })) << "after the deadline";
    t.setTimeout(0);
    EXPECT_FALSE(t.hasTimedOut()) << "cleared";
    EXPECT_FALSE(CThread::setCallingThreadTimeout(100)) << "the test thread is no registered thread";
}

TEST(ThreadManager, TableListsThreadsWithTheirDeadlines)
{
    CThreadManager* manager = CThreadManager::instance();
    // Enters the test thread in the table under the name "Main".
    manager->setMainThread();
    {
        PrintCapture capture(printLevelInfo);
        manager->printThreads();
        char mainLine[128];
        snprintf(mainLine, sizeof(mainLine), "%24s   %8d  %3d  %s\n", "Main", CThread::getCurrentThreadID(), 64,
                 "Normal");
        // The text runs from the heading to the closing blank line without a gap, so another
        // thread listed in between would break the match.
        std::string expected = std::string("Threads:\n") + "               Name            TID  Prior State\n" +
                               "_______________________________________________________\n" + mainLine + "\n";
        EXPECT_NE(capture.text().find(expected), std::string::npos) << capture.text();
    }

    std::atomic<int> phase{0};
    std::atomic<bool> setByItself{false};
    LambdaThread late(
        [&](LambdaThread& self) {
            // Sets a deadline of 1 ms from inside the thread, which works because the thread is
            // registered. phase is stored afterwards, so setByItself is ready once the test sees
            // 1.
            setByItself = CThread::setCallingThreadTimeout(1);
            phase = 1;
            loopUntilStopped(self);
        },
        "LateWorker", 70);
    LambdaThread fine(loopUntilStopped, "FineWorker");
    ASSERT_TRUE(fine.CreateThread());
    // FineWorker must be in the table before LateWorker starts, because the order of their rows is
    // checked below.
    ASSERT_TRUE(eventually([&] { return fine.getThreadID() > 0 && manager->hasThread(fine.getThreadID()); }));
    ASSERT_TRUE(late.CreateThread());
    ASSERT_TRUE(eventually([&] { return phase == 1; }));
    EXPECT_TRUE(setByItself);
    EXPECT_TRUE(manager->hasThread(late.getThreadID()));
    // The main thread has a row in the printed table, but hasThread() does not count it.
    EXPECT_FALSE(manager->hasThread(CThread::getCurrentThreadID()));

    Orvik::Infra::flex_string late_;
    ASSERT_TRUE(eventually([&] { return manager->getTimeoutThreads(late_); }));
    // Only the thread past its deadline is named, with its ID in brackets; FineWorker has no
    // deadline and is left out.
    EXPECT_EQ(std::string(late_.c_str()), "LateWorker(" + std::to_string(late.getThreadID()) + ")");
    {
        PrintCapture capture(printLevelInfo);
        manager->printThreads();
        char lateLine[128];
        char fineLine[128];
        snprintf(lateLine, sizeof(lateLine), "%24s   %8d  %3d  %s\n", "LateWorker", late.getThreadID(), 70,
                 "Timeout");
        snprintf(fineLine, sizeof(fineLine), "%24s   %8d  %3d  %s\n", "FineWorker", fine.getThreadID(), 64,
                 "Normal");
        std::string text = capture.text();
        size_t lateAt = text.find(lateLine);
        size_t fineAt = text.find(fineLine);
        ASSERT_NE(lateAt, std::string::npos) << text;
        ASSERT_NE(fineAt, std::string::npos) << text;
        EXPECT_LT(lateAt, fineAt) << "newest first";
    }

    // Clearing the deadline from another thread takes LateWorker off the list although it is still
    // running.
    late.setTimeout(0);
    Orvik::Infra::flex_string none;
    EXPECT_FALSE(manager->getTimeoutThreads(none));
    EXPECT_TRUE(none.empty());

    // The ID is saved first, so the lookups after DestroyThread() ask for the one the thread ran
    // under.
    int lateId = late.getThreadID();
    EXPECT_TRUE(late.DestroyThread());
    EXPECT_FALSE(manager->hasThread(lateId));
    Orvik::Infra::flex_string name;
    EXPECT_FALSE(manager->getThreadNameByID(lateId, name));
}

TEST(ThreadLoadingController, RunsWhileItHasEntries)
{
    CThreadLoadingController* controller = CThreadLoadingController::instance();
    // The first entry starts the controller's thread; the second joins the one already running.
    controller->addEntry(1, 3, 1);
    controller->addEntry(2, 1, 1);
    ASSERT_TRUE(controller->looping());
    ASSERT_TRUE(eventually([&] { return controller->getThreadID() > 0; }));
    Orvik::Infra::flex_string name;
    // The ID can be known before the manager has the record, so the name is polled separately.
    ASSERT_TRUE(eventually(
        [&] { return CThreadManager::instance()->getThreadNameByID(controller->getThreadID(), name); }));
    EXPECT_EQ(std::string(name.c_str()), "ThreadLoadingControl");

    controller->removeEntry(1);
    EXPECT_TRUE(controller->looping()) << "one entry left";
    controller->removeEntry(2);
    // Checked without polling: removing the last entry must have waited for the thread to end.
    EXPECT_TRUE(controller->isThreadOver());

    controller->addEntry(3, 1, 2);
    EXPECT_TRUE(controller->looping()) << "started again";
    controller->removeEntry(3);
    EXPECT_TRUE(controller->isThreadOver());
}

TEST(ThreadDeathTest, LoadPercentOutsideItsRange)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 1 and 100 are the ends of the accepted range and must return normally; 0 and 101 lie just
    // outside and must end the process.
    CThread::load(1);
    CThread::load(100);
    EXPECT_DEATH(CThread::load(0), "percent >= 1 && percent <= 100");
    EXPECT_DEATH(CThread::load(101), "percent >= 1 && percent <= 100");
}
