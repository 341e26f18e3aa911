/*
 * Runs a reader-writer lock through contention, ordering and misuse, mostly once for each of two
 * priorities. The ordering tests share one pattern: the main thread takes a hold, starts a Waiter
 * whose thread asks for a conflicting one, and polls /proc until that thread sleeps before it goes
 * on. Only then does it leave the lock, so the outcome depends on the lock's queueing and not on
 * thread start-up. Results are read after the Waiter's scope has closed, since its destructor
 * joins the thread. The misuse tests read the lock's printed messages through a capture made
 * before the lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/Infra3/ReadWriteMutex.h"
#include "base/tests/TestSupport.h"

using Orvik::Infra::CReadLockGuard;
using Orvik::Infra::CReadWriteMutex;
using Orvik::Infra::CWriteLockGuard;
using Orvik::Test::eventually;

namespace {

// The kernel's thread id, which names the folder under /proc/self/task; std::thread::id would not
// serve there.
int currentTid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

// True while the thread sleeps in the kernel (blocked on the lock), read
// from its state in /proc.
bool isBlocked(int tid)
{
    // A thread that has already ended has no such file: the text stays empty, no ')' is found and
    // the answer is false.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name sits in parentheses and may itself hold spaces or ')', so the search runs
    // from the end. In "42 (test) S 1" the last ')' is at index 8 and the state letter at 10.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// Starts fn on a thread and answers its tid once it is blocked.
struct Waiter {
    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    // Declared last because members are initialised in this order: the thread writes tid and done
    // as soon as it starts, so both must exist by then.
    std::thread thread;

    template <typename F>
    explicit Waiter(F fn)
        : thread([this, fn] {
              tid = currentTid();
              fn();
              done = true;
          })
    {
    }
    ~Waiter() { thread.join(); }
    // True if fn is asleep and has not finished. A tid of 0 means the thread has not started yet;
    // done ends the polling early when fn ran through without waiting, and the answer is then
    // false.
    bool blocked()
    {
        return eventually([this] { return tid != 0 && (done || isBlocked(tid)); }) && !done;
    }
};

const CReadWriteMutex::RWPriority priorities[] = {CReadWriteMutex::priorityDefault,
                                                  CReadWriteMutex::priorityWriteFirst};

} // namespace

class ReadWriteMutexEach : public ::testing::TestWithParam<CReadWriteMutex::RWPriority> {};

INSTANTIATE_TEST_SUITE_P(Priorities, ReadWriteMutexEach, ::testing::ValuesIn(priorities));

// Eight readers check that what they read never changes under them; two
// writers add to a plain counter. Under the thread sanitizer any overlap of a
// write with another hold is reported, and a lost update shows in the total.
TEST_P(ReadWriteMutexEach, EightReadersAndTwoWritersLoseNoUpdate)
{
    CReadWriteMutex lock(GetParam());
    long counter = 0;
    std::atomic<bool> torn{false};
    const int writes = 20000;
    // Keeps the readers looping until both writers are through, so reads and writes overlap for
    // the whole run.
    std::atomic<int> writersLeft{2};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < writes; ++i) {
                CWriteLockGuard guard(lock);
                // Read and store are separate steps: two writers inside together could both see 5
                // and both store 6, leaving the total below 40000.
                long seen = counter;
                counter = seen + 1;
            }
            --writersLeft;
        });
    }
    for (int r = 0; r < 8; ++r) {
        threads.emplace_back([&] {
            while (writersLeft > 0) {
                CReadLockGuard guard(lock);
                long first = counter;
                // Gives a writer the chance to run between the two reads, while the read hold
                // should keep it out.
                std::this_thread::yield();
                if (counter != first) {
                    torn = true;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 2L * writes);
    EXPECT_FALSE(torn);
}

TEST_P(ReadWriteMutexEach, WriterWaitsUntilBothReadersHaveLeft)
{
    CReadWriteMutex lock(GetParam());
    ASSERT_TRUE(lock.enterReading());
    ASSERT_TRUE(lock.enterReading());
    std::atomic<int> readersLeft{0};
    // A plain int is enough, as it is read only after the Waiter has joined the writing thread; -1
    // would mean the writer never got in.
    int leftWhenWriting = -1;
    {
        Waiter writer([&] {
            lock.enterWriting();
            leftWhenWriting = readersLeft;
            lock.leave();
        });
        ASSERT_TRUE(writer.blocked());
        // Counted before the matching leave: the last leave may wake the writer at once, and it
        // must already see 2. Counting afterwards could show 1 to a writer that waited correctly.
        ++readersLeft;
        EXPECT_TRUE(lock.leave());
        ++readersLeft;
        EXPECT_TRUE(lock.leave());
    }
    EXPECT_EQ(leftWhenWriting, 2);
}

// A reader that arrives while a writer waits for the readers goes after it.
TEST_P(ReadWriteMutexEach, ReaderArrivingBehindAWaitingWriterGoesAfterIt)
{
    CReadWriteMutex lock(GetParam());
    ASSERT_TRUE(lock.enterReading());
    std::vector<std::string> order;
    std::mutex orderLock;
    // Called while the caller has the lock, so the entries follow the order of the holds. The
    // separate mutex keeps the vector sound even if two holds overlap.
    auto note = [&](const char* who) {
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(who);
    };
    {
        Waiter writer([&] {
            lock.enterWriting();
            note("writer");
            lock.leave();
        });
        ASSERT_TRUE(writer.blocked());
        Waiter reader([&] {
            lock.enterReading();
            note("reader");
            lock.leave();
        });
        // Only a read hold is active here, which a second reader could share; that this one sleeps
        // shows the waiting writer holds it back.
        ASSERT_TRUE(reader.blocked());
        EXPECT_TRUE(lock.leave());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

// With one writer holding and another waiting, the lock goes to the second
// writer before the readers that queued meanwhile.
TEST(ReadWriteMutex, WriteFirstHandsTheLockFromWriterToWriter)
{
    CReadWriteMutex lock(CReadWriteMutex::priorityWriteFirst);
    ASSERT_TRUE(lock.enterWriting());
    std::vector<std::string> order;
    std::mutex orderLock;
    auto note = [&](const char* who) {
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(who);
    };
    {
        Waiter second([&] {
            lock.enterWriting();
            note("writer");
            lock.leave();
        });
        // The writer is asleep in the queue before the reader starts, so both are waiting when the
        // one leave below releases the lock.
        ASSERT_TRUE(second.blocked());
        Waiter reader([&] {
            lock.enterReading();
            note("reader");
            lock.leave();
        });
        ASSERT_TRUE(reader.blocked());
        EXPECT_TRUE(lock.leave());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST_P(ReadWriteMutexEach, LeaveWithoutAHoldAnswersFalse)
{
    PrintCapture capture;
    CReadWriteMutex lock(GetParam());
    EXPECT_FALSE(lock.leave());
    ASSERT_TRUE(lock.enterWriting());
    EXPECT_TRUE(lock.leave());
    EXPECT_FALSE(lock.leave());
    ASSERT_TRUE(lock.enterReading());
    EXPECT_TRUE(lock.leave());
    EXPECT_FALSE(lock.leave());
    // The message is expected for the default priority only; the false answers above apply to
    // both.
    if (GetParam() == CReadWriteMutex::priorityDefault) {
        EXPECT_TRUE(capture.contains("No lock, maybe err\n"));
    }
}

TEST(ReadWriteMutex, DestroyingAHeldLockReportsIt)
{
    PrintCapture capture;
    {
        CReadWriteMutex lock;
        // Two holds by the same thread count separately, hence the 2 in the message printed when
        // the scope ends.
        lock.enterReading();
        lock.enterReading();
    }
    EXPECT_TRUE(capture.contains("has lock Read count(2), maybe err\n")) << capture.text();
    // Drops the first lock's message so that the next check sees only what the second lock prints.
    capture.clear();
    {
        CReadWriteMutex lock;
        lock.enterWriting();
    }
    EXPECT_TRUE(capture.contains("has lock write, maybe err\n")) << capture.text();
}

TEST(ReadWriteMutex, UnknownPriorityWarnsAndActsAsTheDefault)
{
    PrintCapture capture;
    CReadWriteMutex lock(static_cast<CReadWriteMutex::RWPriority>(2));
    EXPECT_TRUE(capture.contains("Input rwpriority level error, priorityDefault used!")) << capture.text();
    // Leaving without a hold draws the message that the default priority prints, which shows which
    // behaviour was chosen.
    EXPECT_FALSE(lock.leave());
    EXPECT_TRUE(capture.contains("No lock, maybe err\n"));
}
