// The proxy's P2P client: roles, states, queues and its end.
#include "tunnel/Proxy/ProxyP2PClient.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "tunnel/tests/LogLines.h"

using namespace Orvik::Tou;
using Orvik::Test::eventually;
using TunnelTest::CLogLines;

namespace {

// Exercises CProxyP2PClient without a peer: the tests call its event, response and request
// callbacks themselves and then check states, return values, popped messages and log lines.
// anyServer supplies the address that initClient takes where a test needs the online state;
// setState forces the other states. Each test builds its own clients, so nothing carries over from
// one test to the next.
ServerAddress anyServer()
{
    ServerAddress server;
    server.host = "127.0.0.1";
    server.port = 9;
    server.user = "P2PClient";
    server.password = "pw";
    return server;
}

TEST(ProxyP2PClient, InitClientOnceAndRoleChecks)
{
    CProxyP2PClient client(CProxyP2PClient::roleClient);
    EXPECT_EQ(CProxyP2PClient::stateInit, client.getState());
    ASSERT_TRUE(client.initClient(anyServer()));
    EXPECT_EQ(CProxyP2PClient::stateOnline, client.getState());
    ServerAddress other = anyServer();
    other.port = 10;
    // The second call differs only in its port, so reading back 9 rather than 10 proves that the
    // refused call left the first address in place.
    EXPECT_FALSE(client.initClient(other));
    ServerAddress kept;
    client.getServerAddress(kept);
    EXPECT_EQ(9, kept.port);

    CProxyP2PClient device(CProxyP2PClient::roleDevice);
    // The address is the one the client role accepted above, so the refusal comes from the role.
    EXPECT_FALSE(device.initClient(anyServer()));
    EXPECT_FALSE(device.isServerOnline(1000));
    char buffer[8];
    EXPECT_FALSE(device.getDeviceInfo("D1", sizeof(buffer), buffer, 1000));
    SignalMessage message;
    EXPECT_FALSE(device.sendRequest(message));
}

TEST(ProxyP2PClient, EventsSetTheState)
{
    struct Case {
        int code;
        int state;
    } cases[] = { { 1, CProxyP2PClient::stateOnline },     { 2, CProxyP2PClient::stateOffLine },
                  { 3, CProxyP2PClient::stateUnauthorized }, { 4, CProxyP2PClient::stateForbidden },
                  { 7, CProxyP2PClient::stateInit },       { 0, CProxyP2PClient::stateConfig } };
    CProxyP2PClient client(CProxyP2PClient::roleDevice);
    for (const Case& c : cases) {
        // Starting each case from stateConfig makes an ignored code visible: code 0 passes by
        // changing nothing, while code 7 must really move the state back to stateInit.
        client.setState(CProxyP2PClient::stateConfig);
        client.onEvent(c.code);
        EXPECT_EQ(c.state, client.getState()) << c.code;
    }
}

TEST(ProxyP2PClient, NoLookupOutsideTheOnlineState)
{
    CProxyP2PClient client(CProxyP2PClient::roleClient);
    ASSERT_TRUE(client.initClient(anyServer()));
    // Role and address are valid after initClient, so only the state can make the calls below
    // fail.
    client.setState(CProxyP2PClient::stateOffLine);
    CLogLines log;
    EXPECT_FALSE(client.isDeviceOnline("D1", 3000));
    SignalMessage message;
    EXPECT_FALSE(client.sendRequest(message));
    EXPECT_FALSE(log.contains("Send Request"));
}

TEST(ProxyP2PClient, QueuesKeepOrderAndEmptyPopsLeaveTheArgument)
{
    CProxyP2PClient client(CProxyP2PClient::roleClient);
    SignalResponse response;
    // The 42 is a marker: a failed pop that reset or overwrote its argument would lose it.
    response.cseq = 42;
    EXPECT_FALSE(client.popResponse(response));
    EXPECT_EQ(42, response.cseq);
    SignalMessage message;
    message.path = "kept";
    EXPECT_FALSE(client.popRequest(message));
    EXPECT_EQ("kept", message.path);
    for (int i = 1; i <= 3; ++i) {
        SignalResponse r;
        r.cseq = i;
        client.onResponse(r);
        SignalMessage m;
        m.cseq = i;
        client.onRequest(m);
    }
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(client.popResponse(response));
        EXPECT_EQ(i, response.cseq);
        ASSERT_TRUE(client.popRequest(message));
        EXPECT_EQ(i, message.cseq);
    }
}

// Nobody reads the client role's answers: the queue keeps the newest
// maxQueuedResponses and says when it drops the oldest.
TEST(ProxyP2PClient, ResponseQueueIsBounded)
{
    CLogLines log;
    CProxyP2PClient client(CProxyP2PClient::roleClient);
    const int total = CProxyP2PClient::maxQueuedResponses + 44;
    for (int i = 0; i < total; ++i) {
        SignalResponse r;
        r.cseq = i;
        client.onResponse(r);
    }
    // With 44 responses too many, CSeq 0 to 43 are dropped one by one; the last push drops 43 and
    // leaves 44 as the oldest.
    EXPECT_TRUE(log.contains("response queue full, dropped the oldest (CSeq 43)"));
    SignalResponse response;
    int popped = 0;
    int first = -1;
    while (client.popResponse(response)) {
        if (popped++ == 0) {
            first = response.cseq;
        }
    }
    EXPECT_EQ(static_cast<int>(CProxyP2PClient::maxQueuedResponses), popped);
    EXPECT_EQ(44, first);
}

// The end does not wait for a P2P client that ended already (release is
// synchronous) nor for one that never was: the deadline lies well below
// the 60 s the destructor would otherwise sit out.
TEST(ProxyP2PClient, DestructionEndsAtOnce)
{
    struct Case {
        bool init;
    } cases[] = { { true }, { false } };
    for (const Case& c : cases) {
        CLogLines log;
        std::atomic<bool> done(false);
        std::thread worker([&] {
            CProxyP2PClient client(CProxyP2PClient::roleClient);
            if (c.init) {
                client.initClient(anyServer());
            }
            // Leaves an unread response queued, so the destructor, run as this lambda returns,
            // meets a queue that is not empty.
            client.onResponse(SignalResponse());
        });
        // A thread join has no timeout, so a second thread does it and sets the flag that the test
        // polls against its deadline.
        std::thread waiter([&] {
            worker.join();
            done = true;
        });
        bool ended = eventually([&] { return done.load(); }, 30000);
        // Needed even after a missed deadline: both threads hold references to locals of this loop
        // pass, and destroying a joinable std::thread terminates the process.
        waiter.join();
        EXPECT_TRUE(ended) << "init " << c.init;
        EXPECT_TRUE(log.contains("CProxyP2PClient::~CProxyP2PClient() this:["));
        // The line must appear for the initialised client and be absent for the other, hence the
        // comparison with c.init.
        EXPECT_EQ(c.init, log.contains("p2p client event destory! this["));
    }
}

} // namespace
