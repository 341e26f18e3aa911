/*
 * Exercises the select-based reactor with real UDP datagrams on the loopback address. Endpoints
 * owns the sockets and supplies a handler that reads one datagram and records the descriptor. The
 * tests register descriptors, send to some of them, run dispatch and compare the recorded calls,
 * the registered count and the log text. Handlers run inside dispatch on the test's own thread, so
 * the records need no lock. Sockets must be registered before the pass that is to report them, and
 * an Endpoints must stay in place while its handler is in use.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Infra3/Thread.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/net/ReactorSelect.h"
#include "tunnel/net/Socket.h"
#include "tunnel/tests/LogLines.h"

using Orvik::NATTraver::Address;
using Orvik::NATTraver::Socket;
using Orvik::Tou::FdHandler;
using Orvik::Tou::IReactorImp;
using Orvik::Tou::ReactorSelect;
using TunnelTest::CLogLines;

namespace {

class ReactorInNamespace : public NetTest::PrivateNetwork {};

// Given where dispatch should return without waiting, so a reactor that does wait shows up as a
// test stalled for a minute.
const struct timeval waitLong = {60, 0};

// UDP sockets bound on 127.0.0.1 and a handler per socket that records the
// calls and reads the datagram.
struct Endpoints {
    std::vector<std::unique_ptr<Socket>> sockets;
    std::vector<Address> addresses;
    std::vector<int> calls; // descriptors, in call order
    // What the handler returns for each socket, by index; false asks the reactor to drop the
    // descriptor.
    std::vector<bool> keep;

    explicit Endpoints(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            sockets.emplace_back(new Socket(true));
            // Port 0 lets the system choose. The address is stored after bind() and later used as
            // a destination, so this relies on bind() writing the chosen port back.
            Address a("127.0.0.1", 0);
            if (sockets.back()->bind(a) != 0) {
                ADD_FAILURE() << "bind " << i;
                return;
            }
            addresses.push_back(a);
            keep.push_back(true);
        }
    }
    int fd(size_t i) const { return sockets[i]->getFd(); }
    // Searches the sockets held now, so the answer follows a swap of sockets between two objects.
    // An unknown descriptor gives sockets.size(), which onReadable() does not check: its
    // descriptor must belong to this object.
    size_t indexOf(int fd) const
    {
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (sockets[i]->getFd() == fd) {
                return i;
            }
        }
        return sockets.size();
    }
    // Takes the datagram off the socket, as select would otherwise report the same descriptor
    // again on the next pass.
    bool onReadable(int fd)
    {
        char buffer[64];
        Address from;
        sockets[indexOf(fd)]->recvFrom(buffer, sizeof(buffer), from, 0);
        calls.push_back(fd);
        return keep[indexOf(fd)];
    }
    FdHandler handler() { return FdHandler(&Endpoints::onReadable, this); }
    // Socket 0 is the sender for every target, so it has to exist even in tests that register only
    // others.
    void send(size_t to) { sockets[0]->sendTo("x", 1, addresses[to]); }
};

// Dispatches until n handler calls have been made, for at most a minute.
void dispatchUntil(IReactorImp& reactor, const Endpoints& e, size_t n)
{
    // Short waits let the loop look at the clock again, and a time-out counts as a successful
    // pass. One pass may make several calls, so the total can end above n.
    const struct timeval second = {1, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (e.calls.size() < n && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(reactor.dispatch(second), 0);
    }
}

} // namespace

TEST_F(ReactorInNamespace, NothingRegisteredAnswersAtOnce)
{
    ReactorSelect reactor(Orvik::Infra::CThread::getCurrentThreadID());
    EXPECT_STREQ(reactor.getName(), "select");
    EXPECT_EQ(reactor.dispatch(waitLong), -1);
    Endpoints e(1);
    // Descriptor 0 is refused just like -1, and the count stays at 0.
    EXPECT_EQ(reactor.registFd(0, e.handler()), -1);
    EXPECT_EQ(reactor.registFd(-1, e.handler()), -1);
    EXPECT_EQ(reactor.unregistFd(0), -1);
    EXPECT_EQ(reactor.getFdCount(), 0);
    const struct timeval none = {0, 0};
    ASSERT_EQ(reactor.registFd(e.fd(0), e.handler()), 0);
    EXPECT_EQ(reactor.dispatch(none), 0) << "a time-out is a pass";
}

// Guards against a descriptor registered with 0 and never watched: more
// descriptors than a select set holds, and the last one is still watched.
TEST_F(ReactorInNamespace, TwoThousandSocketsDeliverToTheLast)
{
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Raises the soft limit only where the hard limit allows it, for example from 1024 to 4096.
    // Otherwise the check below decides, with 100 descriptors to spare beyond the 2000 sockets.
    if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
        limit.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GE(limit.rlim_cur, 2100u) << "the descriptor limit leaves no room";
    Endpoints e(2000);
    ASSERT_EQ(e.addresses.size(), 2000u);
    // A standard fd_set covers descriptors 0 to 1023, so the last socket is certain to lie outside
    // one.
    ASSERT_GT(e.fd(1999), 1024);
    CLogLines log(Orvik::Infra::printLevelError);
    ReactorSelect reactor(Orvik::Infra::CThread::getCurrentThreadID());
    for (size_t i = 0; i < 2000; ++i) {
        ASSERT_EQ(reactor.registFd(e.fd(i), e.handler()), 0);
    }
    EXPECT_EQ(reactor.getFdCount(), 2000);
    e.send(1999);
    // A single socket's own wait reaches such descriptors as well.
    ASSERT_GT(e.sockets[1999]->select(Socket::selectRead, 60000), 0);
    dispatchUntil(reactor, e, 1);
    // The other 1999 descriptors are idle, so a single call shows that readiness was matched to
    // the right one.
    EXPECT_EQ(e.calls, std::vector<int>{e.fd(1999)});
}

TEST_F(ReactorInNamespace, FalseFromAHandlerUnregistersAfterThePass)
{
    Endpoints e(3);
    ReactorSelect reactor(Orvik::Infra::CThread::getCurrentThreadID());
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(reactor.registFd(e.fd(i), e.handler()), 0);
    }
    // Socket 1's handler still runs once; its false result then removes it, bringing the count
    // from 3 to 2.
    e.keep[1] = false;
    e.send(1);
    e.send(2);
    CLogLines log(Orvik::Infra::printLevelTrace);
    dispatchUntil(reactor, e, 2);
    // Ascending descriptor order.
    EXPECT_EQ(e.calls, (std::vector<int>{e.fd(1), e.fd(2)}));
    EXPECT_EQ(reactor.getFdCount(), 2);
    EXPECT_TRUE(log.contains("unregistFd Inner [" + std::to_string(e.fd(1)) + "]!!!\n")) << log.text();
    // Socket 1 gets a datagram too, and first. Were it still registered, its lower descriptor
    // would put it ahead of socket 2 in the calls.
    e.send(1);
    e.send(2);
    e.calls.clear();
    dispatchUntil(reactor, e, 1);
    EXPECT_EQ(e.calls, std::vector<int>{e.fd(2)});
}

TEST_F(ReactorInNamespace, RegisteringAgainReplacesTheHandler)
{
    Endpoints first(1);
    Endpoints second(1);
    ReactorSelect reactor(Orvik::Infra::CThread::getCurrentThreadID());
    ASSERT_EQ(reactor.registFd(first.fd(0), first.handler()), 0);
    // The second object's handler on the first object's descriptor.
    second.sockets[0].swap(first.sockets[0]);
    // After the swap second.fd(0) is the number already registered, so this call meets the
    // existing entry and the count stays 1.
    ASSERT_EQ(reactor.registFd(second.fd(0), second.handler()), 0);
    EXPECT_EQ(reactor.getFdCount(), 1);
    Socket sender(true);
    // The addresses were not swapped, so first.addresses[0] still leads to the socket that second
    // now owns.
    sender.sendTo("x", 1, first.addresses[0]);
    dispatchUntil(reactor, second, 1);
    EXPECT_EQ(second.calls.size(), 1u);
    EXPECT_TRUE(first.calls.empty());
}

// A handler that removes a ready descriptor, or itself, leaves the pass valid.
TEST_F(ReactorInNamespace, HandlersMayUnregisterDuringThePass)
{
    Endpoints e(3);
    ReactorSelect reactor(Orvik::Infra::CThread::getCurrentThreadID());
    // Removes a descriptor whose turn is still to come, then its own while its handler is running.
    // It returns true, so the removals come from the explicit calls and not from the result.
    struct Remover {
        ReactorSelect* reactor;
        Endpoints* e;
        std::vector<int> calls;
        bool onReadable(int fd)
        {
            calls.push_back(fd);
            reactor->unregistFd(e->fd(2));
            reactor->unregistFd(fd);
            return true;
        }
    } remover{&reactor, &e, {}};
    ASSERT_EQ(reactor.registFd(e.fd(1), FdHandler(&Remover::onReadable, &remover)), 0);
    ASSERT_EQ(reactor.registFd(e.fd(2), e.handler()), 0);
    // Sent in reverse, so that socket 1 going first is due to descriptor order and not to arrival.
    e.send(2);
    e.send(1);
    // Both ready before the pass begins.
    Socket& two = *e.sockets[2];
    ASSERT_GT(two.select(Socket::selectRead, 60000), 0);
    ASSERT_GT(e.sockets[1]->select(Socket::selectRead, 60000), 0);
    // Exactly one pass, with both descriptors known to be ready: socket 2 is left out because of
    // the removal, not because its datagram was late.
    ASSERT_EQ(reactor.dispatch(waitLong), 0);
    EXPECT_EQ(remover.calls, std::vector<int>{e.fd(1)});
    EXPECT_TRUE(e.calls.empty()) << "removed before its turn";
    EXPECT_EQ(reactor.getFdCount(), 0);
}

TEST_F(ReactorInNamespace, EmptyHandlerIsReportedAndStaysRegistered)
{
    Endpoints e(2);
    ReactorSelect reactor(Orvik::Infra::CThread::getCurrentThreadID());
    // An empty handler is accepted at registration; the error appears only when the descriptor
    // becomes readable.
    ASSERT_EQ(reactor.registFd(e.fd(1), FdHandler()), 0);
    e.send(1);
    ASSERT_GT(e.sockets[1]->select(Socket::selectRead, 60000), 0);
    CLogLines log(Orvik::Infra::printLevelError);
    ASSERT_EQ(reactor.dispatch(waitLong), 0);
    EXPECT_TRUE(log.contains("Select Inner ERROR!!!\n")) << log.text();
    EXPECT_EQ(reactor.getFdCount(), 1);
}

TEST_F(ReactorInNamespace, ForeignThreadIsOnlyLogged)
{
    Endpoints e(1);
    ReactorSelect reactor(Orvik::Infra::CThread::getCurrentThreadID());
    CLogLines log(Orvik::Infra::printLevelTrace);
    ASSERT_EQ(reactor.registFd(e.fd(0), e.handler()), 0);
    EXPECT_FALSE(log.contains("regist with diff thread!"));
    // A value that differs from both results seen in these tests, 0 and -1, so a call that was not
    // made would show.
    int result = -2;
    std::thread other([&] {
        result = reactor.unregistFd(e.fd(0));
        reactor.registFd(e.fd(0), e.handler());
    });
    // The join orders the two threads, so result and the reactor are not used by both at once.
    other.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log.contains("unregistFd with diff thread!\n"));
    // Not satisfied by the line checked above, where "Fd" follows "regist", so each call must log
    // its own message.
    EXPECT_TRUE(log.contains("regist with diff thread!\n"));
    // Both foreign calls took effect: the count went from 1 to 0 and back to 1.
    EXPECT_EQ(reactor.getFdCount(), 1);
}
