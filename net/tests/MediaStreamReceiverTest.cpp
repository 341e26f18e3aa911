// Receivers polled by the pinned receive handlers: spreading over the sets,
// pinning, failing reads, stop and resume, close, paced reads, the second set
// that only file threads serve, and teardown with the pool; receivers read on
// their socket's readiness, and those the tick serves instead.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/TestSupport.h"
#include "net/NetFramework/MediaStreamReceiver.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockDgram.h"
#include "net/NetFramework/SockStream.h"
#include "net/tests/NetNamespace.h"
#include "net/tests/ReactorSupport.h"

using namespace Orvik::NetFramework;
using NetTest::eventually;
using NetTest::monotonicUs;

namespace {

// The processors this program is held to, so that the sets have four
// handlers, and those it could have been given.
std::vector<int>& heldProcessors()
{
    // Function-local statics are built on first use, so the environment's SetUp and the tests
    // share one list whatever order the globals are built in. It stays empty until the narrowing
    // has succeeded.
    static std::vector<int> cpus;
    return cpus;
}

// Taken before the mask is narrowed, so it can name processors that the program's ordinary threads
// no longer run on. The pinning test needs it to tell whether a handler's own processor can be had
// at all.
std::vector<int>& usableProcessors()
{
    static std::vector<int> cpus;
    return cpus;
}

// Asks for the calling thread's own mask, so a probe that calls this from its read learns where
// its handler is pinned. The numbers come in ascending order, and the list is empty if the mask
// cannot be read.
std::vector<int> threadProcessors()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// Narrows the whole program to at most the two lowest processors it may use. Allowed 0 to 3, it
// keeps 0 and 1; allowed only 5, it keeps 5, and the test that needs two processors then stops at
// its first assertion.
class TwoProcessors : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::vector<int> cpus = threadProcessors();
        usableProcessors() = cpus;
        if (cpus.size() > 2) {
            cpus.resize(2);
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) {
            CPU_SET(cpu, &set);
        }
        // Before any thread starts: every later thread inherits it.
        if (sched_setaffinity(0, sizeof(set), &set) == 0) {
            heldProcessors() = cpus;
        }
    }
};

::testing::Environment* const twoProcessors = ::testing::AddGlobalTestEnvironment(new TwoProcessors);

// What a probe saw; outlives the probe, which deletes itself once closed.
struct Record {
    // Atomic because tests poll it without the lock while a handler thread counts. The containers
    // below are read and written under the lock.
    std::atomic<int> reads{0};
    std::atomic<bool> closed{false};
    std::mutex lock;
    std::set<long> threads;
    // Replaced at each read, so it holds the mask seen by the latest one, while threads and
    // readTimes gather over the probe's whole life.
    std::vector<int> processors;
    std::vector<int64_t> readTimes;
};

typedef std::shared_ptr<Record> RecordPtr;

// Does no input of its own: each kind of read is noted in the shared record and gives a fixed
// answer, so a test can tell how often, when and on which thread the handlers called it.
class Probe : public CMediaStreamReceiver {
public:
    // With selfDeleting false the probe survives its close and the caller must delete it, which
    // the pool teardown test needs in order to ask for its state afterwards.
    Probe(const RecordPtr& record, int32_t result, bool selfDeleting = true)
        : m_record(record), m_result(result), m_self_deleting(selfDeleting)
    {
    }

    // Paced mode: media times of 40 ms frames, from 1 s on.
    int64_t m_next_media = 1000000;

    int handle_closed(CNetHandler*) override
    {
        // The local copy keeps the record alive past the delete, which destroys m_record. Setting
        // closed comes last, so whoever sees it true knows that the probe is already gone.
        RecordPtr record = m_record;
        if (m_self_deleting) {
            delete this;
        }
        record->closed = true;
        return 0;
    }

protected:
    int32_t handle_receive() override
    {
        note();
        return m_result;
    }
    int32_t handle_second_receive() override
    {
        note();
        return m_result;
    }
    int64_t handle_paced_receive() override
    {
        note();
        // Returns the current frame's time and moves on by one frame: the reads give 1000000,
        // 1040000, 1080000 and so on, in microseconds.
        int64_t media = m_next_media;
        m_next_media += 40000;
        return media;
    }

private:
    void note()
    {
        std::lock_guard<std::mutex> guard(m_record->lock);
        m_record->threads.insert(syscall(SYS_gettid));
        m_record->processors = threadProcessors();
        m_record->readTimes.push_back(monotonicUs());
        // Counted last, after the entries are in place: a test that has seen reads reach 5 finds
        // at least five read times once it takes the lock.
        ++m_record->reads;
    }

    RecordPtr m_record;
    int32_t m_result;
    bool m_self_deleting;
};

// Lets TearDown wait until the owners have really been destroyed, since an owner deletes itself at
// some point after Close returns.
std::atomic<int> s_liveOwners{0};

// Counts the messages it is sent, by code.
class Owner : public CNetHandler {
public:
    Owner() { ++s_liveOwners; }
    std::atomic<int> counts[16] = {};
    int handle_closed(CNetHandler*) override
    {
        delete this;
        // Follows the delete, so zero means destroyed and not merely closing. It is a global, so
        // touching it after the delete is allowed.
        --s_liveOwners;
        return 0;
    }
    int handle_message(int, int msg, int) override
    {
        // Codes outside 0 to 15 have no slot and are passed over without a count.
        if (msg >= 0 && msg < 16) {
            ++counts[msg];
        }
        return 0;
    }
};

class ReceiverTest : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        NetTest::startReactor();
        m_owner = new Owner;
    }
    // The order matters: all probes are told to close before the first is waited for, and the
    // owner goes last because closing receivers still send it messages.
    void TearDown() override
    {
        for (auto& probe : m_probes) {
            probe.first->Close();
        }
        for (auto& probe : m_probes) {
            EXPECT_TRUE(eventually([&] { return probe.second->closed.load(); }));
        }
        // A receiver's place in its set is awaited separately from its close. Tests that compare
        // exact loads count on both sets being empty when they begin.
        EXPECT_TRUE(eventually([] {
            for (int kind : {CMediaRecvHandler::kindFirst, CMediaRecvHandler::kindSecond}) {
                for (int n : CMediaRecvHandler::Load(kind)) {
                    if (n != 0) {
                        return false;
                    }
                }
            }
            return true;
        }));
        if (m_owner != nullptr) {
            m_owner->Close();
            EXPECT_TRUE(eventually([] { return s_liveOwners == 0; }));
        }
    }

    // Builds a probe with its owner and mode set but does not start it. Its index for probe() is
    // the order of the add calls, from 0.
    RecordPtr add(int32_t result, int mode = CMediaStreamReceiver::modePlain)
    {
        RecordPtr record = std::make_shared<Record>();
        Probe* probe = new Probe(record, result);
        probe->SetOwner(m_owner->GetID());
        probe->SetMode(mode);
        m_probes.emplace_back(probe, record);
        return record;
    }
    Probe* probe(size_t i) { return m_probes[i].first; }

    Owner* m_owner = nullptr;
    // The probes delete themselves, so a pointer here is good only until its close. A test that
    // closes its probes must clear the list, or TearDown would call Close on deleted objects.
    std::vector<std::pair<Probe*, RecordPtr>> m_probes;
};

TEST_F(ReceiverTest, SpreadsOverLeastLoadedHandlersEachPinnedToItsProcessor)
{
    ASSERT_EQ(heldProcessors().size(), 2u) << "needs two processors";
    ASSERT_EQ(CMediaRecvHandler::Load(CMediaRecvHandler::kindFirst).size(), 4u);
    for (int i = 0; i < 6; ++i) {
        add(0);
        ASSERT_EQ(probe(i)->StartReceive(0, 1.0f), 0);
    }
    // Each start takes the least loaded handler, the lowest one on a tie: the six go to 0, 1, 2,
    // 3, 0, 1, which leaves 2, 2, 1, 1.
    EXPECT_EQ(CMediaRecvHandler::Load(CMediaRecvHandler::kindFirst), (std::vector<int>{2, 2, 1, 1}));
    for (auto& p : m_probes) {
        EXPECT_TRUE(eventually([&] { return p.second->reads >= 3; }));
    }
    // Receiver i sits on handler i mod 4, pinned to processor i mod 4, or
    // unpinned (the pool thread's processors) where that one cannot be had.
    const std::vector<int>& usable = usableProcessors();
    for (size_t i = 0; i < 6; ++i) {
        const int wanted = static_cast<int>(i % 4);
        // Held to processors 0 and 1 but allowed 0 to 3, receiver 2 must report processor 2 alone.
        // Where only 0 and 1 were allowed to begin with, it must report both.
        const bool exists = std::find(usable.begin(), usable.end(), wanted) != usable.end();
        std::lock_guard<std::mutex> guard(m_probes[i].second->lock);
        EXPECT_EQ(m_probes[i].second->processors, exists ? std::vector<int>{wanted} : heldProcessors()) << i;
        EXPECT_EQ(m_probes[i].second->threads.size(), 1u) << i;
    }
    // Receivers 0 and 4 share handler 0, and 1 and 5 share handler 1, so each pair must have seen
    // the same single thread.
    for (size_t i : {0, 1}) {
        std::lock_guard<std::mutex> a(m_probes[i].second->lock);
        std::lock_guard<std::mutex> b(m_probes[i + 4].second->lock);
        EXPECT_EQ(m_probes[i].second->threads, m_probes[i + 4].second->threads) << "one thread per handler";
    }
}

// A read that returns -1 is reported to the owner each time and is no reason to stop: the receiver
// stays in the running state and is read again at the next tick.
TEST_F(ReceiverTest, FailingReadKeepsRunningAndTellsTheOwnerEveryTick)
{
    RecordPtr record = add(-1);
    ASSERT_EQ(probe(0)->StartReceive(0, 1.0f), 0);
    EXPECT_TRUE(eventually([&] { return m_owner->counts[CNetHandler::msgSockException] >= 5; }));
    EXPECT_EQ(probe(0)->GetState(), CMediaStreamReceiver::stateRunning);
    // Ticks keep their cadence: never faster than one read per interval,
    // once a late tick has caught up.
    std::lock_guard<std::mutex> guard(record->lock);
    ASSERT_GE(record->readTimes.size(), 5u);
    int64_t span = record->readTimes.back() - record->readTimes.front();
    // The reads have one gap fewer than their number, and 21 of those gaps are forgiven for late
    // ticks that catch up. Thirty reads must span at least 8 intervals; the bound starts to bind
    // at 23. The cast keeps the subtraction signed, since with fewer than 22 reads an unsigned
    // result would wrap to a huge number.
    EXPECT_GE(span, (static_cast<int64_t>(record->readTimes.size()) - 22) * CNetThread::GetRecvInterval());
}

TEST_F(ReceiverTest, StopThenStartResumesOnTheSameHandler)
{
    RecordPtr record = add(0);
    ASSERT_EQ(probe(0)->StartReceive(0, 1.0f), 0);
    ASSERT_TRUE(eventually([&] { return record->reads >= 2; }));
    // Taken while the receiver runs, to be compared after the resume: a receiver counted twice, or
    // moved to another handler, would change it.
    std::vector<int> load = CMediaRecvHandler::Load(CMediaRecvHandler::kindFirst);
    ASSERT_EQ(probe(0)->StopReceive(), 0);
    EXPECT_EQ(probe(0)->StopReceive(), -1) << "stopping twice is refused";
    // One read may already be under way when the stop lands.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    int stopped = record->reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(record->reads, stopped);
    ASSERT_EQ(probe(0)->StartReceive(0, 1.0f), 0);
    EXPECT_TRUE(eventually([&] { return record->reads > stopped + 2; }));
    EXPECT_EQ(CMediaRecvHandler::Load(CMediaRecvHandler::kindFirst), load);
    std::lock_guard<std::mutex> guard(record->lock);
    // One thread over both runs: the resumed reads came from the handler that served it before the
    // stop.
    EXPECT_EQ(record->threads.size(), 1u);
}

TEST_F(ReceiverTest, CloseEndsTheReceiverAndTellsTheOwner)
{
    RecordPtr started = add(0);
    RecordPtr idle = add(0);
    ASSERT_EQ(probe(0)->StartReceive(0, 1.0f), 0);
    ASSERT_TRUE(eventually([&] { return started->reads >= 1; }));
    probe(1)->Close();
    EXPECT_TRUE(eventually([&] { return idle->closed.load(); })) << "a receiver never started closes at once";
    EXPECT_EQ(idle->reads, 0);
    probe(0)->Close();
    EXPECT_TRUE(eventually([&] { return started->closed.load(); }));
    // Two messages, one for each receiver: the one that never started tells its owner as well.
    EXPECT_TRUE(eventually([&] { return m_owner->counts[CNetHandler::msgReceiverClosed] == 2; }));
    // Both probes have deleted themselves by now, so TearDown must not find them.
    m_probes.clear();
}

TEST_F(ReceiverTest, PacedReadsFollowMediaTime)
{
    RecordPtr record = add(0, CMediaStreamReceiver::modePaced);
    // Taken before the start, so the measured time cannot miss any part of the first wait. The
    // twelve reads return media times from 1000000 to 1440000.
    int64_t start = monotonicUs();
    ASSERT_EQ(probe(0)->StartReceive(0, 1.0f), 0);
    ASSERT_TRUE(eventually([&] { return record->reads >= 12; }));
    // Eleven 40 ms frames after the first take that long, less what the
    // tick grid allows: the wait is counted in ticks from the read before,
    // so a tick that fired late (a loaded machine) lets the next read come
    // that much early. Unpaced, the twelve reads would take a tick or two.
    EXPECT_GE(monotonicUs() - start, 11 * 40000 - 4 * CNetThread::GetRecvInterval());
}

TEST_F(ReceiverTest, RatesThatCannotPaceAreRefused)
{
    add(0, CMediaStreamReceiver::modePaced);
    const float refused[] = {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
    // NaN needs its own case because it compares false with everything, so a check for rates of
    // zero or below would let it through.
    for (float rate : refused) {
        EXPECT_EQ(probe(0)->StartReceive(0, rate), -1) << rate;
    }
    // The same receiver starts at a usable rate, so the refusals before it left it neither running
    // nor closed.
    EXPECT_EQ(probe(0)->StartReceive(0, 2.0f), 0);
}

TEST_F(ReceiverTest, SecondSetIsServedOnlyByFileThreadDelivery)
{
    RecordPtr record = add(0, CMediaStreamReceiver::modeSecond);
    ASSERT_EQ(probe(0)->StartReceive(0, 1.0f), 0);
    // The receiver takes its place in the second set at the start, before any thread serves that
    // set.
    EXPECT_EQ(CMediaRecvHandler::Load(CMediaRecvHandler::kindSecond), (std::vector<int>{1, 0, 0, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(record->reads, 0) << "no file threads, no reads";
    // Stands in for a file thread: the loop runs on it until its last receiver closes.
    std::thread fileThread([] { CNetThread::DeliverFileThreadMessage(); });
    EXPECT_TRUE(eventually([&] { return record->reads >= 3; }));
    // The close must come before the join: the delivery loop returns only once it has no receiver
    // left, so joining first would wait forever.
    probe(0)->Close();
    fileThread.join();
    EXPECT_TRUE(eventually([&] { return record->closed.load(); }));
    m_probes.clear();
}

// A receiver as the media transports make them: reads its own UDP socket.
class DgramReceiver : public CMediaStreamReceiver {
public:
    CSockDgram m_sock;
    std::mutex m_lock;
    std::string m_received;
    std::atomic<bool> m_closed{false};

    int handle_closed(CNetHandler*) override
    {
        // From here the object belongs to the test, which waits for this flag and then deletes it.
        // Unlike a probe, it does not delete itself.
        m_closed = true;
        return 0;
    }

protected:
    int32_t handle_receive() override
    {
        char buffer[2048];
        // Empties the socket at each tick, since several datagrams can arrive between two ticks.
        // The lock is taken per datagram and not held across the receive call.
        for (;;) {
            ssize_t n = recv(m_sock.GetHandle(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) {
                // Nothing left to read ends the round with 0, and so does an empty datagram. Other
                // errors give -1, the result that counts as a failed read.
                return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? -1 : 0;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_received.append(buffer, static_cast<size_t>(n));
        }
    }
};

TEST_F(ReceiverTest, ReadsALoopbackSocketOnTheTick)
{
    DgramReceiver* receiver = new DgramReceiver;
    CSockAddrStorage bound;
    NetTest::openLoopbackDgram(receiver->m_sock, bound);
    ASSERT_EQ(receiver->StartReceive(0, 1.0f), 0);
    CSockDgram sender;
    CSockAddrStorage senderBound;
    NetTest::openLoopbackDgram(sender, senderBound);
    std::string sent;
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 100 to 299 bytes and the letter changes with each datagram, so a lost,
        // cut or reordered one shows when the 39,900 bytes are compared.
        std::string datagram(100 + i, static_cast<char>('a' + i % 26));
        ASSERT_EQ(sender.Send(datagram.data(), static_cast<int>(datagram.size()), &bound),
                  static_cast<int>(datagram.size()));
        sent += datagram;
        // UDP drops what does not fit in the receive buffer, so the sender pauses now and then to
        // let the ticks drain it.
        if (i % 20 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(receiver->m_lock);
        // At least, not exactly: surplus bytes end the wait too and then show up in the comparison
        // below.
        return receiver->m_received.size() >= sent.size();
    }));
    {
        std::lock_guard<std::mutex> guard(receiver->m_lock);
        EXPECT_EQ(receiver->m_received, sent);
    }
    receiver->Close();
    ASSERT_TRUE(eventually([&] { return receiver->m_closed.load(); }));
    delete receiver;
}

// A receiver as the TCP transport makes it: reads its connection when the
// reactor finds it readable, and gives the connection up once it ends.
class StreamReceiver : public CMediaStreamReceiver {
public:
    // Takes over the handle, which may be -1. Naming the socket as the ready socket is what lets
    // StartReceive have it watched by the reactor; without an open handle, or in paced mode, a
    // handler polls it instead.
    explicit StreamReceiver(int handle, int mode = modePlain)
    {
        m_sock.Attach(handle);
        SetMode(mode);
        SetReadySock(&m_sock);
    }

    CSockStream m_sock;
    std::mutex m_lock;
    std::string m_received;
    std::atomic<int> m_reads{0};
    std::atomic<int> m_failures{0};
    std::atomic<bool> m_closed{false};

    std::string received()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    int handle_closed(CNetHandler*) override
    {
        m_closed = true;
        return 0;
    }

protected:
    // Every mode reads the same way, so the tests differ only in who calls the read.
    int32_t handle_receive() override { return read(); }
    int64_t handle_paced_receive() override { return read(); }
    int32_t handle_second_receive() override { return read(); }

private:
    int32_t read()
    {
        ++m_reads;
        char buffer[2048];
        // Reads until nothing is left. Zero from Recv means no data for now; the peer's close
        // arrives as a negative result, unlike with the plain system call.
        for (;;) {
            int n = m_sock.Recv(buffer, sizeof(buffer));
            if (n < 0) {
                ++m_failures;
                // An ended connection stays readable, so without this the reactor would report it
                // over and over and the owner would be told of the same failure each time.
                StopWatching();
                return -1;
            }
            if (n == 0) {
                return 0;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_received.append(buffer, static_cast<size_t>(n));
        }
    }
};

// Adds up the receivers of one set over its handlers, for tests that care whether a receiver is
// polled at all and not by which handler.
int served(int kind)
{
    int total = 0;
    for (int n : CMediaRecvHandler::Load(kind)) {
        total += n;
    }
    return total;
}

TEST_F(ReceiverTest, AWatchedSocketIsReadWhenItHasDataAndNeverByAHandler)
{
    int pair[2];
    // The receiver gets the first end; the test keeps the second and plays the peer.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    StreamReceiver* receiver = new StreamReceiver(pair[0]);
    receiver->SetOwner(m_owner->GetID());
    ASSERT_EQ(receiver->StartReceive(0, 1.0f), 0);
    EXPECT_EQ(served(CMediaRecvHandler::kindFirst), 0) << "no handler polls it";
    ASSERT_EQ(write(pair[1], "OPTIONS", 7), 7);
    EXPECT_TRUE(eventually([&] { return receiver->received() == "OPTIONS"; }));
    // Bytes that come while stopped are read at the resume.
    ASSERT_EQ(receiver->StopReceive(), 0);
    ASSERT_EQ(write(pair[1], " PLAY", 5), 5);
    ASSERT_EQ(receiver->StartReceive(0, 1.0f), 0);
    EXPECT_TRUE(eventually([&] { return receiver->received() == "OPTIONS PLAY"; }));
    EXPECT_EQ(served(CMediaRecvHandler::kindFirst), 0);
    // The peer's close is one failure told to the owner; the ended
    // connection, readable for good, is not read again.
    close(pair[1]);
    EXPECT_TRUE(eventually([&] { return m_owner->counts[CNetHandler::msgSockException] >= 1; }));
    // Another round trip through the reactor: a socket still watched would
    // have been reported again meanwhile.
    Owner* second = new Owner;
    receiver->Notify(second->GetID(), CNetHandler::msgSendSpace, 0);
    EXPECT_TRUE(eventually([&] { return second->counts[CNetHandler::msgSendSpace] == 1; }));
    second->Close();
    EXPECT_EQ(receiver->m_failures, 1);
    EXPECT_EQ(m_owner->counts[CNetHandler::msgSockException], 1);
    // The failed read ended the watching, not the receiver: it still has to be closed by its user.
    EXPECT_EQ(receiver->GetState(), CMediaStreamReceiver::stateRunning);
    receiver->Close();
    EXPECT_TRUE(eventually([&] { return receiver->m_closed.load(); }));
    EXPECT_TRUE(eventually([&] { return m_owner->counts[CNetHandler::msgReceiverClosed] == 1; }));
    delete receiver;
}

// Each case has something that rules out readiness, a missing handle or reads timed by media, so
// the start must put the receiver on a handler.
TEST_F(ReceiverTest, TheTickServesWhatReadinessCannot)
{
    struct Case {
        const char* what;
        bool openSocket;
        int mode;
        int kind;
    };
    const Case cases[] = {
        {"a socket without a handle", false, CMediaStreamReceiver::modePlain, CMediaRecvHandler::kindFirst},
        {"paced reads", true, CMediaStreamReceiver::modePaced, CMediaRecvHandler::kindFirst},
    };
    for (const Case& c : cases) {
        int pair[2] = {-1, -1};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        StreamReceiver* receiver = new StreamReceiver(c.openSocket ? pair[0] : -1, c.mode);
        ASSERT_EQ(receiver->StartReceive(0, 1.0f), 0) << c.what;
        EXPECT_EQ(served(c.kind), 1) << c.what;
        receiver->Close();
        EXPECT_TRUE(eventually([&] { return receiver->m_closed.load(); })) << c.what;
        // Waited for apart from the closed flag, because the next case expects a load of exactly 1
        // and a leftover would make it 2.
        EXPECT_TRUE(eventually([&] { return served(c.kind) == 0; })) << c.what;
        delete receiver;
        // An open handle was handed to the receiver and is left to it. In the case without one the
        // test still holds both ends and closes them itself.
        if (!c.openSocket) {
            close(pair[0]);
        }
        close(pair[1]);
    }
}

TEST(ReceiverTeardown, PoolTeardownEndsTheLoopsAndANewPoolServesAgain)
{
    // A process of its own, because destroying the pool would take it away from the other tests in
    // this program.
    Orvik::Test::runInFreshProcess([] {
        // The second round shows that a pool can be set up again after a teardown and that its
        // handlers read as before.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(InitNetFramework(4, 0), 0);
            RecordPtr record = std::make_shared<Record>();
            Probe* probe = new Probe(record, 0, false);
            ASSERT_EQ(probe->StartReceive(0, 1.0f), 0);
            ASSERT_TRUE(eventually([&] { return record->reads >= 2; })) << round;
            ASSERT_EQ(CNetThread::DestroyThreadPool(), 0);
            // Taken after the teardown has returned, so even a read that was under way during it
            // is included and the count must stand still from here.
            int reads = record->reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            EXPECT_EQ(record->reads, reads) << "no loop outlives the pool";
            EXPECT_EQ(probe->GetState(), CMediaStreamReceiver::stateClosed) << "closed with the pool";
            // No pool is left to finish its close; nothing calls it any more.
            delete probe;
        }
    });
}

TEST(ReceiverTeardown, PoolTeardownClosesTheReceiversReadOnReadiness)
{
    Orvik::Test::runInFreshProcess([] {
        ASSERT_EQ(InitNetFramework(4, 0), 0);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        StreamReceiver* receiver = new StreamReceiver(pair[0]);
        ASSERT_EQ(receiver->StartReceive(0, 1.0f), 0);
        // One byte is sent and awaited first, so the socket is known to be watched when the pool
        // goes.
        ASSERT_EQ(write(pair[1], "a", 1), 1);
        ASSERT_TRUE(eventually([&] { return receiver->received() == "a"; }));
        ASSERT_EQ(CNetThread::DestroyThreadPool(), 0);
        EXPECT_EQ(receiver->GetState(), CMediaStreamReceiver::stateClosed) << "closed with the pool";
        // The owner's close after the pool's changes nothing.
        receiver->Close();
        delete receiver;
        close(pair[1]);
    });
}

} // namespace
