/*
 * Checks the driver that calls its attached events again and again on a thread of its own, handing
 * each the current time and dropping it once it answers false. The events here are counters: the
 * driver's thread raises them, the test thread waits on them with eventually, and so they are
 * atomic. The first tests make drivers of their own and cover start, stop, an empty driver and
 * attaching from inside an event. The last one covers the process-wide driver, which starts at its
 * first use, and runs in a fresh process so that no earlier use can have made it.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Infra3/Time.h"
#include "base/tests/TestSupport.h"
#include "tunnel/net/NATEventDriver.h"
#include "tunnel/tests/LogLines.h"

using Orvik::NATTraver::CNATEventDriver;
using Orvik::NATTraver::CNATEventDriverInstance;
using Orvik::NATTraver::NATEvent;
using Orvik::Test::eventually;
using TunnelTest::CLogLines;

namespace {

// Counts its calls; answers true for its first `keep` calls.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<uint64_t> lastNow{0};
    int keep;
    CNATEventDriver* driver = nullptr;
    // When set, driver must be set too, because onTime uses it without a check.
    Counter* attachOnFirstCall = nullptr;

    explicit Counter(int keepCalls) : keep(keepCalls) {}
    bool onTime(uint64_t now)
    {
        // Stored before the count goes up, so a test that has seen a call also finds that call's
        // time.
        lastNow = now;
        int n = ++calls;
        if (n == 1 && attachOnFirstCall != nullptr) {
            driver->attach(attachOnFirstCall->event());
        }
        // The call that answers false is counted as well: with keep 2, calls 1 and 2 answer true
        // and call 3 false, which makes three calls in all.
        return n <= keep;
    }
    NATEvent event() { return NATEvent(&Counter::onTime, this); }
};

} // namespace

TEST(NATEventDriver, EventsRunUntilTheyAnswerFalse)
{
    CLogLines log(Orvik::Infra::printLevelInfo);
    Counter once(0);
    Counter thrice(2);
    Counter always(1 << 30);
    CNATEventDriver driver;
    driver.attach(once.event());
    driver.attach(thrice.event());
    driver.attach(always.event());
    EXPECT_TRUE(log.contains("attach event, total event count[3]\n")) << log.text();
    // Read before the start, so no time handed to an event may be earlier.
    uint64_t before = Orvik::Infra::CTime::monotonicMilliseconds();
    driver.start();
    driver.start(); // already running: nothing more
    // Ten calls of the endless event leave passes in which a finished event, if it were still
    // attached, would be called again and spoil the exact counts below.
    ASSERT_TRUE(eventually([&] { return always.calls >= 10; }, 60000));
    driver.stop();
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(thrice.calls, 3);
    EXPECT_GE(always.lastNow.load(), before);
    // Read after the first stop; the second stop must be harmless and the count must stand still.
    int stoppedAt = always.calls;
    driver.stop();
    EXPECT_EQ(always.calls, stoppedAt) << "nothing runs once stopped";
}

// The attach happens on the driver's thread in the middle of a pass. If the driver held a plain
// lock while calling its events, this would hang and joined would not reach three calls.
TEST(NATEventDriver, AnEventMayAttachAnotherToItsOwnDriver)
{
    CNATEventDriver driver;
    Counter joined(1 << 30);
    Counter first(1 << 30);
    first.driver = &driver;
    first.attachOnFirstCall = &joined;
    driver.attach(first.event());
    driver.start();
    ASSERT_TRUE(eventually([&] { return joined.calls >= 3; }, 60000));
}

TEST(NATEventDriver, EmptyDriverRunsUntilStopped)
{
    CNATEventDriver driver;
    driver.start();
    // The thread's ID is -1 until the thread has come up, so the test waits for it rather than
    // reading it right after start.
    ASSERT_TRUE(eventually([&] { return driver.getThreadID() != -1; }, 60000));
    EXPECT_TRUE(driver.looping());
    driver.stop();
    EXPECT_FALSE(driver.looping());
}

namespace {

// The names of the process's threads as the system knows them (at most 15
// characters each).
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(tasks)) {
        // Skips "." and ".."; the other entries are thread numbers.
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread may end between the listing and this read. Its name is then empty, which
        // matches no name looked for.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(tasks);
    return names;
}

// Events of the process-wide driver outlive the test that attached them,
// so they live as long as the process.
struct InstanceEvents {
    std::atomic<int> once { 0 };
    std::atomic<int> thrice { 0 };
    std::atomic<int> joined { 0 };
    std::atomic<int> first { 0 };
    std::atomic<int> passes { 0 };
    // The counts are raised before the comparison, so the call that reaches the limit is the last:
    // one call here, three for onThrice and onJoined, five for onPass.
    bool onOnce(uint64_t) { return ++once < 1; }
    bool onThrice(uint64_t) { return ++thrice < 3; }
    bool onJoined(uint64_t) { return ++joined < 3; }
    bool onPass(uint64_t) { return ++passes < 5; }
    bool onFirst(uint64_t)
    {
        CNATEventDriverInstance::instance()->attach(NATEvent(&InstanceEvents::onJoined, this));
        ++first;
        return false;
    }
};

InstanceEvents instanceEvents;

} // namespace

// Made at its first use, by any number of threads at once, and running from
// then on; its events run until they answer false, and an event may attach
// another from the driver's own thread.
TEST(NATEventDriverInstance, OneRunningDriverForTheProcess)
{
    Orvik::Test::runInFreshProcess([] {
        auto driverThreads = [] {
            std::vector<std::string> names = threadNames();
            // The first 15 characters of "Nat Event Driver Instance", which is all the system
            // keeps of a thread's name.
            return std::count(names.begin(), names.end(), std::string("Nat Event Drive"));
        };
        EXPECT_EQ(0, driverThreads()) << "no driver before the first use";
        CLogLines log(Orvik::Infra::printLevelInfo);
        std::vector<std::thread> callers;
        std::vector<CNATEventDriverInstance*> seen(8, nullptr);
        for (size_t i = 0; i < seen.size(); ++i) {
            // Each thread writes a slot of its own and the slots are read after the joins, so the
            // vector needs no lock.
            callers.emplace_back([&seen, i] { seen[i] = CNATEventDriverInstance::instance(); });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
        CNATEventDriverInstance* driver = CNATEventDriverInstance::instance();
        ASSERT_NE(nullptr, driver);
        for (CNATEventDriverInstance* one : seen) {
            EXPECT_EQ(driver, one);
        }
        EXPECT_TRUE(driver->looping());
        ASSERT_TRUE(eventually([&] { return driver->getThreadID() != -1; }, 60000));
        Orvik::Infra::flex_string name;
        ASSERT_TRUE(Orvik::Infra::CThreadManager::instance()->getThreadNameByID(driver->getThreadID(), name));
        EXPECT_EQ(std::string("Nat Event Driver Instance"), name.c_str());
        EXPECT_EQ(1, driverThreads());

        driver->attach(NATEvent(&InstanceEvents::onOnce, &instanceEvents));
        driver->attach(NATEvent(&InstanceEvents::onThrice, &instanceEvents));
        driver->attach(NATEvent(&InstanceEvents::onFirst, &instanceEvents));
        EXPECT_TRUE(log.contains("attach event, total event count[")) << log.text();
        ASSERT_TRUE(eventually([] { return instanceEvents.joined >= 3 && instanceEvents.thrice >= 3; }, 60000));
        // Each of them has answered false: none runs again.
        driver->attach(NATEvent(&InstanceEvents::onPass, &instanceEvents));
        // Five further passes of a new event give the finished ones the chance to run again, so
        // the exact counts below prove that they were dropped.
        ASSERT_TRUE(eventually([] { return instanceEvents.passes >= 5; }, 60000));
        EXPECT_EQ(1, instanceEvents.once);
        EXPECT_EQ(3, instanceEvents.thrice);
        EXPECT_EQ(1, instanceEvents.first);
        EXPECT_EQ(3, instanceEvents.joined);
        EXPECT_TRUE(driver->looping());
    });
}
