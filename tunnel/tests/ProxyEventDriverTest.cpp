#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <mutex>

#include "base/Infra3/Thread.h"
#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/Proxy/ProxyEventDriver.h"
#include "tunnel/net/NATEventDriver.h"
#include "tunnel/net/ReactorSelect.h"
#include "tunnel/net/Socket.h"
#include "tunnel/tests/LogLines.h"

using Orvik::NATTraver::Address;
using Orvik::NATTraver::Socket;
using Orvik::NATTraver::CNATEventDriver;
using Orvik::Tou::CProxyEventDriver;
using Orvik::Tou::FdHandler;
using Orvik::Tou::IReactorImp;
using Orvik::Tou::ProxyTask;
using Orvik::Tou::ReactorSelect;
using Orvik::Memory::TSharedPtr;
using Orvik::Test::eventually;
using TunnelTest::CLogLines;

namespace {

class ProxyDriverInNamespace : public NetTest::PrivateNetwork {};

// The client's periodic work: counts its ticks, and on the first tick after
// it was handed the reactor registers a socket on it from the driver's own
// thread.
struct Client {
    std::atomic<int> ticks{0};
    std::atomic<int> taskThread{0};
    std::atomic<int> handlerThread{0};
    std::atomic<bool> inTick{false};
    std::atomic<bool> holdTick{false};
    Socket socket{true};
    TSharedPtr<IReactorImp> reactor;
    std::atomic<bool> reactorReady{false};
    bool registered = false;

    void tick()
    {
        inTick = true;
        taskThread = Orvik::Infra::CThread::getCurrentThreadID();
        ++ticks;
        if (!registered && reactorReady) {
            reactor->registFd(socket.getFd(), FdHandler(&Client::onReadable, this));
            registered = true;
        }
        while (holdTick) {
            Orvik::Infra::CThread::sleepMs(1);
        }
        inTick = false;
    }
    bool onReadable(int fd)
    {
        char buffer[16];
        Address from;
        socket.recvFrom(buffer, sizeof(buffer), from, 0);
        handlerThread = Orvik::Infra::CThread::getCurrentThreadID();
        return fd == socket.getFd();
    }
};

} // namespace

TEST(ProxyEventDriver, TaskRunsWithNothingRegistered)
{
    Client client;
    CProxyEventDriver driver(ProxyTask(&Client::tick, &client), 1);
    EXPECT_TRUE(eventually([&] { return client.ticks >= 5; }, 60000));
    EXPECT_EQ(client.taskThread, driver.getThreadID());
    EXPECT_EQ(driver.getReactor()->getFdCount(), 0);
}

// The reactor asked for once the driver's thread runs belongs to that
// thread: a socket registered from the task is served on it, without the
// foreign-thread line.
TEST_F(ProxyDriverInNamespace, ReactorIsTheDriverThreads)
{
    CLogLines log(Orvik::Infra::printLevelTrace);
    Client client;
    Address at("127.0.0.1", 0);
    ASSERT_EQ(client.socket.bind(at), 0);
    CProxyEventDriver driver(ProxyTask(&Client::tick, &client), 1);
    ASSERT_TRUE(eventually([&] { return driver.getThreadID() != -1; }, 60000));
    TSharedPtr<IReactorImp> reactor = driver.getReactor();
    ASSERT_TRUE(static_cast<bool>(reactor));
    EXPECT_TRUE(reactor.get() == driver.getReactor().get()) << "one reactor per driver";
    client.reactor = reactor;
    client.reactorReady = true;
    ASSERT_TRUE(eventually([&] { return reactor->getFdCount() == 1; }, 60000));
    Socket sender(true);
    sender.sendTo("x", 1, at);
    ASSERT_TRUE(eventually([&] { return client.handlerThread != 0; }, 60000));
    EXPECT_EQ(client.handlerThread, driver.getThreadID());
    EXPECT_EQ(static_cast<ReactorSelect*>(reactor.get())->getOwnerThread(), driver.getThreadID());
    EXPECT_TRUE(log.contains("registFd Inner [")) << log.text();
    EXPECT_FALSE(log.contains("regist with diff thread!")) << log.text();
}

// The first getReactor of a driver whose thread has not started waits
// 100 ms for it, then makes the reactor with the id the thread has by then:
// none, for a thread still held back. The thread is held back by a busy
// real-time thread on the only processor it may use: the driver inherits a
// lower real-time priority from its maker.
TEST(ProxyEventDriver, FirstReactorWaitsForALateThread)
{
    std::string skip;
    long long waitedMs = -1;
    int owner = -2;
    std::thread scene([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        struct sched_param low = {};
        low.sched_priority = 5;
        if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0 ||
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &low) != 0) {
            skip = "real-time scheduling is not allowed here";
            return;
        }
        Client client;
        CProxyEventDriver* driver = new CProxyEventDriver(ProxyTask(&Client::tick, &client), 1);
        struct sched_param high = {};
        high.sched_priority = 20;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &high);
        std::atomic<bool> stop{false};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        struct sched_param middle = {};
        middle.sched_priority = 10;
        pthread_attr_setschedparam(&attr, &middle);
        pthread_t hog;
        // Spins until told to stop, five seconds at most.
        auto spin = [](void* flag) -> void* {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!static_cast<std::atomic<bool>*>(flag)->load() && std::chrono::steady_clock::now() < until) {
            }
            return nullptr;
        };
        bool hogging = pthread_create(&hog, &attr, spin, &stop) == 0;
        pthread_attr_destroy(&attr);
        bool unstarted = driver->getThreadID() == -1;
        auto before = std::chrono::steady_clock::now();
        TSharedPtr<IReactorImp> reactor = driver->getReactor();
        waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)
                       .count();
        if (reactor) {
            owner = static_cast<ReactorSelect*>(reactor.get())->getOwnerThread();
        }
        stop = true;
        if (hogging) {
            pthread_join(hog, nullptr);
        }
        struct sched_param normal = {};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        if (!hogging || !unstarted) {
            skip = "the driver's thread could not be held back";
        }
        delete driver;
    });
    scene.join();
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    EXPECT_GE(waitedMs, 100);
    EXPECT_EQ(owner, -1);
}

// The system keeps 15 characters of a thread's name; the thread table keeps all.
TEST(ProxyEventDriver, DriverThreadsKeepTheirFullNames)
{
    Client client;
    CProxyEventDriver proxy(ProxyTask(&Client::tick, &client), 1);
    CNATEventDriver nat;
    nat.start();
    const struct {
        Orvik::Infra::CThread* thread;
        const char* osName;
        const char* fullName;
    } cases[] = {
        {&proxy, "Proxy Event Dri", "Proxy Event Driver"},
        {&nat, "Nat Event Drive", "Nat Event Driver"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(eventually([&] { return c.thread->getThreadID() != -1; }, 60000));
        const int id = c.thread->getThreadID();
        std::string comm = Orvik::Test::readFile("/proc/self/task/" + std::to_string(id) + "/comm");
        EXPECT_EQ(comm, std::string(c.osName) + "\n");
        Orvik::Infra::flex_string name;
        ASSERT_TRUE(eventually([&] { return Orvik::Infra::CThreadManager::instance()->getThreadNameByID(id, name); },
                               60000));
        EXPECT_STREQ(name.c_str(), c.fullName);
    }
}

TEST(ProxyEventDriver, DestroyingWaitsForTheRunningTick)
{
    Client client;
    client.holdTick = true;
    std::atomic<bool> destroyed{false};
    {
        CProxyEventDriver* driver = new CProxyEventDriver(ProxyTask(&Client::tick, &client), 1);
        ASSERT_TRUE(eventually([&] { return client.inTick.load(); }, 60000));
        std::thread releaser([&] {
            // Let the tick end only once the destructor has begun waiting.
            eventually([&] { return !driver->looping(); }, 60000);
            client.holdTick = false;
        });
        delete driver;
        destroyed = true;
        EXPECT_FALSE(client.inTick) << "the tick ended before the driver was gone";
        releaser.join();
    }
    EXPECT_TRUE(destroyed);
}
