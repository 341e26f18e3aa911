/*
 * Checks how clients are created, shared, looked up, retired when idle and released, through
 * factory wraps and the instance list. A fake factory makes the clients, and its ClientScript
 * counts creations, logins, logouts and destructions and decides how a client behaves. Reference
 * counts carry most of the meaning: create() gives the caller the one reference, while
 * createForComponent() leaves a second one with the list. The list is a single instance that
 * outlives each test, so a client left behind could turn up in a later request for the same class
 * and server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/Component/ClientFactory.h"
#include "base/tests/ComponentSupport.h"
#include "base/tests/PrintCapture.h"

using namespace Orvik::Component;
using Orvik::Test::CClientClock;
using Orvik::Test::CFakeClientFactory;
using Orvik::Test::ClientScript;
using Orvik::Test::clientId;
using Orvik::Test::eventually;
using Orvik::Test::server;

TEST(ClientFactoryTest, PublicCreateSharesOneClientPerServer)
{
    // Sharing needs the same class id and the same server. Clients of the class "Local" are not
    // shared even then.
    const struct {
        const char* classId;
        const char* secondIp;
        bool same;
    } cases[] = {
        { "PubRtsp", "10.2.0.1", true },
        { "PubRtsp", "10.2.0.2", false },
        { "Local", "10.2.0.1", false },
    };
    for (const auto& c : cases) {
        ClientScript script;
        CFakeClientFactory factory(c.classId, script);
        IClientFactoryWrap* wrap = ClientFactory::getFactoryWrap(&factory);
        IClient* first = wrap->create(server("10.2.0.1", 554));
        IClient* second = wrap->create(server(c.secondIp, 554));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(first == second, c.same) << c.classId << " " << c.secondIp;
        // Each create() adds one reference for its caller and none for the list: a shared client
        // stands at 2, two separate ones at 1 each.
        EXPECT_EQ(getRefCount(first), c.same ? 2 : 1) << c.classId << " " << c.secondIp;
        EXPECT_EQ(script.logins.load(), 0);
        // The public creation binds the new client's id to the thread.
        EXPECT_EQ(getThreadClientId(), clientId(c.same ? first : second));
        releaseObject(first);
        releaseObject(second);
        // A shared client counts once on both sides, although it was released twice.
        EXPECT_EQ(script.destroyed.load(), script.created.load());
    }
}

TEST(ClientFactoryTest, BrokenClientIsSkippedByPublicCreateButFoundByLookup)
{
    ClientScript script;
    CFakeClientFactory factory("BrokenPub", script);
    ClassID classId = { "BrokenPub" };
    ServerInfo info = server("10.2.0.3", 554);
    IClientFactoryWrap* wrap = ClientFactory::getFactoryWrap(&factory);
    IClient* broken = wrap->create(info);
    // Set after the client was made, so it was created as a working one. The update must report
    // the break before the next create(), which is what makes that call pass the client over.
    script.broken = true;
    ASSERT_TRUE(clientUpdateBroken(broken));

    PrintCapture capture;
    IClient* fresh = wrap->create(info);
    EXPECT_NE(fresh, broken);
    EXPECT_FALSE(capture.contains("has been in CClientInstanceList already")) << capture.text();

    // The lookup does not judge the client's state: it returns the broken one although a working
    // one for the same server exists by now. It also takes a reference for the caller, so the
    // count goes from 1 to 2 and found needs its own release.
    IClient* found = ClientFactory::getClientObject(classId, info);
    EXPECT_EQ(found, broken);
    EXPECT_EQ(getRefCount(broken), 2);
    releaseObject(found);
    releaseObject(broken);
    releaseObject(fresh);
    EXPECT_EQ(script.destroyed.load(), 2);
}

TEST(ClientFactoryTest, WrapperIsMadeOncePerFactory)
{
    ClientScript script;
    CFakeClientFactory factory("WrapOnce", script);
    IClientFactoryWrap* wrap = ClientFactory::getFactoryWrap(&factory);
    EXPECT_EQ(ClientFactory::getFactoryWrap(&factory), wrap);
    EXPECT_STREQ(wrap->getClassID(), "WrapOnce");
}

TEST(ClientFactoryTest, FactoryFindsItsListedClientsById)
{
    ClientScript script;
    CFakeClientFactory factory("FindById", script);
    CFakeClientFactory otherFactory("FindByIdOther", script);
    IClient* client = ClientFactory::getFactoryWrap(&factory)->create(server("10.2.0.4", 1));
    int id = clientId(client);
    // findClient() lends the pointer without taking a reference, as the count of 1 shows, so its
    // result must not be released. It searches by class as well as by id: the other factory does
    // not find the same id.
    EXPECT_EQ(factory.findClient(id), client);
    EXPECT_EQ(getRefCount(client), 1);
    EXPECT_EQ(otherFactory.findClient(id), nullptr);
    EXPECT_EQ(factory.findClient(id + 1000), nullptr);
    releaseObject(client);
    EXPECT_EQ(factory.findClient(id), nullptr);
}

// A client made for a component whose first login failed: only the list holds it.
class IdleClientTest : public testing::Test {
protected:
    // Returns a borrowed pointer: the caller's reference is already given back and the remaining
    // one is the list's. A test must not release it, and may not use it once the client has been
    // retired.
    IClient* unusedClient(const char* ip)
    {
        IClient* client = ClientFactory::getFactoryWrap(&factory)->createForComponent(server(ip, 554));
        EXPECT_EQ(getRefCount(client), 2);
        script.loginResult = false;
        EXPECT_FALSE(clientLogin(client));
        releaseObject(client);
        EXPECT_EQ(getRefCount(client), 1);
        return client;
    }
    // Compares pointers and reads nothing through client, so it can be asked about one that is
    // already gone. The search takes no reference.
    bool listed(IClient* client, int id)
    {
        ClassID classId = { "Idle" };
        return CClientInstanceList::instance()->findClientInstance(classId, id) == client;
    }

    CClientClock clock;
    // Declared before factory, which is constructed with it.
    ClientScript script;
    CFakeClientFactory factory{ "Idle", script };
};

TEST_F(IdleClientTest, TimerRetiresClientsNobodyAskedFor)
{
    IClient* client = unusedClient("10.2.1.1");
    // Fetched while the client is sure to exist, since the last lookup runs after its destruction.
    int id = clientId(client);
    // Exactly 300000 is not enough to be retired; 300001 is. The call by hand shows the first, and
    // the step of 1 the second.
    clock.advance(300000);
    CClientInstanceList::instance()->removeIdleClientInstance(0);
    EXPECT_TRUE(listed(client, id));
    clock.advance(1);
    // No call removes the client this time, so the timer has to do it in its own time, and the
    // test waits. It is logged out once although its login failed.
    EXPECT_TRUE(eventually([&] { return script.destroyed == 1; }));
    EXPECT_EQ(script.logouts.load(), 1);
    ClassID classId = { "Idle" };
    EXPECT_EQ(CClientInstanceList::instance()->findClientInstance(classId, id), nullptr);
}

TEST_F(IdleClientTest, AskingAgainRenewsTheActivity)
{
    IClient* client = unusedClient("10.2.1.2");
    int id = clientId(client);
    clock.advance(200000);
    ClassID classId = { "Idle" };
    // Asking at 200000 starts the idle time anew. At 400000 the client has been idle for 200000
    // and stays; another 100001 brings it to 300001 and it goes. Without the renewal it would be
    // retired at 400000.
    IClient* again = ClientFactory::getClientObject(classId, server("10.2.1.2", 554));
    ASSERT_EQ(again, client);
    EXPECT_FALSE(clientLogin(again));
    releaseObject(again);
    clock.advance(200000);
    CClientInstanceList::instance()->removeIdleClientInstance(0);
    EXPECT_TRUE(listed(client, id));
    clock.advance(100001);
    EXPECT_TRUE(eventually([&] { return script.destroyed == 1; }));
}

TEST_F(IdleClientTest, ClientInUseIsNeverRetired)
{
    IClient* client = ClientFactory::getFactoryWrap(&factory)->createForComponent(server("10.2.1.3", 554));
    int id = clientId(client);
    clock.advance(900000);
    // Makes sure the client is idle by the clock, so that what keeps it listed below can only be
    // the reference this test still holds.
    ASSERT_TRUE(clientIsIdle(client));
    CClientInstanceList::instance()->removeIdleClientInstance(0);
    EXPECT_TRUE(listed(client, id));
    EXPECT_EQ(getRefCount(client), 2);
    EXPECT_EQ(script.destroyed.load(), 0);
    releaseObject(client);
    // The second release gives back the list's own reference, which ends the client without
    // waiting for the timer.
    releaseObject(client);
    EXPECT_EQ(script.destroyed.load(), 1);
}

TEST(ClientFactoryTest, LastReleaseTakesTheClientOffTheListBeforeLogout)
{
    ClientScript script;
    CFakeClientFactory factory("OffList", script);
    ClassID classId = { "OffList" };
    // Starts as a value that is neither null nor a client, so null afterwards proves that the
    // logout callback ran and found nothing.
    IClient* foundDuringLogout = reinterpret_cast<IClient*>(1);
    script.onLogout = [&](IClient* client) {
        foundDuringLogout = CClientInstanceList::instance()->findClientInstance(classId, clientId(client));
    };
    IClient* client = ClientFactory::getFactoryWrap(&factory)->create(server("10.2.0.5", 1));
    // create() gave the only reference, so this call brings the count to 0 and runs the logout
    // before it returns.
    EXPECT_EQ(CClientInstanceList::instance()->releaseClientInstance(client), 0);
    EXPECT_EQ(foundDuringLogout, nullptr);
    EXPECT_EQ(script.destroyed.load(), 1);
}

TEST(ClientFactoryTest, ConcurrentRequestsEndWithOneClient)
{
    ClientScript script;
    CFakeClientFactory factory("Race", script);
    IClientFactoryWrap* wrap = ClientFactory::getFactoryWrap(&factory);
    const int threads = 8;
    std::vector<IClient*> clients(threads * 2, nullptr);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Each thread writes just its own two slots, t = 3 for instance 6 and 7, so the vector
            // needs no lock. The references are kept until all threads have ended; releasing
            // earlier could destroy the client and make a second one necessary.
            clients[t * 2] = wrap->create(server("10.2.0.6", 554));
            clients[t * 2 + 1] = wrap->create(server("10.2.0.6", 554));
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (IClient* client : clients) {
        EXPECT_EQ(client, clients[0]);
    }
    // Threads that ask at the same moment must not even make a spare client: 16 requests, one
    // creation, 16 references.
    EXPECT_EQ(script.created.load(), 1);
    EXPECT_EQ(getRefCount(clients[0]), threads * 2);
    for (IClient* client : clients) {
        releaseObject(client);
    }
    EXPECT_EQ(script.destroyed.load(), 1);
}

// One thread's request for a listed client and another's last release of it
// may meet: the request must either share the client before the release
// takes it off the list, or make a new one, never take a reference on a
// client that is being logged out and destroyed.
TEST(ClientFactoryTest, RequestNeverRevivesAClientBeingReleased)
{
    Orvik::Test::runInFreshProcess([] {
        ClientScript script;
        CFakeClientFactory factory("ReleaseRace", script);
        IClientFactoryWrap* wrap = ClientFactory::getFactoryWrap(&factory);
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < 5000; ++i) {
                    // No reference is kept from one round to the next, so the count falls to 0
                    // again and again while other threads ask for the same server.
                    IClient* client = wrap->create(server("10.2.0.7", 554));
                    ASSERT_NE(client, nullptr);
                    releaseObject(client);
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        // How many clients are made depends on how the threads meet, so the counters are compared
        // with each other. A client destroyed twice, left over or logged out more than once would
        // make them differ.
        EXPECT_EQ(script.destroyed.load(), script.created.load());
        EXPECT_EQ(script.logouts.load(), script.created.load());
    });
}
