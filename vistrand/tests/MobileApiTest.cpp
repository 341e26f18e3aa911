/*
 * Checks the portable events, threads, counters, module loading and MD5 helpers. Events and
 * threads are handles whose copies share one object, and each handle is closed on its own. The
 * thread tests run one common routine that reports into a ThreadProbe and then waits for an event,
 * so the test decides when the thread may end.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/TestSupport.h"
#include "vistrand/MobileApi.h"

using namespace MobileApi;
using Orvik::Test::commandOutput;
using Orvik::Test::CTempFile;
using Orvik::Test::eventually;
using Orvik::Test::randomBytes;

namespace {

// Asks the system for the running program's path and cuts the file name off. The result has no
// trailing slash, and is empty when the link cannot be read.
std::string programFolder()
{
    char path[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for the zero added below.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    path[length > 0 ? length : 0] = '\0';
    std::string folder = path;
    return folder.substr(0, folder.rfind('/'));
}

// Generous: only a broken wake-up waits this long.
constexpr unsigned int longWait = 30000;

} // namespace

// A manual-reset event stays set after a wait, while an automatic one is used up by it. An
// automatic event that starts set therefore passes the first wait and times out on the second.
TEST(MobileApiTest, EventResetKinds)
{
    const struct {
        const char* name;
        bool manual;
        bool initial;
        int first;
        int second;
    } cases[] = {
        { "manual, set", true, true, WAIT_OBJECT_0, WAIT_OBJECT_0 },
        { "automatic, set", false, true, WAIT_OBJECT_0, WAIT_TIMEOUT },
        { "manual, clear", true, false, WAIT_TIMEOUT, WAIT_TIMEOUT },
        { "automatic, clear", false, false, WAIT_TIMEOUT, WAIT_TIMEOUT },
    };
    for (const auto& c : cases) {
        COSEvent event;
        ASSERT_EQ(CreateEventEx(&event, c.manual, c.initial), 0) << c.name;
        EXPECT_TRUE(event.m_valid);
        EXPECT_EQ(event.m_manualReset, c.manual);
        EXPECT_EQ(WaitForSingleObjectEx_Event(&event, 0), c.first) << c.name;
        EXPECT_EQ(WaitForSingleObjectEx_Event(&event, 10), c.second) << c.name;
        EXPECT_EQ(SetEventEx(&event), 1);
        // A set event passes even with a wait of 0, whatever state the waits above left.
        EXPECT_EQ(WaitForSingleObjectEx_Event(&event, 0), WAIT_OBJECT_0) << c.name;
        CloseEventEx(&event);
    }
}

// A handle that was never created, or is already closed, is refused with -1 by a wait and with 0
// by a set.
TEST(MobileApiTest, EventThatIsNotValid)
{
    COSEvent never;
    EXPECT_EQ(WaitForSingleObjectEx_Event(&never, 0), -1);
    EXPECT_EQ(SetEventEx(&never), 0);
    EXPECT_EQ(WaitForSingleObjectEx_Event(nullptr, 0), -1);
    EXPECT_EQ(CreateEventEx(nullptr, true, true), -1);

    COSEvent event;
    ASSERT_EQ(CreateEventEx(&event, true, false), 0);
    CloseEventEx(&event);
    EXPECT_FALSE(event.m_valid);
    // A second close of the same handle must do nothing.
    CloseEventEx(&event);
    EXPECT_EQ(SetEventEx(&event), 0);
}

// Copies share the event; closing one copy leaves the other working and the
// event is freed once.
TEST(MobileApiTest, CopiedEventSharesAndClosesOnce)
{
    COSEvent original;
    ASSERT_EQ(CreateEventEx(&original, false, false), 0);
    COSEvent copy = original;
    COSEvent assigned;
    assigned = original;
    CloseEventEx(&original);
    EXPECT_EQ(SetEventEx(&copy), 1);
    EXPECT_EQ(WaitForSingleObjectEx_Event(&assigned, 0), WAIT_OBJECT_0);
    // The wait through the other copy has used up the automatic event, which shows that the state
    // is shared and not copied.
    EXPECT_EQ(WaitForSingleObjectEx_Event(&copy, 0), WAIT_TIMEOUT);
    CloseEventEx(&copy);
    // The last open copy still works after the two others were closed.
    EXPECT_EQ(SetEventEx(&assigned), 1);
}

TEST(MobileApiTest, SettingWakesWaitersOfTheKind)
{
    // A manual-reset set lets every waiter through, an automatic one a single waiter; the others follow with
    // further sets.
    const struct {
        bool manual;
        int wokenPerSet;
    } cases[] = { { true, 3 }, { false, 1 } };
    for (const auto& c : cases) {
        COSEvent event;
        ASSERT_EQ(CreateEventEx(&event, c.manual, false), 0);
        std::atomic<int> woken{ 0 };
        std::atomic<int> waiting{ 0 };
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                ++waiting;
                if (WaitForSingleObjectEx_Event(&event, longWait) == WAIT_OBJECT_0) {
                    ++woken;
                }
            });
        }
        // A waiter counts itself just before it waits, so it may not be blocked yet. That does no
        // harm: a set event stays set until a wait meets it.
        while (waiting < 3) {
            std::this_thread::yield();
        }
        EXPECT_EQ(SetEventEx(&event), 1);
        // The manual event needs one round, expecting 3. The automatic one needs three, expecting
        // 1, 2 and 3 with a new set between them.
        for (int expected = c.wokenPerSet; expected <= 3; expected += c.wokenPerSet) {
            if (!eventually([&] { return woken >= expected; }, longWait)) {
                ADD_FAILURE() << "woken " << woken << " of " << expected << ", manual " << c.manual;
                // Leaves the loop but not the test, because the threads must still be joined.
                // Their own waits end after longWait.
                break;
            }
            // Gives a waiter that was woken wrongly time to show up in the count.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(woken.load(), expected) << c.manual;
            if (expected < 3) {
                SetEventEx(&event);
            }
        }
        for (std::thread& waiter : waiters) {
            waiter.join();
        }
        EXPECT_EQ(woken.load(), 3) << c.manual;
    }
}

namespace {

// Shared by a test and its thread. It lives on the test's stack, so the thread must have ended
// before the test returns. The values are atomic because the test may read them while the thread
// runs.
struct ThreadProbe {
    COSEvent release;
    std::atomic<unsigned long> threadId{ 0 };
    std::atomic<size_t> stackSize{ 0 };
};

// Records its thread id and actual stack size, then blocks until the release event is set.
unsigned long probeRoutine(void* parameter)
{
    auto* probe = static_cast<ThreadProbe*>(parameter);
    probe->threadId = static_cast<unsigned long>(gettid());
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        size_t size = 0;
        pthread_attr_getstacksize(&attributes, &size);
        probe->stackSize = size;
        pthread_attr_destroy(&attributes);
    }
    WaitForSingleObjectEx_Event(&probe->release, INFINITE);
    return 7;
}

} // namespace

TEST(MobileApiTest, ThreadRunsItsRoutineAndCanBeAwaited)
{
    ThreadProbe probe;
    ASSERT_EQ(CreateEventEx(&probe.release, true, false), 0);
    COSThread thread;
    unsigned long id = 0;
    ASSERT_EQ(CreateThreadEx(&thread, 256 * 1024, &probeRoutine, &probe, 0, &id), 0);
    EXPECT_TRUE(thread.m_valid);
    EXPECT_NE(id, 0u);
    // The release event is still clear, so the thread cannot have ended.
    EXPECT_EQ(WaitForSingleObjectEx_Thread(&thread, 20), WAIT_TIMEOUT);
    EXPECT_EQ(probe.threadId.load(), id);
    // The system may give more stack than requested, so only the lower bound is checked.
    EXPECT_GE(probe.stackSize.load(), 256u * 1024u);

    // The copy keeps the thread reachable once the first handle is closed; closing a handle does
    // not end the thread.
    COSThread copy = thread;
    CloseThreadEx(&thread);
    CloseThreadEx(&thread);
    EXPECT_EQ(WaitForSingleObjectEx_Thread(&thread, 0), -1);
    SetEventEx(&probe.release);
    EXPECT_EQ(WaitForSingleObjectEx_Thread(&copy, longWait), WAIT_OBJECT_0);
    // A finished thread stays signalled, so a further wait succeeds at once.
    EXPECT_EQ(WaitForSingleObjectEx_Thread(&copy, 0), WAIT_OBJECT_0);
    CloseThreadEx(&copy);
}

// Terminated while it waits, the thread ends at that wait and its awaiters
// are released.
TEST(MobileApiTest, TerminatedThreadEndsAtItsWait)
{
    ThreadProbe probe;
    ASSERT_EQ(CreateEventEx(&probe.release, true, false), 0);
    COSThread thread;
    ASSERT_EQ(CreateThreadEx(&thread, 0, &probeRoutine, &probe, 0, nullptr), 0);
    COSThread copy = thread;
    EXPECT_EQ(TerminateThreadEx(&thread, 9), 1);
    // Also makes sure that the thread no longer uses the probe when the test returns.
    EXPECT_EQ(WaitForSingleObjectEx_Thread(&copy, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(TerminateThreadEx(&thread, 1), 0) << "it has ended already";
    CloseThreadEx(&thread);
    EXPECT_EQ(TerminateThreadEx(&thread, 1), 0) << "a closed handle is not valid";
    CloseThreadEx(&copy);
}

TEST(MobileApiTest, RefusedStackSizeFallsBackToTheDefault)
{
    ThreadProbe probe;
    // Created set, so the routine passes its wait and ends by itself.
    ASSERT_EQ(CreateEventEx(&probe.release, true, true), 0);
    COSThread thread;
    // One byte is below the smallest stack a thread may have, yet the creation must succeed.
    ASSERT_EQ(CreateThreadEx(&thread, 1, &probeRoutine, &probe, 0, nullptr), 0);
    EXPECT_EQ(WaitForSingleObjectEx_Thread(&thread, longWait), WAIT_OBJECT_0);
    EXPECT_GT(probe.stackSize.load(), 1u);

    COSThread never;
    EXPECT_EQ(WaitForSingleObjectEx_Thread(&never, 0), -1);
    EXPECT_EQ(TerminateThreadEx(&never, 0), 0);
    EXPECT_EQ(CreateThreadEx(&never, 0, nullptr, nullptr, 0, nullptr), -1);
    EXPECT_FALSE(never.m_valid);
}

TEST(MobileApiTest, TickCountFollowsTheMonotonicClock)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds become milliseconds: 2 s and 500000000 ns give 2500.
    unsigned long expected = static_cast<unsigned long>(now.tv_sec) * 1000UL + now.tv_nsec / 1000000;
    unsigned long tick = GetTickCountEx();
    EXPECT_GE(tick, expected);
    // Allows five seconds for a test that is held up between the two readings.
    EXPECT_LT(tick, expected + 5000);
    EXPECT_GE(GetTickCountEx(), tick);
}

// Even threads add 1 per round, odd ones add 2 and take 1 away. Each round nets 1, so 8 threads of
// 10000 rounds reach 80000, and a lost update would change the sum.
TEST(MobileApiTest, InterlockedCountersAcrossThreads)
{
    volatile int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&counter, t] {
            for (int i = 0; i < 10000; ++i) {
                if (t % 2 == 0) {
                    InterlockedIncrementEx(&counter);
                } else {
                    InterlockedIncrementEx(&counter);
                    InterlockedIncrementEx(&counter);
                    InterlockedDecrementEx(&counter);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The calls return the new value, hence 80001 and then 80000 again.
    EXPECT_EQ(InterlockedIncrementEx(&counter), 80001);
    EXPECT_EQ(InterlockedDecrementEx(&counter), 80000);
    EXPECT_EQ(InterlockedSetEx(&counter, -5), -5);
    EXPECT_EQ(InterlockedIncrementEx(&counter), -4);
    // A null counter is tolerated and gives 0.
    EXPECT_EQ(InterlockedIncrementEx(nullptr), 0);
}

// Libraries come from the program folder by name; the working folder and the
// search path are never looked at.
TEST(MobileApiTest, ModulesLoadFromTheProgramFolder)
{
    void* module = LoadLibraryExA("libMobileProbe.so");
    ASSERT_NE(module, nullptr);
    auto value = reinterpret_cast<int (*)()>(GetProcAddressEx(module, "mobileProbeValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 4242);
    EXPECT_EQ(GetProcAddressEx(module, "noSuchFunction"), nullptr);
    EXPECT_EQ(GetProcAddressEx(nullptr, "mobileProbeValue"), nullptr);
    EXPECT_EQ(LoadLibraryExA("libNoSuchProbe.so"), nullptr);
    EXPECT_EQ(LoadLibraryExA(nullptr), nullptr);

    std::string stray = programFolder() + "/stray";
    // A name with a subfolder is also resolved against the program folder, and the next line shows
    // that a full path below it is accepted.
    EXPECT_NE(LoadLibraryExA("stray/libMobileProbe.so"), nullptr);
    EXPECT_NE(LoadLibraryExA((stray + "/libMobileProbe.so").c_str()), nullptr);
    // A relative name found only from the working folder is not loaded.
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir((programFolder() + "/..").c_str()), 0);
    // Proves that the file can be reached from the working folder, so the refusal below is not
    // caused by a missing file. It relies on the program folder being named "tests".
    ASSERT_EQ(access("tests/libMobileProbe.so", R_OK), 0);
    EXPECT_EQ(LoadLibraryExA("tests/libMobileProbe.so"), nullptr);
    // The working folder belongs to the whole process, so it is put back for later tests.
    ASSERT_EQ(chdir(previous), 0);
}

TEST(MobileApiTest, Md5ObjectAndOneShotDigest)
{
    CMd5 md5;
    char hex[33] = {};
    md5.update("abc", 3);
    md5.hex(hex);
    EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
    // Finished: a further update starts a new digest.
    md5.update("a", 1);
    md5.hex(hex);
    EXPECT_STREQ(hex, "0cc175b9c0f1b6a831c399e269772661");
    md5.init();
    // A null pointer adds nothing even with a length of 5, so the digest is that of empty input.
    md5.update(nullptr, 5);
    unsigned char digest[16];
    md5.final(digest);
    EXPECT_EQ(digest[0], 0xd4);
    EXPECT_EQ(digest[15], 0x7e);

    md5_hexstr_Low(nullptr, 0, hex);
    EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");

    // Against md5sum, on data of many sizes.
    std::mt19937 random(5);
    CTempFile file;
    // MD5 works on blocks of 64 bytes and adds one byte and an 8-byte length. At 55 that just
    // fills a block, while 56 needs a second.
    for (size_t size : { 1u, 55u, 56u, 64u, 1000u, 65537u }) {
        std::string data = randomBytes(size, random);
        ASSERT_TRUE(file.write(data));
        md5_hexstr_Low(data.data(), data.size(), hex);
        // md5sum prints the digest before the file name, so the first 32 characters are compared.
        EXPECT_EQ(std::string(hex), commandOutput("md5sum " + file.path()).substr(0, 32)) << size;
    }
}
