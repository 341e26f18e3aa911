/*
 * Checks a channel's state changes, time-outs, callbacks and records, then the threads that run
 * repeated tasks, and last two channels talking over a real network link. Time comes from one
 * shared fake clock, fakeNow, which tests move or pass on with an offset, so a 30 s limit costs no
 * waiting; a test that moves it puts it back. The first group calls channel methods directly on an
 * object without a socket. The last group needs a second network namespace, whose thread makes the
 * far sockets on request, and it has to destroy its channels through the manager that created
 * them.
 */
#include "tunnel/PTCP/PtcpChannel.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/tests/NetNamespace.h"
#include "tunnel/PTCP/PtcpChannelMng.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/UdpOn.h"

using namespace Orvik::Tou;
using Orvik::Memory::CPacket;
using Orvik::Memory::TSharedPtr;
using Orvik::NATTraver::IceConnInfo;
using Orvik::NATTraver::Socket;
using TunnelTest::CLogLines;

namespace {

typedef TSharedPtr<CPtcpChannel> ChannelPtr;

// Real time, unlike the channel clock: an upper bound that a passing test does not wait out.
const auto deadline = std::chrono::seconds(120);

// Shared by the tests in this process. It is atomic because channels may read it from other
// threads while a test changes it.
std::atomic<uint64_t> fakeNow { 1000000 };
uint64_t fakeClock() { return fakeNow.load(); }

IceConnInfo linkOf(const char* localIp, int localPort, const char* peerIp, int peerPort)
{
    // The zeroed struct leaves the fields not set here at 0; snprintf cuts a text that is too long
    // and still ends it.
    IceConnInfo info = {};
    snprintf(info.local.ip, sizeof(info.local.ip), "%s", localIp);
    info.local.port = localPort;
    snprintf(info.peer.ip, sizeof(info.peer.ip), "%s", peerIp);
    info.peer.port = peerPort;
    return info;
}

// A channel without a socket: for the state machine and the records.
struct Detached {
    explicit Detached(const IceConnInfo& info = linkOf("10.0.0.1", 1, "10.0.0.2", 2), const std::string& peer = "dev")
        : channel(
            0, 1 << 16, 1 << 16, CPtcpChannel::DataProc(&Detached::onData, this), info, TSharedPtr<Socket>(), peer, 3)
    {
        // From here the channel reads fakeNow, so the times a test passes to heartbeat are on the
        // same scale as those the channel notes itself.
        channel.setClock(fakeClock);
    }
    void onData(uint64_t now, uint32_t id)
    {
        lastNow = now;
        lastId = id;
        ++calls;
    }
    CPtcpChannel channel;
    uint64_t lastNow = 0;
    uint32_t lastId = 0;
    int calls = 0;
};

template <typename F> bool waitFor(F done)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            // One last look after the deadline, so a condition that came true during the final
            // sleep still counts.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

TEST(PtcpChannel, OpeningWithoutAUsableSocketFails)
{
    // Both ways of opening must fail alike, since each has to bind first and there is no
    // descriptor to bind.
    for (bool active : { true, false }) {
        Detached d;
        CLogLines log;
        EXPECT_FALSE(active ? d.channel.connect() : d.channel.listen());
        EXPECT_EQ(ptcpChannelConnFail, d.channel.getState());
        EXPECT_TRUE(log.contains("ptcp bind fd[-1] fail")) << log.text();
        // A failed open reaches Disconnect at the next heartbeat.
        d.channel.heartbeat(fakeNow);
        EXPECT_EQ(ptcpChannelDisconnect, d.channel.getState());
    }
}

// The events of the transport, in order, and where they leave the state.
TEST(PtcpChannel, TransportEventsMoveTheState)
{
    const struct {
        const char* what;
        int start;
        const char* events; // c: onConnect(0), f: onConnect(1), x: onException, z: onClose
        int end;
        const char* line;
    } cases[] = {
        { "success", ptcpChannelConnStart, "c", ptcpChannelConnSuccess, "ptcp connect sucess, ptcpChannel[" },
        { "fail after success", ptcpChannelConnStart, "cf", ptcpChannelConnFail, "ptcp connect fail!" },
        { "success after disconnect", ptcpChannelDisconnect, "c", ptcpChannelConnSuccess, nullptr },
        { "exception", ptcpChannelConnSuccess, "x", ptcpChannelDisconnect, "PTCP disconnect[104]!" },
        { "close changes nothing", ptcpChannelConnSuccess, "z", ptcpChannelConnSuccess, "ptcp close!" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Detached d;
        // Puts the channel straight into the start state, with no real connection. The log is
        // captured only afterwards, so it holds just what the events print.
        d.channel.setState(c.start);
        CLogLines log;
        // Plays the string one letter at a time: "cf" is onConnect(0) and then onConnect(1), so a
        // late failure must override the earlier success.
        for (const char* e = c.events; *e != '\0'; ++e) {
            switch (*e) {
            case 'c':
                d.channel.onConnect(0);
                break;
            case 'f':
                d.channel.onConnect(1);
                break;
            case 'x':
                d.channel.onException(104);
                break;
            default:
                d.channel.onClose();
            }
        }
        EXPECT_EQ(c.end, d.channel.getState());
        // A null line means the case makes no claim about the log.
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
    }
}

// The two time-outs on the injected clock: Conn Start lasts 10000 ms, Conn
// Success without data 30000 ms; the checks act only one millisecond after.
TEST(PtcpChannel, TimeOutsActOneMillisecondPastTheirLimit)
{
    // Both limits count from this moment. With t at 1000000, Conn Start still holds at 1010000 and
    // fails at 1010001.
    const uint64_t t = fakeNow;
    {
        Detached d;
        d.channel.setState(ptcpChannelConnStart);
        CLogLines log;
        d.channel.heartbeat(t + 10000);
        EXPECT_EQ(ptcpChannelConnStart, d.channel.getState());
        d.channel.heartbeat(t + 10001);
        EXPECT_EQ(ptcpChannelConnFail, d.channel.getState());
        char self[32];
        snprintf(self, sizeof(self), "%p", static_cast<void*>(&d.channel));
        EXPECT_TRUE(log.contains(std::string("state[2:ptcp channel Conn Fail] ptcpChannel[") + self + "]"))
            << log.text();
        // Leaving Conn Fail needs no further delay: the next heartbeat moves on, here 1 ms later.
        d.channel.heartbeat(t + 10002);
        EXPECT_EQ(ptcpChannelDisconnect, d.channel.getState());
    }
    {
        Detached d;
        d.channel.onConnect(0);
        CLogLines log;
        // Far beyond 30000 ms, yet nothing happens: heartbeat does not judge silence in a
        // connected channel, only longTimeTaskDeal does.
        d.channel.heartbeat(t + 999999);
        EXPECT_EQ(ptcpChannelConnSuccess, d.channel.getState());
        EXPECT_EQ("", log.text());
        d.channel.longTimeTaskDeal(t + 30000);
        EXPECT_EQ(ptcpChannelConnSuccess, d.channel.getState());
        d.channel.longTimeTaskDeal(t + 30001);
        EXPECT_EQ(ptcpChannelDisconnect, d.channel.getState());
        EXPECT_TRUE(log.contains(
            "ptcp channel heartbeat timeout![" + std::to_string(t + 30001) + "] [" + std::to_string(t) + "]"))
            << log.text();
    }
    {
        // Readable data moves the silence limit.
        CLogLines log;
        Detached d;
        d.channel.onConnect(0);
        // Data at t + 20000 restarts the 30000 ms, so the last good moment becomes t + 50000 and t
        // + 50001 disconnects.
        fakeNow = t + 20000;
        d.channel.onReadable();
        d.channel.longTimeTaskDeal(t + 50000);
        EXPECT_EQ(ptcpChannelConnSuccess, d.channel.getState());
        d.channel.longTimeTaskDeal(t + 50001);
        EXPECT_EQ(ptcpChannelDisconnect, d.channel.getState());
        // Puts the shared clock back, so that the channels made below start from t again.
        fakeNow = t;
    }
    // The long-time check looks only at connected channels; heartbeat leaves
    // Init and Disconnect alone and reports states it does not know.
    for (int state : { 0, 1, 2, 4, 7 }) {
        Detached d;
        d.channel.setState(state);
        d.channel.longTimeTaskDeal(t + 100000);
        EXPECT_EQ(state, d.channel.getState());
    }
    // Conn Start and Conn Fail are not in this list because heartbeat would move both of them on
    // at such a late time.
    for (int state : { 0, 4, 7 }) {
        Detached d;
        d.channel.setState(state);
        CLogLines log;
        d.channel.heartbeat(t + 100000);
        EXPECT_EQ(state, d.channel.getState());
        // Comparing the two truth values checks both directions: state 7 must be reported, and
        // states 0 and 4 must not be.
        EXPECT_EQ(state == 7, log.contains("error ptcp channel state[7]")) << log.text();
    }
}

TEST(PtcpChannel, ReadableDataCallsTheCallbackWithTheId)
{
    Detached d;
    d.channel.setId(77);
    d.channel.onReadable();
    EXPECT_EQ(1, d.calls);
    EXPECT_EQ(77u, d.lastId);
    EXPECT_EQ(fakeNow.load(), d.lastNow);

    Detached other;
    // The new callback replaces the old one, so d stays at one call. The id belongs to the channel
    // and is still 77 for the new receiver.
    d.channel.setCallback(CPtcpChannel::DataProc(&Detached::onData, &other));
    d.channel.onReadable();
    EXPECT_EQ(1, d.calls);
    EXPECT_EQ(1, other.calls);
    EXPECT_EQ(77u, other.lastId);
}

TEST(PtcpChannel, StatisticsOfAChannelThatReceivedNothing)
{
    Detached d;
    // Age is in whole seconds, rounded down: 5999 ms gives 5.
    fakeNow += 5999;
    PtcpChannelStatistics s;
    // Fills the record with a non-zero pattern, so a field that getStatistics left unwritten could
    // not pass as 0.
    std::memset(&s, 0x55, sizeof(s));
    d.channel.getStatistics(&s);
    fakeNow -= 5999;
    EXPECT_EQ(0u, s.recvKBytes);
    EXPECT_EQ(0u, s.sendKBytes);
    EXPECT_EQ(0.0, s.avgRecvRate);
    EXPECT_EQ(0.0, s.avgSendRate);
    EXPECT_EQ(0.0, s.reservedRatio);
    EXPECT_EQ(5u, s.age);
}

// The remote texts are cut to 63 characters and always end; the address
// record keeps the whole texts.
TEST(PtcpChannel, RemoteAndAddressRecords)
{
    const std::string longId(100, 'd');
    const std::string longIp(80, '1');
    // Lengths on both sides of the cut: 63 characters fit whole, 64 lose one, and the last pair is
    // well past the limit.
    const struct {
        std::string id;
        std::string ip;
    } cases[] = {
        { "device-1", "10.1.2.3" },
        { std::string(63, 'x'), std::string(63, '7') },
        { std::string(64, 'y'), std::string(64, '8') },
        { longId, longIp },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.size());
        Detached d(linkOf("192.168.0.9", 4321, c.ip.c_str(), 65000), c.id);
        PtcpRemoteInfo remote;
        // With no zero bytes in the record beforehand, a text left without its end would run on
        // into the Z's and fail the comparison.
        std::memset(&remote, 'Z', sizeof(remote));
        d.channel.getRemoteInfo(&remote);
        // strnlen keeps the read inside the array even if the end is missing. An id of 64 y's must
        // come back as 63.
        EXPECT_EQ(c.id.substr(0, 63), std::string(remote.peerId, strnlen(remote.peerId, sizeof(remote.peerId))));
        EXPECT_EQ(c.ip.substr(0, 63), std::string(remote.peerIp, strnlen(remote.peerIp, sizeof(remote.peerIp))));
        EXPECT_EQ(65000, remote.peerPort);

        PtcpAddrInfo addr;
        d.channel.getAddrInfo(&addr);
        EXPECT_EQ(c.id, addr.peerId);
        EXPECT_EQ(c.ip, std::string(addr.peerIp));
        EXPECT_STREQ("192.168.0.9", addr.localIp);
        EXPECT_EQ(4321, addr.localPort);
        EXPECT_EQ(65000, addr.peerPort);
        // The 3 is the last constructor argument given in Detached.
        EXPECT_EQ(3, addr.linkKind);
        EXPECT_EQ(4321, d.channel.getLocalPort());
        EXPECT_EQ(3, d.channel.getLinkKind());
    }
}

namespace {

// A task that keeps itself for keepFor passes and notes its thread.
struct Counter {
    explicit Counter(int keepFor)
        : left(keepFor)
    {
    }
    // True asks to be run again. Starting at 3, the answers are true, true, false, which makes
    // three calls; starting at 1, the first call is also the last.
    bool run()
    {
        // Noted before calls is raised, because the pool test waits for calls to leave 0 and then
        // reads thread; in the other order it could still read 0.
        thread = Orvik::Infra::CThread::getCurrentThreadID();
        ++calls;
        return --left > 0;
    }
    // Builds a new task each time. Removal works with such a copy, so tasks must compare equal by
    // object and method.
    CProxySingleThread::Task task() { return CProxySingleThread::Task(&Counter::run, this); }
    std::atomic<int> left;
    std::atomic<int> calls { 0 };
    std::atomic<int> thread { 0 };
};

} // namespace

TEST(ProxySingleThread, TasksRunUntilTheyAnswerFalse)
{
    // Declared before the thread, and so destroyed after it: the worker never holds a pointer to a
    // counter that is gone. A start of 1 << 30 means a task that does not end during the test.
    Counter once(1), thrice(3), kept(1 << 30);
    CProxySingleThread thread;
    thread.addTask(once.task());
    thread.addTask(thrice.task());
    thread.addTask(kept.task());
    // One task left means the two short ones have answered false and been dropped.
    EXPECT_TRUE(waitFor([&] { return thread.taskCount() == 1; }));
    EXPECT_EQ(1, once.calls.load());
    EXPECT_EQ(3, thrice.calls.load());
    EXPECT_GE(kept.calls.load(), 3);
    // This task has already dropped itself, so there is nothing to find and the answer is false.
    EXPECT_FALSE(thread.removeTask(once.task()));
    EXPECT_TRUE(thread.removeTask(kept.task()));
    EXPECT_EQ(0, thread.taskCount());
    EXPECT_FALSE(thread.removeTask(kept.task()));
}

// Five tasks on three threads go 0, 1, 2, 0, 1 (ties to the lower index);
// once thread 2 is empty again, the next task goes there.
TEST(ProxyThreadPool, AttachPicksTheLeastBusyThreadLowestFirst)
{
    Counter tasks[5] = { Counter(1 << 30), Counter(1 << 30), Counter(1 << 30), Counter(1 << 30), Counter(1 << 30) };
    Counter extra(1 << 30);
    CProxyThreadPool pool(3);
    for (auto& t : tasks) {
        pool.attach(t.task());
    }
    // A thread id is known only after a task's first run, so the comparisons below have to wait
    // until all five have run.
    ASSERT_TRUE(waitFor([&] {
        for (auto& t : tasks) {
            if (t.calls == 0) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_EQ(tasks[0].thread.load(), tasks[3].thread.load());
    EXPECT_EQ(tasks[1].thread.load(), tasks[4].thread.load());
    EXPECT_NE(tasks[0].thread.load(), tasks[1].thread.load());
    EXPECT_NE(tasks[0].thread.load(), tasks[2].thread.load());
    EXPECT_NE(tasks[1].thread.load(), tasks[2].thread.load());

    // The loads go from 2, 2, 1 to 2, 2, 0, which makes thread 2 the least busy. The counter keeps
    // the id it noted, so it can still be compared after the detach.
    EXPECT_TRUE(pool.detach(tasks[2].task()));
    pool.attach(extra.task());
    ASSERT_TRUE(waitFor([&] { return extra.calls > 0; }));
    EXPECT_EQ(tasks[2].thread.load(), extra.thread.load());
    // Task 2 is missing because it was detached above.
    for (int i : { 0, 1, 3, 4 }) {
        EXPECT_TRUE(pool.detach(tasks[i].task()));
    }
    EXPECT_TRUE(pool.detach(extra.task()));
    EXPECT_FALSE(pool.detach(extra.task()));

    // The shared pool takes its size from the first call: the later request for 4 threads gets the
    // same pool, still with one. The count of 1 therefore needs this to be the first use in the
    // process.
    CProxyThreadPool* shared = CProxyThreadPool::instance(1);
    EXPECT_EQ(shared, CProxyThreadPool::instance(4));
    EXPECT_EQ(1, shared->threadCount());
    // The task was only ever attached to the local pool, and the shared one knows nothing of it.
    EXPECT_FALSE(shared->detach(extra.task()));
}

namespace {

// Two network namespaces joined by a veth pair: this process's own (the
// near end, 10.78.0.1) and one made by a thread of its own (the far end,
// 10.78.0.2). Sockets made in either keep working from any thread.
class PtcpChannelPair : public NetTest::PrivateNetwork {
protected:
    // The two threads take turns: the far thread reports its id, this one makes the link and sets
    // step 1, the far thread sets its address and answers with step 2. Any failure ends the set-up
    // before a test body runs.
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (system("ip -V >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "needs iproute2";
        }
        m_far = std::thread([this] { farEnd(); });
        std::unique_lock<std::mutex> g(m_lock);
        // Woken by a real thread id or by -1, so a far thread that failed to get its namespace
        // does not leave this waiting.
        m_cv.wait(g, [this] { return m_farTid != 0; });
        ASSERT_GT(m_farTid, 0) << "no namespace for the far end";
        g.unlock();
        // The id puts pchb straight into the far thread's namespace. That thread must still be
        // alive here, and it is, waiting for step 1.
        ASSERT_EQ(0, system(("ip link add pcha type veth peer name pchb netns " + std::to_string(m_farTid)).c_str()));
        ASSERT_EQ(0, system("ip addr add 10.78.0.1/24 dev pcha && ip link set pcha up"));
        g.lock();
        // Set only once the link exists, because the far end's commands name pchb.
        m_step = 1;
        m_cv.notify_all();
        m_cv.wait(g, [this] { return m_step == 2; });
        ASSERT_EQ(0, m_farResult) << "far end address";
    }
    void TearDown() override
    {
        // False when SetUp skipped before starting the thread.
        if (m_far.joinable()) {
            {
                std::lock_guard<std::mutex> g(m_lock);
                // Changed under the lock, so the far thread cannot miss the wake-up between
                // testing its condition and going to sleep.
                m_quit = true;
                m_cv.notify_all();
            }
            // Needed before the fixture goes: destroying a std::thread that is still joinable ends
            // the process.
            m_far.join();
        }
        // Removing one end of a veth pair removes the other as well.
        if (system("ip link del pcha >/dev/null 2>&1") != 0) {
            // Not made: SetUp stopped early.
        }
    }

    // A UDP socket in the far namespace, made by its thread.
    int farSocket(int port)
    {
        std::unique_lock<std::mutex> g(m_lock);
        // The port must not be 0, which stands for no request: the far thread would sleep on and
        // this call would never return.
        m_wantPort = port;
        // Clears the answer of an earlier call, which would otherwise be returned at once. The
        // value is -2 so that a failure reported as -1 still ends the wait.
        m_madeFd = -2;
        m_cv.notify_all();
        m_cv.wait(g, [this] { return m_madeFd != -2; });
        return m_madeFd;
    }

    static int udpOn(const char* ip, int port) { return TunnelTest::udpOn(ip, port); }

    static ChannelPtr channelOn(int fd, const IceConnInfo& info, const std::string& peer)
    {
        ChannelPtr channel;
        // The manager registers the channel under an id, and the tests give that id back to
        // destroy when they are done.
        CPtcpChannelMng::create(channel, 0, 1 << 20, 1 << 20, CPtcpChannel::DataProc(&PtcpChannelPair::noData), &info,
            TSharedPtr<Socket>(new Socket(fd, true)), peer, 0);
        // Set before connect or listen, so the time-outs follow fakeNow from the start.
        channel->setClock(fakeClock);
        return channel;
    }
    static void noData(uint64_t, uint32_t) { }

private:
    // Holds m_lock except while waiting, so the other thread sees each answer only when it is
    // complete. unshare moves just the calling thread, which leaves the rest of the process in the
    // near namespace.
    void farEnd()
    {
        std::unique_lock<std::mutex> g(m_lock);
        if (unshare(CLONE_NEWNET) != 0) {
            m_farTid = -1;
            m_cv.notify_all();
            return;
        }
        // The thread's own id, not the process id, which would name the near namespace.
        m_farTid = static_cast<int>(syscall(SYS_gettid));
        m_cv.notify_all();
        // m_quit is tested too, so TearDown can end this thread when SetUp gave up before step 1.
        m_cv.wait(g, [this] { return m_step >= 1 || m_quit; });
        if (m_quit) {
            return;
        }
        // Commands forked from this thread run in its namespace.
        m_farResult = system("ip addr add 10.78.0.2/24 dev pchb && ip link set pchb up && ip link set lo up");
        // Set after a failed command as well; SetUp then reads m_farResult to tell the difference.
        m_step = 2;
        m_cv.notify_all();
        for (;;) {
            m_cv.wait(g, [this] { return m_quit || m_wantPort != 0; });
            if (m_quit) {
                return;
            }
            m_madeFd = udpOn("10.78.0.2", m_wantPort);
            // Marks the request as served; otherwise the loop would go round and try to bind the
            // same port again.
            m_wantPort = 0;
            m_cv.notify_all();
        }
    }

    std::thread m_far;
    std::mutex m_lock;
    std::condition_variable m_cv;
    // 0 until the thread has reported, -1 when it got no namespace, otherwise its thread id.
    int m_farTid = 0;
    // 1 once the link exists, 2 once the far end has tried to set its address.
    int m_step = 0;
    bool m_quit = false;
    int m_farResult = -1;
    int m_wantPort = 0;
    int m_madeFd = -2;
};

CPacket bytesPacket(size_t size, uint8_t seed)
{
    CPacket p(size);
    for (size_t i = 0; i < size; ++i) {
        // Neighbouring bytes differ, so a shifted or cut packet shows up. With seed 3 the bytes
        // run 3, 10, 17, and byte 37 wraps from 262 to 6.
        p.getBuffer()[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return p;
}

} // namespace

// A client channel connects to a device channel across the veth: Conn Start
// until the device listens, then Success at both ends; a packet crosses
// whole; the statistics have no averages while the age is 0; 30 s of
// silence on the injected clock end the connection.
TEST_F(PtcpChannelPair, ConnectCarryAndTimeOut)
{
    CLogLines log(Orvik::Infra::printLevelError, 0);
    // Outlives the channels: the reactor thread may call it until they go.
    std::atomic<int> readable { 0 };
    struct Reader {
        std::atomic<int>* count;
        void onData(uint64_t, uint32_t) { ++*count; }
    } reader { &readable };
    const uint64_t t = fakeNow;
    int nearFd = udpOn("10.78.0.1", 40001);
    int farFd = farSocket(40000);
    ASSERT_GE(nearFd, 0);
    ASSERT_GE(farFd, 0);
    // Each end describes the link from its own side, so local and peer are swapped between the two
    // calls.
    ChannelPtr client = channelOn(nearFd, linkOf("10.78.0.1", 40001, "10.78.0.2", 40000), "device-7");
    ChannelPtr device = channelOn(farFd, linkOf("10.78.0.2", 40000, "10.78.0.1", 40001), "client");
    EXPECT_NE(client->getId(), device->getId());

    // The client goes first on purpose: with nobody listening yet, it has to be seen in Conn
    // Start.
    ASSERT_TRUE(client->connect());
    EXPECT_EQ(ptcpChannelConnStart, client->getState());
    ASSERT_TRUE(device->listen());
    ASSERT_TRUE(waitFor(
        [&] { return client->getState() == ptcpChannelConnSuccess && device->getState() == ptcpChannelConnSuccess; }));

    // Until now the device reported to noData, so the counter starts with what comes after the
    // connection was made.
    device->setCallback(CPtcpChannel::DataProc(&Reader::onData, &reader));
    CPacket sent = bytesPacket(2000, 3);
    ASSERT_EQ(2000, client->send(sent));
    CPacket got;
    ASSERT_TRUE(waitFor([&] { return device->recv(got) > 0; }));
    // The data is there to read before the reactor thread has told of it.
    EXPECT_TRUE(waitFor([&] { return readable.load() > 0; }));
    ASSERT_EQ(2000u, got.size());
    EXPECT_EQ(0, std::memcmp(sent.getBuffer(), got.getBuffer(), 2000));
    device->pop();

    PtcpChannelStatistics s;
    device->getStatistics(&s);
    // Whole KBytes, rounded down: 2000 / 1024 gives 1.
    EXPECT_EQ(1u, s.recvKBytes);
    EXPECT_EQ(0u, s.age);
    EXPECT_EQ(0.0, s.avgRecvRate);
    EXPECT_EQ(0.0, s.avgSendRate);
    fakeNow = t + 2000;
    device->getStatistics(&s);
    EXPECT_EQ(2u, s.age);
    // The rate follows from the rounded count: 1 KByte times 8 bits over 2 s is 4.0, while the
    // exact 2000 bytes would give 7.8125.
    EXPECT_EQ(4.0, s.avgRecvRate);
    // The silence below is counted from t, when the packet arrived, so the clock goes back there.
    fakeNow = t;

    // Silence: both ends stay connected up to 30000 ms, then disconnect.
    client->longTimeTaskDeal(t + 30000);
    client->heartbeat(t + 30000);
    EXPECT_EQ(ptcpChannelConnSuccess, client->getState());
    // Each channel judges its own silence, so both have to be asked.
    client->longTimeTaskDeal(t + 30001);
    device->longTimeTaskDeal(t + 30001);
    EXPECT_EQ(ptcpChannelDisconnect, client->getState());
    EXPECT_EQ(ptcpChannelDisconnect, device->getState());

    EXPECT_TRUE(CPtcpChannelMng::destroy(client->getId()));
    EXPECT_TRUE(CPtcpChannelMng::destroy(device->getId()));
}

// A device end whose socket is open but never answers: the client stays in
// Conn Start for 10000 ms, then one heartbeat gives Conn Fail and the next
// Disconnect.
TEST_F(PtcpChannelPair, PeerThatNeverAnswers)
{
    CLogLines log;
    const uint64_t t = fakeNow;
    int nearFd = udpOn("10.78.0.1", 40011);
    // The socket is open so that the kernel takes the datagrams quietly; a closed port would send
    // back an error, and this test wants plain silence.
    int silentFd = farSocket(40010);
    ASSERT_GE(nearFd, 0);
    ASSERT_GE(silentFd, 0);
    ChannelPtr client = channelOn(nearFd, linkOf("10.78.0.1", 40011, "10.78.0.2", 40010), "device-8");
    ASSERT_TRUE(client->connect());
    EXPECT_EQ(ptcpChannelConnStart, client->getState());
    client->heartbeat(t + 10000);
    EXPECT_EQ(ptcpChannelConnStart, client->getState());
    client->heartbeat(t + 10001);
    EXPECT_EQ(ptcpChannelConnFail, client->getState());
    EXPECT_TRUE(log.contains("state[2:ptcp channel Conn Fail]")) << log.text();
    client->heartbeat(t + 10002);
    EXPECT_EQ(ptcpChannelDisconnect, client->getState());
    EXPECT_TRUE(CPtcpChannelMng::destroy(client->getId()));
    // No channel was made on this descriptor, so the test closes it itself.
    close(silentFd);
}
