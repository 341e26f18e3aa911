// The reactor's rules seen from handlers: readiness, inactivity time-outs,
// timers, messages, the close protocol, with real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetHandler.h"
#include "net/NetFramework/GetHostByName.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/SockAcceptor.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockDgram.h"
#include "net/NetFramework/SockStream.h"
#include "net/tests/NetNamespace.h"
#include "net/tests/ReactorSupport.h"
#include "net/tests/StreamPair.h"

using namespace Orvik::NetFramework;
using NetTest::eventually;
using NetTest::monotonicUs;

namespace {

// The values index kindNames, Probe::calls and Probe::actions, and kindCount gives those arrays
// their size, so it has to stay last. A new kind needs a name at the same position in kindNames,
// and a setup in the switch of HandleClosedOnceAfterTheCallback if it is added to that test's
// list.
enum Kind {
    kindInput,
    kindOutput,
    kindException,
    kindInputTimeout,
    kindOutputTimeout,
    kindExceptionTimeout,
    kindTimeout,
    kindMessage,
    kindCount
};

// Also used as test name suffixes by the CloseInside suite, so the strings must be unique and made
// of letters, digits or underscores, as GoogleTest demands of parameter names.
const char* const kindNames[kindCount] = {"Input",         "Output",           "Exception", "InputTimeout",
                                          "OutputTimeout", "ExceptionTimeout", "Timeout",   "Message"};

// Counts every callback, notices overlapping ones and callbacks around
// handle_closed; what a callback does and returns is set per kind.
class Probe : public CNetHandler {
public:
    // Gets the probe and the callback's one number: a socket handle, a timer id or a message code,
    // depending on the kind. The result is 64 bits wide because handle_timeout returns an
    // interval; the other overrides cut it down to int.
    typedef std::function<int64_t(Probe&, int)> Action;

    Probe()
    {
        // Before C++20 a default-constructed std::atomic<int> holds no defined value, so the
        // counters are set by hand before a callback can reach them.
        for (auto& count : calls) {
            count = 0;
        }
    }

    // The one path behind the callbacks apart from handle_closed. It notes a call that comes after
    // closing, raises the overlap count, records the thread, counts the call and then runs the
    // action. Without an action the result is 0, which keeps a timer repeating and a read or write
    // time-out armed, so a test that wants one shot has to set an action returning -1.
    int64_t run(Kind kind, int key)
    {
        if (closed > 0) {
            lateCallback = true;
        }
        int now = ++running;
        // Keeps a maximum without a lock. When the exchange fails, seen is reloaded with the
        // current value, and the loop ends once that is at least now. With two callbacks entering
        // together, now is 1 in one and 2 in the other, and mostAtOnce ends at 2 whichever of them
        // stores first.
        int seen = mostAtOnce;
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        {
            // Messages to one probe can run on several pool threads at the same time, and std::set
            // does not allow concurrent inserts.
            std::lock_guard<std::mutex> guard(lock);
            threads.insert(std::this_thread::get_id());
        }
        // Counted before the action runs, so a test that sees the count go up knows that the
        // callback has started, not that its effect is there. Tests that need the effect wait for
        // something the action itself sets.
        ++calls[kind];
        int64_t result = actions[kind] ? actions[kind](*this, key) : 0;
        --running;
        return result;
    }

    int handle_input(int h) override { return static_cast<int>(run(kindInput, h)); }
    int handle_output(int h) override { return static_cast<int>(run(kindOutput, h)); }
    int handle_exception(int h) override { return static_cast<int>(run(kindException, h)); }
    int handle_input_timeout(int h) override { return static_cast<int>(run(kindInputTimeout, h)); }
    int handle_output_timeout(int h) override { return static_cast<int>(run(kindOutputTimeout, h)); }
    int handle_exception_timeout(int h) override { return static_cast<int>(run(kindExceptionTimeout, h)); }
    int64_t handle_timeout(int id) override { return run(kindTimeout, id); }
    int handle_message(int sender, int msg, int attach) override
    {
        // Both are stored before run, so the action can already read them. Overlapping messages
        // write the same two fields, so the values can be tied to one message only while messages
        // come one at a time.
        lastSender = sender;
        lastAttach = attach;
        return static_cast<int>(run(kindMessage, msg));
    }
    int handle_closed(CNetHandler* self) override
    {
        EXPECT_EQ(self, this);
        // The running count goes up and down inside run, so a value other than 0 here means that a
        // callback on some thread has not finished yet.
        if (running != 0) {
            closedDuringCallback = true;
        }
        // Must stay the last access to the probe: a test thread waiting for closed may delete the
        // object as soon as it sees the new value.
        ++closed;
        return 0;
    }

    // Read by pool threads without a lock, so an action has to be set before the socket, timer or
    // message that can trigger it.
    Action actions[kindCount];
    std::atomic<int> calls[kindCount];
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> closed{0};
    std::atomic<bool> closedDuringCallback{false};
    std::atomic<bool> lateCallback{false};
    std::atomic<int> lastSender{0};
    std::atomic<int> lastAttach{0};
    std::mutex lock;
    std::set<std::thread::id> threads;
};

// Closes its probe and deletes it once handle_closed has run (a probe that
// never gets there is left alone rather than asserting in its destructor).
struct ProbeOwner {
    Probe* probe = new Probe;

    // Blocks until the reactor has let go of the probe. Objects declared before the owner, such as
    // the socket its action reads, are destroyed after this wait and are therefore still there for
    // a callback that runs late.
    ~ProbeOwner()
    {
        probe->Close();
        if (eventually([this] { return probe->closed > 0; })) {
            EXPECT_EQ(probe->closed, 1);
            EXPECT_FALSE(probe->closedDuringCallback);
            delete probe;
        } else {
            ADD_FAILURE() << "handle_closed never ran";
        }
    }
    Probe* operator->() { return probe; }
};

// Base of the plain tests and, together with WithParamInterface, of the parameterised suites, so
// that startReactor runs before each test body whichever kind it is.
class Reactor : public ::testing::Test {
protected:
    void SetUp() override { NetTest::startReactor(); }
};

void sendTo(CSockDgram& from, const CSockAddr& to, const std::string& text)
{
    // A fatal assertion needs a function returning void and leaves only that function. After a
    // failed send the calling test is marked as failed but carries on with its next statement.
    ASSERT_EQ(from.Send(text.data(), static_cast<int>(text.size()), &to), static_cast<int>(text.size()));
}

// Reads every datagram waiting; how many there were.
int drain(CSockDgram& sock)
{
    // The loop ends at the first result that is 0 or negative, so the socket must not block when
    // nothing is waiting. The tests send a few bytes per datagram, far below the 2048 of the
    // buffer.
    char buf[2048];
    int count = 0;
    while (sock.Recv(buf, sizeof(buf)) > 0) {
        ++count;
    }
    return count;
}

// A TCP client whose send buffer is full: it is not writable.
struct BlockedStream {
    NetTest::StreamPair pair;

    // Nothing here reads the other end, so the chunks pile up in the kernel's buffers until Send
    // no longer returns a positive count. A partly sent chunk still counts as progress and the
    // loop goes on. The client has to be non-blocking, or the last Send would hang.
    void fill()
    {
        pair.connect("127.0.0.1");
        std::string chunk(65536, 'x');
        while (pair.client.Send(chunk.data(), static_cast<int>(chunk.size())) > 0) {
        }
    }
};

} // namespace

// Sends 64 * 40 = 2560 datagrams and checks two things that pull against each other: callbacks of
// one socket run one at a time, while the handlers together use more than one pool thread.
TEST_F(Reactor, ReadinessReachesManyHandlersAcrossThePool)
{
    const int handlers = 64;
    const int perHandler = 40;
    std::vector<std::unique_ptr<CSockDgram>> socks;
    std::vector<CSockAddrStorage> addrs(handlers);
    // Declared after socks and so destroyed before it: the handlers are closed while their sockets
    // still exist.
    std::vector<std::unique_ptr<ProbeOwner>> probes;
    std::atomic<int> received{0};
    for (int i = 0; i < handlers; ++i) {
        socks.emplace_back(new CSockDgram);
        NetTest::openLoopbackDgram(*socks.back(), addrs[static_cast<size_t>(i)]);
        probes.emplace_back(new ProbeOwner);
        // The action keeps the socket's own address. When socks grows, the unique_ptr objects move
        // but the sockets they own stay where they are.
        CSockDgram* sock = socks.back().get();
        (*probes.back())->actions[kindInput] = [sock, &received](Probe&, int handle) -> int64_t {
            EXPECT_EQ(handle, sock->GetHandle());
            // Hold the callback a little, so that the pool really spreads.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            received += drain(*sock);
            return 0;
        };
        ASSERT_EQ((*probes.back())->RegisterSock(*sock, CNetHandler::maskRead, 0), 0);
    }
    CSockDgram sender;
    ASSERT_EQ(sender.Open(), 0);
    for (int round = 0; round < perHandler; ++round) {
        for (int i = 0; i < handlers; ++i) {
            sendTo(sender, addrs[static_cast<size_t>(i)], "datagram");
        }
    }
    ASSERT_TRUE(eventually([&] { return received == handlers * perHandler; })) << received;
    std::set<std::thread::id> threads;
    for (auto& owner : probes) {
        Probe* p = owner->probe;
        EXPECT_EQ(p->mostAtOnce, 1) << "callbacks of one socket overlapped";
        // At least one rather than 40: datagrams that arrive while a callback sleeps or drains are
        // read together, so the number of callbacks depends on timing. The exact check is the one
        // on received.
        EXPECT_GE(p->calls[kindInput], 1);
        threads.insert(p->threads.begin(), p->threads.end());
    }
    EXPECT_GT(threads.size(), 1u);
    for (int i = 0; i < handlers; ++i) {
        EXPECT_EQ((*probes[static_cast<size_t>(i)])->UnregisterSock(*socks[static_cast<size_t>(i)]), 0);
    }
}

TEST_F(Reactor, InputKeepsComingAfterMinusOne)
{
    CSockDgram sock;
    CSockAddrStorage addr;
    NetTest::openLoopbackDgram(sock, addr);
    ProbeOwner probe;
    std::atomic<int> read{0};
    // Returns -1 each time, which for a time-out or a timer would end the repetition. For readable
    // input it must not, and the test shows this by sending the next datagram only after the
    // previous one has been read, so that five separate wake-ups are needed.
    probe->actions[kindInput] = [&](Probe&, int) -> int64_t {
        char buf[64];
        if (sock.Recv(buf, sizeof(buf)) > 0) {
            ++read;
        }
        return -1;
    };
    ASSERT_EQ(probe->RegisterSock(sock, CNetHandler::maskRead, 0), 0);
    CSockDgram sender;
    ASSERT_EQ(sender.Open(), 0);
    for (int i = 0; i < 5; ++i) {
        sendTo(sender, addr, "x");
        ASSERT_TRUE(eventually([&] { return read == i + 1; }));
    }
}

// Ties the interest to register to the one time-out callback it may cause. The test demands that
// the other kinds stay at zero calls.
struct TimeoutCase {
    const char* name;
    int mask;
    Kind expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must live in the namespace of
// TimeoutCase. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class SocketTimeout : public Reactor, public ::testing::WithParamInterface<TimeoutCase> {};

// A silent socket times out about one interval after registration (never
// more than 2 ms early), and again one interval after the callback returned 0.
TEST_P(SocketTimeout, FiresAfterInactivityAndAgainAfterZero)
{
    const TimeoutCase& c = GetParam();
    const int64_t interval = 100000;
    BlockedStream blocked;
    CSockDgram dgram;
    CSockAddrStorage addr;
    const CSock* sock = &dgram;
    // A datagram socket with nothing queued is writable at once, so it would get handle_output and
    // not a write time-out. The write case therefore needs a stream whose send buffer is full; the
    // other two just need a socket that stays silent.
    if (c.expected == kindOutputTimeout) {
        blocked.fill();
        sock = &blocked.pair.client;
    } else {
        NetTest::openLoopbackDgram(dgram, addr);
    }
    ProbeOwner probe;
    std::vector<int64_t> times;
    std::mutex lock;
    probe->actions[c.expected] = [&](Probe&, int handle) -> int64_t {
        EXPECT_EQ(handle, sock->GetHandle());
        std::lock_guard<std::mutex> guard(lock);
        times.push_back(monotonicUs());
        // The first two time-outs return 0 and the third returns -1, so the read and write cases
        // should see exactly three calls and then silence.
        return times.size() < 3 ? 0 : -1;
    };
    int64_t registered = monotonicUs();
    ASSERT_EQ(probe->RegisterSock(*sock, c.mask, static_cast<int>(interval)), 0);
    // Exception interest alone keeps no time-out after the first callback.
    size_t expected = c.mask == CNetHandler::maskException ? 1 : 3;
    ASSERT_TRUE(eventually([&] { return probe->calls[c.expected] >= static_cast<int>(expected); }));
    // Three intervals of 100 ms, time enough for a time-out that was wrongly left armed to fire
    // again and spoil the exact count below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(times.size(), expected) << "a time-out that returned -1 stays disarmed";
    // The times are in microseconds: with an interval of 100000 a first call after 98000 is
    // accepted and one after 97999 is not. There is no upper bound, since a loaded machine may
    // deliver late.
    EXPECT_GE(times[0] - registered, interval - 2000);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], interval - 2000);
    }
    for (int k = 0; k < kindCount; ++k) {
        if (k != c.expected) {
            EXPECT_EQ(probe->calls[k], 0) << kindNames[k];
        }
    }
    probe->UnregisterSock(*sock);
}

INSTANTIATE_TEST_SUITE_P(Masks, SocketTimeout,
                         ::testing::Values(TimeoutCase{"Read", CNetHandler::maskRead, kindInputTimeout},
                                           TimeoutCase{"Write", CNetHandler::maskWrite, kindOutputTimeout},
                                           TimeoutCase{"Exception", CNetHandler::maskException,
                                                       kindExceptionTimeout}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

TEST_F(Reactor, ZeroTimeoutDisarmsButKeepsTheInterval)
{
    CSockDgram sock;
    CSockAddrStorage addr;
    NetTest::openLoopbackDgram(sock, addr);
    ProbeOwner probe;
    probe->actions[kindInput] = [&](Probe&, int) -> int64_t {
        drain(sock);
        return 0;
    };
    // Returning -1 leaves the time-out disarmed after its first call, which makes the exact count
    // of 1 below possible.
    probe->actions[kindInputTimeout] = [](Probe&, int) -> int64_t { return -1; };
    ASSERT_EQ(probe->RegisterSock(sock, CNetHandler::maskRead, 100000), 0);
    // Registering again with 0 must switch off the running time-out without forgetting the 100000
    // given before. The 300 ms sleep covers three such intervals without a call. Then one datagram
    // arrives, its callback returns 0, and the remembered interval is armed again, so one time-out
    // follows.
    ASSERT_EQ(probe->RegisterSock(sock, CNetHandler::maskRead, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(probe->calls[kindInputTimeout], 0);
    CSockDgram sender;
    ASSERT_EQ(sender.Open(), 0);
    sendTo(sender, addr, "wake");
    ASSERT_TRUE(eventually([&] { return probe->calls[kindInputTimeout] == 1; }));
    EXPECT_EQ(probe->calls[kindInput], 1);
    probe->UnregisterSock(sock);
}

struct TimerCase {
    const char* name;
    int64_t interval;
    // Results of the first callbacks; the last one repeats.
    std::vector<int64_t> results;
    int fires;         // callbacks expected in the watch period (at least)
    int64_t firstGap;  // least gap between first and second callback
    bool onlyExactly;  // fires is exact
};

void PrintTo(const TimerCase& c, std::ostream* os)
{
    *os << c.name;
}

class Timer : public Reactor, public ::testing::WithParamInterface<TimerCase> {};

// Each case scripts what the callback returns: 0 repeats with the same interval, -1 ends the timer
// and a positive number is the next interval. An interval of 0 still yields a valid id but no
// callback.
TEST_P(Timer, FiresByItsResult)
{
    const TimerCase& c = GetParam();
    ProbeOwner probe;
    std::vector<int64_t> times;
    std::mutex lock;
    int timerId = 0;
    probe->actions[kindTimeout] = [&](Probe&, int id) -> int64_t {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(id, timerId);
        times.push_back(monotonicUs());
        // Call n takes result n, and later calls stay on the last one. With {150000, -1} the first
        // call has min(1, 2) - 1 = 0 and returns 150000, the second has index 1 and returns -1.
        // The list must not be empty, or the index would wrap below zero.
        return c.results[std::min(times.size(), c.results.size()) - 1];
    };
    int64_t set = monotonicUs();
    {
        // Held across SetTimer because the timer may fire on a pool thread before the id is
        // assigned here. The callback takes the same lock, so it cannot compare its id with a
        // timerId that is still 0.
        std::lock_guard<std::mutex> guard(lock);
        timerId = probe->SetTimer(c.interval);
    }
    // Valid timer ids are negative, and so is the error value -1; the check only rules out zero
    // and positive numbers. The id comparison in the callback is the stricter test.
    ASSERT_LT(timerId, 0);
    if (!c.onlyExactly) {
        ASSERT_TRUE(eventually([&] { return probe->calls[kindTimeout] >= c.fires; }));
    }
    // Long enough for the exact cases: the slowest one fires after 20 ms and again 150 ms later,
    // about 170 ms in all, which leaves some 130 ms in which a surplus call would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> guard(lock);
    if (c.onlyExactly) {
        ASSERT_EQ(static_cast<int>(times.size()), c.fires);
    }
    if (!times.empty()) {
        EXPECT_GE(times[0] - set, c.interval - 2000);
    }
    if (times.size() > 1) {
        // For NextIntervalFromResult this asks for at least 150000 - 2000 = 148000 us between the
        // calls, which the original interval of 20000 could not give.
        EXPECT_GE(times[1] - times[0], c.firstGap - 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Results, Timer,
    ::testing::Values(TimerCase{"PeriodicOnZero", 20000, {0}, 5, 20000, false},
                      TimerCase{"OneShotOnMinusOne", 20000, {-1}, 1, 0, true},
                      TimerCase{"NextIntervalFromResult", 20000, {150000, -1}, 2, 150000, true},
                      TimerCase{"ZeroIntervalNeverFires", 0, {0}, 0, 0, true}),
    [](const ::testing::TestParamInfo<TimerCase>& info) { return info.param.name; });

// A timer set while the poll waits out its longest wait (nothing else armed)
// wakes it: it fires after its own interval, not when that wait ends.
TEST_F(Reactor, ATimerSetDuringALongWaitWakesThePoll)
{
    ProbeOwner probe;
    std::atomic<int64_t> firedAt{0};
    probe->actions[kindTimeout] = [&](Probe&, int) -> int64_t {
        firedAt = monotonicUs();
        return -1;
    };
    for (int round = 0; round < 5; ++round) {
        // Zero means not fired yet, so it has to be cleared before the timer is set. Clearing it
        // afterwards could wipe out the time stored by a quick callback.
        firedAt = 0;
        // Right after the last one fired and was destroyed, the poll waits
        // 2 s for nothing.
        int64_t set = monotonicUs();
        ASSERT_LT(probe->SetTimer(20000), 0);
        ASSERT_TRUE(eventually([&] { return firedAt != 0; }));
        // The bound of one second lies between the 20 ms interval and the 2 s wait: a loaded
        // machine has plenty of room, while a timer that had to sit out the wait would usually
        // miss it.
        EXPECT_LT(firedAt - set, 1000000) << "round " << round;
    }
}

// Timers of several handlers due together, each callback waiting until all
// of them have started: one long callback must not keep the others, found
// due by the same poll, from running on other pool threads.
TEST_F(Reactor, ALongTimerCallbackDoesNotHoldUpTimersDueWithIt)
{
    const int count = 4;
    std::atomic<int> started{0};
    std::atomic<int> sawAll{0};
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<ProbeOwner>> probes;
    for (int i = 0; i < count; ++i) {
        probes.emplace_back(new ProbeOwner);
        (*probes.back())->actions[kindTimeout] = [&](Probe&, int) -> int64_t {
            ++started;
            // Returns true only if all four callbacks are in progress together. If the pool ran
            // them one after another, the first would use up its whole limit with started still at
            // 1 and sawAll would stay below 4.
            if (eventually([&] { return started == count; }, 60000)) {
                ++sawAll;
            }
            ++finished;
            return -1;
        };
    }
    for (auto& probe : probes) {
        ASSERT_LT((*probe)->SetTimer(20000), 0);
    }
    // Twice the limit used inside the callbacks, so that callbacks which give up waiting can still
    // finish before the test does, and the failure shows in sawAll.
    ASSERT_TRUE(eventually([&] { return finished == count; }, 120000));
    EXPECT_EQ(sawAll, count);
}

// Sockets with time-outs of their own, some kept busy: each times out one
// interval after its last callback, none early, none forgotten.
TEST_F(Reactor, EverySocketTimesOutByItsOwnInactivity)
{
    const int count = 24;
    std::vector<std::unique_ptr<CSockDgram>> socks;
    std::vector<CSockAddrStorage> addrs(count);
    std::vector<std::unique_ptr<ProbeOwner>> probes;
    std::vector<int64_t> intervals;
    // Atomics can be neither copied nor moved, so a growing vector could not hold them directly.
    // The extra allocation also keeps their addresses fixed for the pointers captured by the
    // actions.
    std::vector<std::unique_ptr<std::atomic<int64_t>>> lastInput;
    std::vector<std::unique_ptr<std::atomic<int64_t>>> timedOut;
    std::atomic<bool> early{false};
    std::mutex noteLock;
    std::string notes;
    for (int i = 0; i < count; ++i) {
        socks.emplace_back(new CSockDgram);
        NetTest::openLoopbackDgram(*socks.back(), addrs[static_cast<size_t>(i)]);
        probes.emplace_back(new ProbeOwner);
        // Falls from 40000 + 7000 * 24 = 208000 us for socket 0 to 47000 for socket 23. Sockets
        // registered later are thus due earlier, so serving them in order of registration would be
        // noticed.
        intervals.push_back(40000 + 7000 * (count - i));
        lastInput.emplace_back(new std::atomic<int64_t>(0));
        timedOut.emplace_back(new std::atomic<int64_t>(0));
        CSockDgram* sock = socks.back().get();
        std::atomic<int64_t>* last = lastInput.back().get();
        std::atomic<int64_t>* fired = timedOut.back().get();
        int64_t interval = intervals.back();
        // Input after the time-out (a burst that reached a socket a loaded
        // machine let time out meanwhile) keeps it disarmed: one time-out each.
        (*probes.back())->actions[kindInput] = [sock, last, fired](Probe&, int) -> int64_t {
            drain(*sock);
            *last = monotonicUs();
            return *fired != 0 ? -1 : 0;
        };
        (*probes.back())->actions[kindInputTimeout] = [i, last, fired, interval, &early, &noteLock,
                                                       &notes](Probe&, int) -> int64_t {
            // Compared with the time the last input callback noted, or the time just before
            // registration. Both lie before the moment the interval starts to run, so the measured
            // gap can be longer than the real one but not shorter, and a gap that is too small is
            // a true early firing.
            int64_t now = monotonicUs();
            if (now - *last < interval - 2000) {
                early = true;
                std::lock_guard<std::mutex> guard(noteLock);
                notes += " socket " + std::to_string(i) + " after " + std::to_string(now - *last) + " us of " +
                         std::to_string(interval) + ";";
            }
            *fired = now;
            return -1;
        };
        *last = monotonicUs();
        ASSERT_EQ((*probes.back())->RegisterSock(*sock, CNetHandler::maskRead, static_cast<int>(interval)), 0);
    }
    // The even ones get traffic for a while, which keeps moving their ends.
    CSockDgram sender;
    ASSERT_EQ(sender.Open(), 0);
    for (int burst = 0; burst < 10; ++burst) {
        // Only even indices get traffic; the odd sockets time out counting from their
        // registration. A socket that has already timed out is left out of later bursts.
        for (int i = 0; i < count; i += 2) {
            if (*timedOut[static_cast<size_t>(i)] == 0) {
                sendTo(sender, addrs[static_cast<size_t>(i)], "busy");
            }
        }
        int64_t sent = monotonicUs();
        // The wait is over for a socket once it has noted input at or after sent, or once it has
        // timed out. Without the second condition a socket that went silent for good would hold up
        // the whole loop.
        ASSERT_TRUE(eventually([&] {
            for (int i = 0; i < count; i += 2) {
                if (*timedOut[static_cast<size_t>(i)] == 0 && *lastInput[static_cast<size_t>(i)] < sent) {
                    return false;
                }
            }
            return true;
        }));
    }
    // The result is kept instead of asserted at once, so that the indices of the silent sockets
    // can be gathered for the failure text first.
    bool allTimedOut = eventually([&] {
        for (const auto& fired : timedOut) {
            if (*fired == 0) {
                return false;
            }
        }
        return true;
    });
    std::string silent;
    for (int i = 0; i < count; ++i) {
        if (*timedOut[static_cast<size_t>(i)] == 0) {
            silent += " " + std::to_string(i);
        }
    }
    ASSERT_TRUE(allTimedOut) << "never timed out:" << silent;
    std::lock_guard<std::mutex> guard(noteLock);
    EXPECT_FALSE(early) << "a time-out fired more than 2 ms before its end:" << notes;
    for (int i = 0; i < count; ++i) {
        // Exactly one time-out for each socket: its action returned -1, and input arriving later
        // must not have armed it again.
        EXPECT_EQ((*probes[static_cast<size_t>(i)])->calls[kindInputTimeout], 1) << i;
        EXPECT_EQ((*probes[static_cast<size_t>(i)])->UnregisterSock(*socks[static_cast<size_t>(i)]), 0);
    }
}

TEST_F(Reactor, DestroyTimerOnlyTouchesOwnValidTimers)
{
    // Warnings and errors only: pool threads print debug lines of their own.
    PrintCapture capture(Orvik::Infra::printLevelWarn);
    ProbeOwner owner;
    ProbeOwner other;
    int timer = owner->SetTimer(30000);
    // A handler that does not own the timer must have no effect on it. The two further ticks
    // awaited below prove that it survived; they come because a probe without an action returns 0
    // and so repeats.
    other->DestroyTimer(timer);
    owner->DestroyTimer(5);
    EXPECT_TRUE(capture.contains("Invalid timer id:5"));
    ASSERT_TRUE(eventually([&] { return owner->calls[kindTimeout] >= 2; }));
    owner->DestroyTimer(timer);
    // Gives a callback that was already under way when the timer was destroyed time to be counted.
    // The next sleep of 150 ms spans five periods of 30 ms, in which the count has to stand still.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int calls = owner->calls[kindTimeout];
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(owner->calls[kindTimeout], calls);
}

TEST_F(Reactor, MessagesCarrySenderCodeAndAttachment)
{
    ProbeOwner a;
    ProbeOwner b;
    std::atomic<int> code{0};
    b->actions[kindMessage] = [&](Probe&, int msg) -> int64_t {
        code = msg;
        return 0;
    };
    // The arguments are destination, code and attachment; the receiver also learns the sender's
    // id. NotifyTarget further down takes just the code and attachment, and the destination comes
    // from SetNotifyTarget.
    a->Notify(b->GetID(), 7, 42);
    // The call is counted before the action runs: wait for the action itself.
    ASSERT_TRUE(eventually([&] { return code == 7; }));
    EXPECT_EQ(b->calls[kindMessage], 1);
    EXPECT_EQ(b->lastSender, a->GetID());
    EXPECT_EQ(b->lastAttach, 42);

    a->SetNotifyTarget(b->GetID());
    a->NotifyTarget(8, 1);
    ASSERT_TRUE(eventually([&] { return code == 8; }));
    EXPECT_EQ(b->calls[kindMessage], 2);

    // Unknown destinations are dropped without harm.
    a->Notify(-1, 1, 1);
    // Follows the message to the unknown id as a marker: its arrival as the third message shows
    // that the sender still works and that the dropped one did not end up at b.
    a->Notify(b->GetID(), 9, 0);
    ASSERT_TRUE(eventually([&] { return b->calls[kindMessage] == 3; }));
}

TEST_F(Reactor, ManyMessagesFromManyThreadsAllArrive)
{
    ProbeOwner dest;
    ProbeOwner source;
    std::atomic<long> sum{0};
    dest->actions[kindMessage] = [&](Probe& p, int) -> int64_t {
        sum += p.lastAttach;
        return 0;
    };
    const int threads = 8;
    const int each = 2000;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&] {
            for (int i = 1; i <= each; ++i) {
                source->Notify(dest->GetID(), 1, i);
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    // 8 threads send 2000 messages each through the same source handler, so exactly 16000
    // callbacks are due. Callbacks may overlap, but the counter is atomic and loses none; a lost
    // message keeps it below the total until the wait fails.
    ASSERT_TRUE(eventually([&] { return dest->calls[kindMessage] == threads * each; })) << dest->calls[kindMessage];
    (void)sum;
}

// A message that arrives while another is being handled goes to another
// pool thread at once.
TEST_F(Reactor, MessagesDoNotWaitForEachOther)
{
    ProbeOwner dest;
    ProbeOwner source;
    std::atomic<bool> secondSeen{false};
    dest->actions[kindMessage] = [&](Probe&, int msg) -> int64_t {
        if (msg == 1) {
            // The first message stays in its callback until the second has been seen. Were
            // messages handled one by one, it would hold on for up to 10000, while the test thread
            // gives up after 5000, so the test fails instead of passing late.
            eventually([&] { return secondSeen.load(); }, 10000);
        } else {
            secondSeen = true;
        }
        return 0;
    };
    source->Notify(dest->GetID(), 1, 0);
    // Makes sure the first callback is in progress before the second message is sent; otherwise
    // the two might be handled without overlapping.
    ASSERT_TRUE(eventually([&] { return dest->running == 1; }));
    source->Notify(dest->GetID(), 2, 0);
    ASSERT_TRUE(eventually([&] { return secondSeen.load(); }, 5000));
    EXPECT_EQ(dest->mostAtOnce, 2);
}

TEST_F(Reactor, FileThreadMessagesWaitForTheFileThreads)
{
    ProbeOwner dest;
    ProbeOwner source;
    source->SetNotifyTarget(dest->GetID());
    source->NotifyTargetByFileThread(6, 3);
    // Shows that the pool leaves such a message alone. It stays queued until
    // DeliverFileThreadMessage is called, which handles it before returning, so the checks that
    // follow need no wait. The result is false once nothing is queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(dest->calls[kindMessage], 0);
    EXPECT_TRUE(CNetThread::DeliverFileThreadMessage());
    EXPECT_EQ(dest->calls[kindMessage], 1);
    EXPECT_EQ(dest->lastAttach, 3);
    EXPECT_FALSE(CNetThread::DeliverFileThreadMessage());
}

TEST_F(Reactor, ClosedHandlerRefusesRegistrationsButStillSends)
{
    CSockDgram sock;
    CSockAddrStorage addr;
    NetTest::openLoopbackDgram(sock, addr);
    ProbeOwner dest;
    Probe* closing = new Probe;
    closing->Close();
    // A second Close must change nothing; the count of handle_closed is checked to be still 1
    // after the pause below.
    closing->Close();
    EXPECT_EQ(closing->RegisterSock(sock, CNetHandler::maskRead, 0), -1);
    EXPECT_EQ(closing->SetTimer(1000), -1);
    closing->Notify(dest->GetID(), 3, 0);
    // Sent to a handler that is already closed, so it must be dropped, while the message in the
    // other direction, from the closed handler to dest, must still arrive.
    dest->Notify(closing->GetID(), 4, 0);
    ASSERT_TRUE(eventually([&] { return dest->calls[kindMessage] == 1 && closing->closed == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(closing->closed, 1);
    EXPECT_EQ(closing->calls[kindMessage], 0) << "a message after Close is never delivered";
    delete closing;
}

TEST_F(Reactor, PendingMessagesOfAClosedHandlerAreDropped)
{
    ProbeOwner source;
    Probe* dest = new Probe;
    std::atomic<bool> release{false};
    std::atomic<bool> closeReturned{false};
    dest->actions[kindMessage] = [&](Probe& p, int msg) -> int64_t {
        if (msg == 1) {
            // Closes the handler but keeps this callback going until release is set. The 50
            // messages sent meanwhile reach a handler that is closed but not yet finished, the
            // state in which a queued message could slip through.
            p.Close();
            closeReturned = true;
            eventually([&] { return release.load(); }, 10000);
        }
        return 0;
    };
    source->Notify(dest->GetID(), 1, 0);
    // Messages sent before Close returns may still be delivered.
    ASSERT_TRUE(eventually([&] { return closeReturned.load(); }));
    for (int i = 0; i < 50; ++i) {
        source->Notify(dest->GetID(), 2, 0);
    }
    release = true;
    ASSERT_TRUE(eventually([&] { return dest->closed == 1; }));
    // Only the first message was handled; the 50 sent after Close had returned were dropped.
    EXPECT_EQ(dest->calls[kindMessage], 1);
    EXPECT_FALSE(dest->closedDuringCallback);
    delete dest;
}

TEST_F(Reactor, OnlyTheOwnerUnregisters)
{
    CSockDgram sock;
    CSockAddrStorage addr;
    NetTest::openLoopbackDgram(sock, addr);
    ProbeOwner owner;
    ProbeOwner other;
    owner->actions[kindInput] = [&](Probe&, int) -> int64_t {
        drain(sock);
        return 0;
    };
    // The two calls differ on a socket that is not registered: UnregisterSock reports an error,
    // RemoveSockEvent accepts that there is nothing to remove and returns 0.
    EXPECT_EQ(owner->UnregisterSock(sock), -1) << "not registered";
    EXPECT_EQ(owner->RemoveSockEvent(sock, CNetHandler::maskRead), 0) << "not registered";
    ASSERT_EQ(owner->RegisterSock(sock, CNetHandler::maskRead, 0), 0);
    // A second registration keeps the first owner.
    ASSERT_EQ(other->RegisterSock(sock, CNetHandler::maskRead, 0), 0);
    EXPECT_EQ(other->UnregisterSock(sock), -1);
    CSockDgram sender;
    ASSERT_EQ(sender.Open(), 0);
    sendTo(sender, addr, "one");
    ASSERT_TRUE(eventually([&] { return owner->calls[kindInput] == 1; }));
    EXPECT_EQ(other->calls[kindInput], 0);
    // Any handler may take interest away.
    EXPECT_EQ(other->RemoveSockEvent(sock, CNetHandler::maskRead), 0);
    sendTo(sender, addr, "two");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(owner->calls[kindInput], 1);
    EXPECT_EQ(owner->UnregisterSock(sock), 0);
    EXPECT_EQ(owner->UnregisterSock(sock), -1);
}

// Two handlers registering the same new socket at once make one
// registration, owned by whichever came first.
TEST_F(Reactor, RacingRegistrationsMakeOneOwner)
{
    ProbeOwner a;
    ProbeOwner b;
    for (int round = 0; round < 200; ++round) {
        CSockDgram sock;
        ASSERT_EQ(sock.Open(), 0);
        std::atomic<bool> go{false};
        // Spins on go instead of sleeping, so that both registrations start as close together as
        // possible; 200 rounds with a new socket each give the race many chances to occur.
        std::thread other([&] {
            while (!go) {
            }
            EXPECT_EQ(b->RegisterSock(sock, CNetHandler::maskRead, 0), 0);
        });
        go = true;
        EXPECT_EQ(a->RegisterSock(sock, CNetHandler::maskRead, 0), 0);
        other.join();
        // Both registrations report success, so the owner shows itself only here: UnregisterSock
        // returns 0 for the owner and -1 for the other, and the sum has to be 1. It also leaves
        // the socket unregistered before it goes out of scope.
        int unregistered = (a->UnregisterSock(sock) == 0 ? 1 : 0) + (b->UnregisterSock(sock) == 0 ? 1 : 0);
        ASSERT_EQ(unregistered, 1) << "round " << round;
        EXPECT_EQ(a->UnregisterSock(sock), -1);
    }
}

// Close from inside each kind of callback: handle_closed follows once, after
// the callback has returned, and nothing runs after it.
class CloseInside : public Reactor, public ::testing::WithParamInterface<Kind> {};

TEST_P(CloseInside, HandleClosedOnceAfterTheCallback)
{
    Kind kind = GetParam();
    BlockedStream blocked;
    CSockDgram sock;
    CSockAddrStorage addr;
    NetTest::openLoopbackDgram(sock, addr);
    CSockDgram peer;
    CSockAddrStorage peerAddr;
    NetTest::openLoopbackDgram(peer, peerAddr);
    // A plain pointer rather than a ProbeOwner, because the callback does the closing and the test
    // checks the state afterwards before it deletes the probe.
    Probe* probe = new Probe;
    std::atomic<bool> returned{false};
    probe->actions[kind] = [&](Probe& p, int) -> int64_t {
        drain(sock);
        p.Close();
        // Leaves handle_closed 50 ms in which to run too early on another pool thread. It must
        // wait until this callback has returned, so closed is still 0 after the pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(p.closed, 0) << "handle_closed during the callback";
        returned = true;
        return 0;
    };
    // Each kind gets the setup that brings about its callback: a datagram for input, an idle
    // socket for output, which is writable at once, silence for the read and exception time-outs,
    // a full stream for the write time-out and a message from the probe to itself.
    switch (kind) {
    case kindInput:
        ASSERT_EQ(probe->RegisterSock(sock, CNetHandler::maskRead, 0), 0);
        sendTo(peer, addr, "x");
        break;
    case kindOutput:
        ASSERT_EQ(probe->RegisterSock(sock, CNetHandler::maskWrite, 0), 0);
        break;
    case kindException: {
        // A datagram to a closed port comes back as an error on the socket.
        ASSERT_EQ(peer.Close(), 0);
        ASSERT_EQ(sock.SetRemote(&peerAddr), 0);
        // Registered before the send, so that the interest is in place when the error comes back.
        // SetRemote is what allows the Send below to go without an address.
        ASSERT_EQ(probe->RegisterSock(sock, CNetHandler::maskRead | CNetHandler::maskException, 0), 0);
        ASSERT_EQ(sock.Send("x", 1), 1);
        break;
    }
    case kindInputTimeout:
        ASSERT_EQ(probe->RegisterSock(sock, CNetHandler::maskRead, 20000), 0);
        break;
    case kindOutputTimeout:
        blocked.fill();
        ASSERT_EQ(probe->RegisterSock(blocked.pair.client, CNetHandler::maskWrite, 20000), 0);
        break;
    case kindExceptionTimeout:
        ASSERT_EQ(probe->RegisterSock(sock, CNetHandler::maskException, 20000), 0);
        break;
    case kindTimeout:
        ASSERT_LT(probe->SetTimer(20000), 0);
        break;
    case kindMessage:
        probe->Notify(probe->GetID(), 1, 0);
        break;
    default:
        FAIL();
    }
    ASSERT_TRUE(eventually([&] { return probe->closed == 1; })) << kindNames[kind];
    EXPECT_TRUE(returned);
    // One call, although a writable socket or a periodic time-out would go on calling: closing
    // must have withdrawn the registration and the timer.
    EXPECT_EQ(probe->calls[kind], 1);
    EXPECT_FALSE(probe->closedDuringCallback);
    // Readiness and time-outs would go on if anything were still registered.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(probe->lateCallback);
    EXPECT_EQ(probe->closed, 1);
    delete probe;
}

INSTANTIATE_TEST_SUITE_P(Callbacks, CloseInside,
                         ::testing::Values(kindInput, kindOutput, kindException, kindInputTimeout,
                                           kindOutputTimeout, kindExceptionTimeout, kindTimeout, kindMessage),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kindNames[info.param]; });

// Handlers busy with sockets, timers and messages are closed from outside at
// random moments: each gets handle_closed once, never during a callback and
// never followed by one.
TEST_F(Reactor, CloseFromOutsideWhileBusy)
{
    const int rounds = 6;
    const int handlers = 24;
    // A fixed seed makes the closing order and the pauses the same in each run; what still varies
    // is how the threads interleave.
    std::mt19937 random(7);
    CSockDgram sender;
    ASSERT_EQ(sender.Open(), 0);
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<CSockDgram>> socks;
        std::vector<CSockAddrStorage> addrs(handlers);
        std::vector<Probe*> probes;
        for (int i = 0; i < handlers; ++i) {
            socks.emplace_back(new CSockDgram);
            NetTest::openLoopbackDgram(*socks.back(), addrs[static_cast<size_t>(i)]);
            Probe* p = new Probe;
            CSockDgram* sock = socks.back().get();
            p->actions[kindInput] = [sock](Probe& self, int) -> int64_t {
                drain(*sock);
                // Each input callback sends its handler a message, so closing can meet input,
                // time-outs, timers and queued messages of the same handler at once. The pause in
                // the message action makes it more likely that one is in progress.
                self.Notify(self.GetID(), 1, 0);
                return 0;
            };
            p->actions[kindTimeout] = [](Probe&, int) -> int64_t { return 0; };
            p->actions[kindMessage] = [](Probe&, int) -> int64_t {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                return 0;
            };
            ASSERT_EQ(p->RegisterSock(*sock, CNetHandler::maskRead, 5000), 0);
            ASSERT_LT(p->SetTimer(1000), 0);
            probes.push_back(p);
        }
        std::atomic<bool> stop{false};
        std::thread traffic([&] {
            while (!stop) {
                for (int i = 0; i < handlers; ++i) {
                    sender.Send("t", 1, &addrs[static_cast<size_t>(i)]);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::vector<int> order(handlers);
        for (int i = 0; i < handlers; ++i) {
            order[static_cast<size_t>(i)] = i;
        }
        std::shuffle(order.begin(), order.end(), random);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i : order) {
            probes[static_cast<size_t>(i)]->Close();
            // Pauses of 0 to 1999 us spread the closings, so that they hit the handlers at
            // different points of their 1 ms timers and 5 ms time-outs.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
        for (Probe* p : probes) {
            ASSERT_TRUE(eventually([p] { return p->closed > 0; }));
        }
        // Traffic goes on for 30 ms after the last handler has closed. A registration left behind
        // would show up as a late callback in that time, which is why the thread is stopped only
        // afterwards.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop = true;
        traffic.join();
        for (Probe* p : probes) {
            EXPECT_EQ(p->closed, 1);
            EXPECT_FALSE(p->closedDuringCallback);
            EXPECT_FALSE(p->lateCallback);
            delete p;
        }
    }
}

namespace {

// Answers every byte it reads on its stream; closes when the peer goes.
class EchoHandler : public CNetHandler {
public:
    // Takes over the stream and must be created with new, because handle_closed deletes the
    // object.
    explicit EchoHandler(std::unique_ptr<CSockStream> stream) : m_stream(std::move(stream)) {}

    int start() { return RegisterSock(*m_stream, maskRead, 0); }

    // Reads until nothing is left: 0 from Recv is taken as no data for now and keeps the handler
    // waiting, a negative result as the end of the connection. That, or an echo that could not be
    // sent in full, unregisters and closes. The object is still valid for the return, since
    // handle_closed runs only after the callback has ended.
    int handle_input(int) override
    {
        char buf[4096];
        for (;;) {
            int n = m_stream->Recv(buf, sizeof(buf));
            if (n == 0) {
                return 0;
            }
            if (n < 0 || m_stream->Send_n(buf, n, 5000000) != n) {
                UnregisterSock(*m_stream);
                Close();
                return -1;
            }
        }
    }
    int handle_closed(CNetHandler*) override
    {
        // Counted before the object goes away. The counter is static because it must outlive the
        // handlers, and it adds up over tests, so each test subtracts the value it read at its
        // start.
        ++s_closed;
        delete this;
        return 0;
    }

    static std::atomic<int> s_closed;

private:
    std::unique_ptr<CSockStream> m_stream;
};

std::atomic<int> EchoHandler::s_closed{0};

// Accepts connections and gives each one an echo handler.
class EchoServer : public CNetHandler {
public:
    int open()
    {
        // Port 0 lets the system pick a free one; GetLocalAddr then fetches the real address into
        // m_addr, where the clients find it.
        CSockAddrIPv4 local("127.0.0.1", 0);
        if (m_acceptor.Open(&local) != 0 || m_acceptor.GetLocalAddr(&m_addr) != 0) {
            return -1;
        }
        return RegisterSock(m_acceptor, maskRead, 0);
    }
    int handle_input(int) override
    {
        // Several connections may be waiting behind one callback, so it accepts until there are no
        // more.
        while (std::unique_ptr<CSockStream> stream = m_acceptor.Accept()) {
            EchoHandler* echo = new EchoHandler(std::move(stream));
            // After a successful start the handler belongs to the reactor: its peer may already
            // have gone and another thread may have deleted it, so it must not be touched here
            // again. If the start fails, Close leads to handle_closed, which frees it.
            if (echo->start() != 0) {
                echo->Close();
            }
        }
        return 0;
    }
    int handle_closed(CNetHandler*) override
    {
        closed = true;
        return 0;
    }

    CSockAcceptor m_acceptor;
    CSockAddrStorage m_addr;
    std::atomic<bool> closed{false};
};

} // namespace

TEST_F(Reactor, EchoHandlerAnswersClients)
{
    EchoServer* server = new EchoServer;
    ASSERT_EQ(server->open(), 0);
    const int clients = 8;
    int closedBefore = EchoHandler::s_closed;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            CSockStream client;
            // The connect may still be in progress when it returns 0, so the thread waits until
            // the socket is writable and then asks for the outcome.
            if (client.Connect(&server->m_addr) != 0 ||
                (NetTest::waitFor(client.GetHandle(), POLLOUT) & POLLOUT) == 0 || client.GetConnectStatus() != 0) {
                return;
            }
            bool ok = true;
            for (int i = 0; i < 20 && ok; ++i) {
                // The padding grows by 500 bytes a line up to 19 * 500 = 9500. Later lines are
                // thus larger than the echo handler's buffer of 4096 and come back from several
                // reads, yet still fit into the client's 16384.
                std::string text = "client " + std::to_string(c) + " line " + std::to_string(i) +
                                   std::string(static_cast<size_t>(i) * 500, '.');
                char buf[16384];
                ok = client.Send_n(text.data(), static_cast<int>(text.size()), 5000000) ==
                         static_cast<int>(text.size()) &&
                     client.Recv_n(buf, static_cast<int>(text.size()), 5000000) == static_cast<int>(text.size()) &&
                     std::string(buf, text.size()) == text;
            }
            if (ok) {
                ++good;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(good, clients);
    // The client sockets are destroyed when their threads end, which the echo handlers see as the
    // end of the connection; one handle_closed per client shows that none was left over.
    ASSERT_TRUE(eventually([&] { return EchoHandler::s_closed - closedBefore == clients; }));
    // The acceptor is a member of the server, so its registration is withdrawn before the server
    // is closed and deleted.
    EXPECT_EQ(server->UnregisterSock(server->m_acceptor), 0);
    server->Close();
    ASSERT_TRUE(eventually([&] { return server->closed.load(); }));
    delete server;
}

// Three hundred connections open at once, each echoed over several rounds.
TEST_F(Reactor, EchoHandlerAnswersThreeHundredClients)
{
    EchoServer* server = new EchoServer;
    ASSERT_EQ(server->open(), 0);
    const int drivers = 6;
    const int perDriver = 50;
    const int rounds = 5;
    int closedBefore = EchoHandler::s_closed;
    std::atomic<int> connected{0};
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int d = 0; d < drivers; ++d) {
        threads.emplace_back([&, d] {
            std::vector<std::unique_ptr<CSockStream>> clients;
            for (int c = 0; c < perDriver; ++c) {
                std::unique_ptr<CSockStream> client(new CSockStream);
                if (client->Connect(&server->m_addr) != 0 ||
                    (NetTest::waitFor(client->GetHandle(), POLLOUT) & POLLOUT) == 0 ||
                    client->GetConnectStatus() != 0) {
                    return;
                }
                clients.push_back(std::move(client));
            }
            // Reached only after all 50 connections of this driver stand. A driver that failed to
            // connect does not get here, and the others then give up at their limit instead of
            // waiting for ever.
            ++connected;
            // Every connection of every driver is open before the first line.
            if (!eventually([&] { return connected == drivers; }, 60000)) {
                return;
            }
            std::vector<bool> ok(clients.size(), true);
            for (int i = 0; i < rounds; ++i) {
                for (size_t c = 0; c < clients.size(); ++c) {
                    std::string text = "driver " + std::to_string(d) + " client " + std::to_string(c) + " round " +
                                       std::to_string(i) + std::string(static_cast<size_t>(i) * 700, '.');
                    // The && skips a client that has already failed, so one broken connection
                    // costs one wait and not one per round.
                    ok[c] = ok[c] && clients[c]->Send_n(text.data(), static_cast<int>(text.size()), 5000000) ==
                                         static_cast<int>(text.size());
                }
                // Starts after all 50 lines of the round have been sent, so many echoes are under
                // way together. The same text is built again for the comparison; at most 4 * 700 =
                // 2800 bytes of padding and a short label fit into the buffer of 8192.
                for (size_t c = 0; c < clients.size(); ++c) {
                    std::string text = "driver " + std::to_string(d) + " client " + std::to_string(c) + " round " +
                                       std::to_string(i) + std::string(static_cast<size_t>(i) * 700, '.');
                    char buf[8192];
                    ok[c] = ok[c] &&
                            clients[c]->Recv_n(buf, static_cast<int>(text.size()), 30000000) ==
                                static_cast<int>(text.size()) &&
                            std::string(buf, text.size()) == text;
                }
            }
            good += static_cast<int>(std::count(ok.begin(), ok.end(), true));
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(good, drivers * perDriver);
    ASSERT_TRUE(eventually([&] { return EchoHandler::s_closed - closedBefore == drivers * perDriver; }, 60000));
    EXPECT_EQ(server->UnregisterSock(server->m_acceptor), 0);
    server->Close();
    ASSERT_TRUE(eventually([&] { return server->closed.load(); }));
    delete server;
}

// Interest added inside a callback waits for its end: the socket is writable
// at once, yet handle_output starts only after handle_input has returned.
TEST_F(Reactor, InterestAddedInsideACallbackTakesEffectAfterIt)
{
    CSockDgram sock;
    CSockAddrStorage addr;
    NetTest::openLoopbackDgram(sock, addr);
    ProbeOwner probe;
    std::atomic<bool> inputDone{false};
    std::atomic<bool> outputBeforeInputEnded{false};
    probe->actions[kindInput] = [&](Probe& p, int) -> int64_t {
        drain(sock);
        EXPECT_EQ(p.RegisterSock(sock, CNetHandler::maskWrite, 0), 0);
        // Long enough for any thread to find the socket writable meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        inputDone = true;
        return 0;
    };
    probe->actions[kindOutput] = [&](Probe& p, int) -> int64_t {
        if (!inputDone) {
            outputBeforeInputEnded = true;
        }
        // The socket stays writable, so without this handle_output would be called again and
        // again.
        p.RemoveSockEvent(sock, CNetHandler::maskWrite);
        return 0;
    };
    ASSERT_EQ(probe->RegisterSock(sock, CNetHandler::maskRead, 0), 0);
    CSockDgram sender;
    ASSERT_EQ(sender.Open(), 0);
    sendTo(sender, addr, "go");
    ASSERT_TRUE(eventually([&] { return probe->calls[kindOutput] >= 1; }));
    EXPECT_FALSE(outputBeforeInputEnded);
    EXPECT_EQ(probe->mostAtOnce, 1);
    EXPECT_EQ(probe->calls[kindInput], 1);
    probe->UnregisterSock(sock);
}

// A socket closed while registered, and a new one that gets its descriptor:
// registering the new one under the old registration watches it.
TEST_F(Reactor, ANewSocketOnTheDescriptorOfAClosedRegisteredOneIsWatched)
{
    ProbeOwner probe;
    std::atomic<int> read{0};
    std::unique_ptr<CSockDgram> current;
    std::mutex lock;
    probe->actions[kindInput] = [&](Probe&, int) -> int64_t {
        // The test thread replaces the socket under the same lock, so the callback does not read
        // from one that is being swapped or closed.
        std::lock_guard<std::mutex> guard(lock);
        if (current) {
            read += drain(*current);
        }
        return 0;
    };
    int handle = -1;
    {
        std::lock_guard<std::mutex> guard(lock);
        current.reset(new CSockDgram);
        CSockAddrStorage first;
        NetTest::openLoopbackDgram(*current, first);
        handle = current->GetHandle();
        ASSERT_EQ(probe->RegisterSock(*current, CNetHandler::maskRead, 0), 0);
        // Closed on purpose without UnregisterSock: the reactor still holds a registration for a
        // descriptor number that is now free.
        current->Close();
    }
    CSockAddrStorage addr;
    {
        std::lock_guard<std::mutex> guard(lock);
        current.reset(new CSockDgram);
        NetTest::openLoopbackDgram(*current, addr);
        // POSIX hands out the lowest free descriptor, so the number normally comes back at once.
        // If another thread took it first, the situation under test does not exist and the test is
        // skipped.
        if (current->GetHandle() != handle) {
            GTEST_SKIP() << "the descriptor went to another file meanwhile";
        }
        ASSERT_EQ(probe->RegisterSock(*current, CNetHandler::maskRead, 0), 0);
    }
    CSockDgram sender;
    ASSERT_EQ(sender.Open(), 0);
    for (int i = 0; i < 3; ++i) {
        sendTo(sender, addr, "again");
        ASSERT_TRUE(eventually([&] { return read == i + 1; })) << read;
    }
    std::lock_guard<std::mutex> guard(lock);
    probe->UnregisterSock(*current);
}

TEST_F(Reactor, SocketsBeyondCapacityAreRefusedAloud)
{
    // Warnings and errors only: pool threads print debug lines of their own.
    PrintCapture capture(Orvik::Infra::printLevelWarn);
    ProbeOwner probe;
    std::vector<std::unique_ptr<CSockDgram>> socks;
    int refusedAt = -1;
    // 4200 attempts are more than the limit of 4096, so a refusal has to come. The process must be
    // allowed to open that many descriptors, or the assertion on Open fails first.
    for (int i = 0; i < 4200 && refusedAt < 0; ++i) {
        socks.emplace_back(new CSockDgram);
        ASSERT_EQ(socks.back()->Open(), 0);
        if (probe->RegisterSock(*socks.back(), CNetHandler::maskRead, 0) != 0) {
            refusedAt = i;
        }
    }
    ASSERT_GE(refusedAt, 0) << "never refused";
    // With nothing else watched, indices 0 to 4095 fit and 4096 is refused. Sockets that are
    // already registered bring the refusal forward, hence an upper bound and not an exact number.
    EXPECT_LE(refusedAt, 4096);
    EXPECT_TRUE(capture.contains("already watches 4096 sockets"));
    // The refused socket is not registered; the others leave again.
    EXPECT_EQ(probe->UnregisterSock(*socks.back()), -1);
    // Removes the refused socket, so that the loop deals only with registered ones and can expect
    // 0 from each. The registration after it shows that the places were given back.
    socks.pop_back();
    for (auto& sock : socks) {
        EXPECT_EQ(probe->UnregisterSock(*sock), 0);
    }
    CSockDgram again;
    ASSERT_EQ(again.Open(), 0);
    EXPECT_EQ(probe->RegisterSock(again, CNetHandler::maskRead, 0), 0);
    EXPECT_EQ(probe->UnregisterSock(again), 0);
}

TEST_F(Reactor, IdsComeBackAfterManyReleases)
{
    std::set<int> seen;
    bool reused = false;
    for (int i = 0; i < 1500 && !reused; ++i) {
        Probe* p = new Probe;
        // The low byte of an id changes when the id is reused, so it is masked out to recognise
        // the same id in a later generation. Released ids are reused once more than 1024 wait, so
        // 1500 rounds are enough.
        reused = seen.count(p->GetID() & ~0xFF) != 0;
        seen.insert(p->GetID() & ~0xFF);
        EXPECT_NE(p->GetID() & 0xFF, 0xFF);
        p->Close();
        ASSERT_TRUE(eventually([p] { return p->closed > 0; }));
        delete p;
    }
    EXPECT_TRUE(reused);
}

namespace {

std::mutex s_traceLock;
std::string s_traceLines;

// Called from pool threads as they trace, so the text is gathered under a lock, and the test takes
// the same lock to read it.
void keepTrace(const char* text)
{
    std::lock_guard<std::mutex> guard(s_traceLock);
    s_traceLines += text;
}

} // namespace

TEST_F(Reactor, LoopTraceNamesTheHandler)
{
    // The output is set before tracing is switched on and removed after it is switched off, so
    // that no line of this test goes elsewhere.
    CNetThread::SetTraceOutput(CNetThread::TraceProc(&keepTrace));
    CNetThread::SetLoopTrace(1);
    ProbeOwner probe;
    probe->Notify(probe->GetID(), 12, 34);
    ASSERT_TRUE(eventually([&] { return probe->calls[kindMessage] == 1; }));
    int timer = probe->SetTimer(1000);
    ASSERT_TRUE(eventually([&] { return probe->calls[kindTimeout] >= 1; }));
    probe->DestroyTimer(timer);
    CNetThread::SetLoopTrace(0);
    CNetThread::SetTraceOutput(CNetThread::TraceProc());
    std::lock_guard<std::mutex> guard(s_traceLock);
    EXPECT_NE(s_traceLines.find("Probe handle message,msg:12,attach:34"), std::string::npos) << s_traceLines;
    EXPECT_NE(s_traceLines.find("handle any timeout,fd:" + std::to_string(timer)), std::string::npos)
        << s_traceLines;
}

TEST(ReactorPool, SizeFollowsTheProcessors)
{
    struct Case {
        int requested;
        int processors;
        int threads;
    };
    // The size does not simply grow with the processors: 4 requested give 10 threads on 3
    // processors but 8 on 4. Nor is the request an upper limit: 1 on 16 processors gives 32.
    const Case cases[] = {{4, 1, 8}, {4, 2, 8}, {4, 3, 10}, {4, 4, 8}, {4, 8, 16}, {5, 4, 12}, {1, 16, 32}};
    for (const Case& c : cases) {
        EXPECT_EQ(CNetThread::PoolThreadCount(c.requested, c.processors), c.threads)
            << c.requested << " on " << c.processors;
    }
}

namespace {

// Counts threads through the kernel's list, where each entry is a thread and its comm file holds
// the name. Linux keeps 15 characters of a name, so a longer one would not match. A thread that
// ends during the scan leaves an empty text and is not counted; -1 means that the list could not
// be opened.
int threadsNamed(const std::string& name)
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        count += text == name ? 1 : 0;
    }
    closedir(dir);
    return count;
}

} // namespace

TEST_F(Reactor, PoolThreadsAreNamedAndMadeOnce)
{
    // The expected number holds if startReactor asks for 4 threads and the pool counts no more
    // than 16 processors; a change to either has to be made here too.
    int processors = std::min(CNetThread::ProcessorCount(), 16);
    int expected = CNetThread::PoolThreadCount(4, processors);
    EXPECT_EQ(CNetThread::ThreadCount(), expected);
    // Each thread names itself when it starts.
    EXPECT_TRUE(eventually([expected] { return threadsNamed("NetFramework") == expected; }))
        << threadsNamed("NetFramework");
    // Creating the pool again succeeds without adding threads but has to be matched by a
    // DestroyThreadPool, which is why the next call belongs to this one. The thread count stays
    // the same after both.
    EXPECT_EQ(InitNetFramework(4, 0), 0);
    EXPECT_EQ(CNetThread::ThreadCount(), expected);
    EXPECT_EQ(CNetThread::DestroyThreadPool(), 0) << "only counts the second creation down";
    EXPECT_EQ(CNetThread::ThreadCount(), expected);
}

TEST(ReactorPool, SettingsAreChecked)
{
    EXPECT_EQ(CNetThread::SetThreadPriority(5, 0, 0), -1);
    EXPECT_EQ(CNetThread::SetThreadPriority(64, 2, 0), -1);
    EXPECT_EQ(CNetThread::SetThreadPriority(64, 0, 0), 0);
    const int kinds[][2] = {{0, 10000}, {1, 20000}, {2, 25000}, {3, 30000}, {40, 40000}};
    for (const auto& k : kinds) {
        // The setter returns the interval it has chosen and the getter must agree. Arguments 0 to
        // 3 pick the values listed, while 40 gives 40000.
        EXPECT_EQ(CNetThread::SetRecvInterval(k[0]), k[1]);
        EXPECT_EQ(CNetThread::GetRecvInterval(), k[1]);
    }
    // The setting is shared by the whole process, so it is not left at the 40000 of the last row
    // for the tests that follow.
    CNetThread::SetRecvInterval(1);
}

TEST(ReactorPool, NoSocketGetsDescriptorZero)
{
    Orvik::Test::runInFreshProcess([] {
        // Makes 0 the lowest free descriptor, which the next open would normally receive. Done in
        // a process of its own, because the loss of standard input would affect the other tests.
        close(0);
        ASSERT_EQ(InitNetFramework(4, 0), 0);
        CSockDgram sock;
        ASSERT_EQ(sock.Open(), 0);
        EXPECT_GT(sock.GetHandle(), 2);
    });
}

TEST(ReactorPool, TeardownEndsEveryThread)
{
    Orvik::Test::runInFreshProcess([] {
        ASSERT_EQ(InitNetFramework(2, 0), 0);
        Probe* p = new Probe;
        ASSERT_LT(p->SetTimer(1000), 0);
        ASSERT_TRUE(eventually([p] { return p->calls[kindTimeout] > 0; }));
        // The handler is closed and deleted while the pool still runs, since handle_closed needs a
        // pool thread to call it.
        p->Close();
        ASSERT_TRUE(eventually([p] { return p->closed > 0; }));
        delete p;
        EXPECT_EQ(CNetThread::DestroyThreadPool(), 0);
        EXPECT_EQ(CNetThread::ThreadCount(), 0);
        // Checked without a wait: when DestroyThreadPool returns, the threads must already be gone
        // from the kernel's list. A further call finds no pool and returns -1.
        EXPECT_EQ(threadsNamed("NetFramework"), 0);
        EXPECT_EQ(CNetThread::DestroyThreadPool(), -1);
        // A new pool serves again.
        ASSERT_EQ(InitNetFramework(2, 0), 0);
        Probe* q = new Probe;
        ASSERT_LT(q->SetTimer(1000), 0);
        EXPECT_TRUE(eventually([q] { return q->calls[kindTimeout] > 0; }));
        q->Close();
        ASSERT_TRUE(eventually([q] { return q->closed > 0; }));
        delete q;
    });
}

// A new pool starts the ids afresh and makes a new name resolver; a handler
// made before the pool keeps its id to itself.
TEST(ReactorPool, IdsStartAfreshUnlessAHandlerHoldsOne)
{
    Orvik::Test::runInFreshProcess([] {
        auto closeAndDelete = [](Probe* p) {
            p->Close();
            ASSERT_TRUE(eventually([p] { return p->closed > 0; }));
            delete p;
        };
        ASSERT_EQ(InitNetFramework(2, 0), 0);
        Probe* first = new Probe;
        // Kept because the probe is deleted before the comparison. Within one pool a released id
        // would not come straight back, so meeting the same number again shows that the ids were
        // reset.
        const int firstId = first->GetID();
        closeAndDelete(first);
        ASSERT_EQ(CNetThread::DestroyThreadPool(), 0);

        ASSERT_EQ(InitNetFramework(2, 0), 0);
        Probe* again = new Probe;
        EXPECT_EQ(again->GetID(), firstId) << "the ids start afresh";
        closeAndDelete(again);
        struct sockaddr_in address = {};
        EXPECT_TRUE(CGetHostByName::instance()->GetAddressInfo(
            "127.0.0.1", AF_INET, reinterpret_cast<struct sockaddr*>(&address), sizeof(address), 2000));
        EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        ASSERT_EQ(CNetThread::DestroyThreadPool(), 0);

        // Made while no pool exists, so it holds an id from before the new pool. If the ids simply
        // started over, one of the next probes could receive the same number and messages would
        // have two possible receivers.
        Probe* early = new Probe;
        ASSERT_EQ(InitNetFramework(2, 0), 0);
        std::vector<Probe*> later;
        for (int i = 0; i < 4; ++i) {
            later.push_back(new Probe);
            EXPECT_NE(later.back()->GetID(), early->GetID()) << i;
        }
        for (Probe* p : later) {
            closeAndDelete(p);
        }
        closeAndDelete(early);
    });
}

TEST(ReactorDeathTest, DeletingAnOpenHandlerStopsTheProcess)
{
    // The "threadsafe" style runs the test program afresh for the child. A plain fork would copy
    // just the calling thread, while locks held by other threads of the pool would stay locked in
    // the copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CNetHandler* handler = new CNetHandler;
            delete handler;
        },
        "__m_magic == 0x8012");
}

TEST(HandlerIdAllocator, FreshIdsThenTheOldestReleasedOne)
{
    CHandlerIdAllocator ids;
    // Ids go down in steps of 256: -25600, -25856, -26112. That leaves the low byte, 0 in a fresh
    // id, free to count generations.
    EXPECT_EQ(ids.Allocate(), -25600);
    EXPECT_EQ(ids.Allocate(), -25856);
    EXPECT_EQ(ids.Allocate(), -26112);
    std::vector<int> released;
    for (int i = 0; i < 1025; ++i) {
        released.push_back(ids.Allocate());
    }
    // Ids above the first fresh one are ignored.
    ids.Release(-1);
    ids.Release(-25599);
    // Releases 1024 of the 1025 ids, exactly the number that may wait without being reused. One
    // more release after the next Allocate tips the balance, and the oldest comes back as
    // released[0] + 1.
    for (size_t i = 0; i < 1024; ++i) {
        ids.Release(released[i]);
    }
    int fresh = ids.Allocate();
    EXPECT_EQ(fresh, released.back() - 256) << "1024 waiting: still fresh";
    ids.Release(released[1024]);
    EXPECT_EQ(ids.Allocate(), released[0] + 1) << "the oldest, next generation";

    // Kept cycling, an id comes back once per 1025 with its generation
    // raised, wrapping from 255 to 0.
    int tracked = released[1];
    int seenTracked = 0;
    // At the start 1024 ids wait, so the first pass takes a fresh one and adds it to the circle,
    // which then has 1025. The tracked id turns up in the second pass and every 1025 passes after
    // that, so its 257th return lies within the limit.
    for (int i = 0; i < 1025 * 257 && seenTracked < 257; ++i) {
        int id = ids.Allocate();
        if ((id & ~0xFF) == (tracked & ~0xFF)) {
            ++seenTracked;
            // The 255th return carries generation 255, the 256th carries 0 and the 257th carries
            // 1. The upper bits stay the same across the wrap, so an id does not run into its
            // neighbour 256 away.
            EXPECT_EQ(id & 0xFF, seenTracked % 256);
        }
        ids.Release(id);
    }
    EXPECT_EQ(seenTracked, 257);
}
