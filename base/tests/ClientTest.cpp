/*
 * Tests the rules of a single client and of its status callback list, using a scripted fake
 * instead of a real server. A ClientScript decides what the fake answers and counts what was done
 * to it, and boundClient ties a new fake to a class id and a server. Each test drives its client
 * through the free client functions or its own methods, then reads back state, counters and
 * recorded deliveries. The fake keeps a reference to its script, so a client has to be released
 * before its script goes out of scope.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Component/Client.h"
#include "base/Component/ClientStatusList.h"
#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "base/tests/ComponentSupport.h"
#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"

using namespace Orvik::Component;
using Orvik::Test::CClientClock;
using Orvik::Test::CFakeClient;
using Orvik::Test::ClientScript;

namespace {

// Makes the client directly, without a registered factory and without a login. The caller ends up
// with one reference and gives it back with releaseObject. With keep set the client does not
// become idle, however long it stays unused.
IClient* boundClient(ClientScript& script, const char* classId, const ServerInfo& info, bool keep = false)
{
    IClient* client = new CFakeClient(script);
    ClassID id = { classId };
    // This has to come before any other use: the class id and server info bound here are what
    // clientIsSameAs and getServerInfo work from later.
    clientCreateInternal(client, id, info, keep);
    return client;
}

// Records every status delivery it receives.
struct Delivery {
    void* data;
    // Copied into a string, so the entry does not depend on the callback's argument staying valid.
    std::string classId;
    // A plain pointer, so the log holds no reference and does not disturb the getRefCount checks.
    IClient* client;
    IClient::Status status;
    int reason;
    // The number given to the recorder, not its position in the client's list: recorder 8 can sit
    // in position 3.
    int slot;
};

// Several recorders write to one log, so the order of the entries is the order of delivery. A
// recorder must stay at one address while it is attached, because its proc carries this.
class CStatusRecorder {
public:
    CStatusRecorder(std::vector<Delivery>& log, int slot) : m_log(log), m_slot(slot) {}
    void onStatus(void* data, ClassID classId, TComPtr<IClient> client, IClient::Status status, int reason)
    {
        m_log.push_back({ data, classId.name, client.get(), status, reason, m_slot });
        // The entry is written before the action runs, so an action that blocks or changes the
        // list already has its own delivery logged.
        if (m_action) {
            m_action();
        }
    }
    // Each call builds a new StatusProc, yet two of them from one recorder count as the same
    // callback; the tests attach with one and detach with another.
    IClient::StatusProc proc() { return IClient::StatusProc(&CStatusRecorder::onStatus, this); }
    void setAction(std::function<void()> action) { m_action = std::move(action); }

private:
    std::vector<Delivery>& m_log;
    int m_slot;
    std::function<void()> m_action;
};

} // namespace

TEST(ClientTest, IdleMeansUnusedCreatedClientsPastTheLimit)
{
    enum Step { none, loginOk, loginFails, broken };
    const struct {
        const char* name;
        bool keep;
        Step step;
        // Milliseconds the clock moves ahead of the step; after is the distance moved once the
        // step is done. Only distances matter, as the clock runs on from case to case without
        // being set back.
        uint64_t before;
        uint64_t after;
        bool idle;
    } cases[] = {
        { "created, exactly the limit", false, none, 0, 300000, false },
        { "created, one past the limit", false, none, 0, 300001, true },
        { "kept", true, none, 0, 900000, false },
        { "logged in", false, loginOk, 0, 900000, false },
        { "broken", false, broken, 0, 900000, false },
        { "failed login renews the activity", false, loginFails, 200000, 200000, false },
        { "failed login, then the limit", false, loginFails, 200000, 300001, true },
    };
    // Installed ahead of the first client, so that the activity of all the clients is measured on
    // the clock moved by hand.
    CClientClock clock;
    for (const auto& c : cases) {
        ClientScript script;
        IClient* client = boundClient(script, "Idle", emptyServerInfo, c.keep);
        clock.advance(c.before);
        switch (c.step) {
        case none:
            break;
        case loginOk:
            EXPECT_TRUE(clientLogin(client)) << c.name;
            break;
        case loginFails:
            script.loginResult = false;
            EXPECT_FALSE(clientLogin(client)) << c.name;
            break;
        case broken:
            script.broken = true;
            EXPECT_TRUE(clientUpdateBroken(client)) << c.name;
            break;
        }
        // For a failed login at 200000, moving on by 200000 puts the client 400000 past its
        // creation but only 200000 past the login, so it is not idle. Moving on by 300001 instead
        // crosses the limit, which itself still counts as in use.
        clock.advance(c.after);
        EXPECT_EQ(clientIsIdle(client), c.idle) << c.name;
        releaseObject(client);
    }
}

// Walks one client through created, logged in and broken. The steps build on each other: a failed
// login is tried once from created and once from broken, and the state stays as it was both times.
TEST(ClientTest, StateFollowsLoginAndBrokenChecks)
{
    ClientScript script;
    IClient* client = boundClient(script, "State", emptyServerInfo);
    // Read before any login, as the value a failed login must leave in place. getLoginTime
    // succeeds even at this point.
    Orvik::Infra::CTime never;
    EXPECT_TRUE(client->getLoginTime(never));
    EXPECT_TRUE(clientIsCreated(client));

    // A failed login leaves the state and the login time.
    script.loginResult = false;
    EXPECT_FALSE(clientLogin(client));
    EXPECT_TRUE(clientIsCreated(client));
    Orvik::Infra::CTime unchanged;
    client->getLoginTime(unchanged);
    EXPECT_EQ(unchanged, never);

    // A healthy connection leaves the state too.
    EXPECT_FALSE(clientUpdateBroken(client));
    EXPECT_TRUE(clientIsCreated(client));

    script.loginResult = true;
    // The exact login time cannot be known, so it is bracketed by one reading taken before the
    // login and one after it.
    Orvik::Infra::CTime before = Orvik::Infra::CTime::currentLocalTime();
    EXPECT_TRUE(clientLogin(client));
    EXPECT_TRUE(clientIsLogined(client));
    Orvik::Infra::CTime loginTime;
    client->getLoginTime(loginTime);
    EXPECT_GE(loginTime, before);
    EXPECT_LE(loginTime, Orvik::Infra::CTime::currentLocalTime());

    // Setting the flag changes only what checkBroken answers. The client's state moves to broken
    // when clientUpdateBroken asks it.
    script.broken = true;
    EXPECT_TRUE(clientUpdateBroken(client));
    EXPECT_TRUE(clientIsBroken(client));
    script.loginResult = false;
    EXPECT_FALSE(clientLogin(client));
    EXPECT_TRUE(clientIsBroken(client));

    // The call returns the earlier mark and sets it in one go: the first caller gets 0, later ones
    // get 1.
    EXPECT_EQ(clientGetAndMarkUsing(client), 0);
    EXPECT_EQ(clientGetAndMarkUsing(client), 1);
    EXPECT_EQ(clientGetAndMarkUsing(client), 1);
    releaseObject(client);
}

// The table follows a prefix rule: the asked id, cut at its dot, has to begin the client's class
// id. "Rtsp.Stream" is cut to "Rtsp", which begins "RtspEx" but not "Rts".
TEST(ClientTest, ClassIdMatching)
{
    const struct {
        const char* clientClass;
        const char* asked;
        bool same;
    } cases[] = {
        { "Rtsp", "Rtsp", true },          { "Rtsp", "Rtsp.Stream", true }, { "RtspEx", "Rtsp.Stream", true },
        { "Rts", "Rtsp.Stream", false },   { "Rtsp", "Http", false },       { "Rtsp.Stream", "Rtsp", true },
    };
    for (const auto& c : cases) {
        ClientScript script;
        IClient* client = boundClient(script, c.clientClass, emptyServerInfo);
        ClassID asked = { c.asked };
        EXPECT_EQ(clientIsSameAs(client, asked, emptyServerInfo), c.same) << c.clientClass << " / " << c.asked;
        releaseObject(client);
    }

    // By id the class id must be equal as a whole.
    ClientScript script;
    IClient* client = boundClient(script, "Rtsp", emptyServerInfo);
    int id = Orvik::Test::clientId(client);
    ClassID whole = { "Rtsp" };
    ClassID longer = { "Rtsp.Stream" };
    EXPECT_TRUE(clientIsSameAs(client, whole, id));
    EXPECT_FALSE(clientIsSameAs(client, whole, id + 1));
    EXPECT_FALSE(clientIsSameAs(client, longer, id));
    releaseObject(client);
}

TEST(ClientTest, ServerIdentityLeavesThreeMembersOut)
{
    ServerInfo base;
    base.ip = "10.1.1.1";
    base.port = 554;
    base.userName = "admin";
    base.auxText1 = "one";
    // The members that do not count get values here, so changing them in the table makes a real
    // difference that the comparison must overlook.
    base.auxText6 = "six";
    base.auxNumber3 = 3;
    base.auxText10 = "ten";
    // Lambdas without captures convert to a plain function pointer, which keeps the table a simple
    // constant array.
    typedef void (*Change)(ServerInfo&);
    const struct {
        const char* name;
        Change change;
        bool same;
    } cases[] = {
        { "auxText6", [](ServerInfo& s) { s.auxText6 = "other"; }, true },
        { "auxNumber3", [](ServerInfo& s) { s.auxNumber3 = 4; }, true },
        { "auxText10", [](ServerInfo& s) { s.auxText10 = nullptr; }, true },
        { "null text as empty", [](ServerInfo& s) { s.auxText2 = ""; }, true },
        { "ip", [](ServerInfo& s) { s.ip = "10.1.1.2"; }, false },
        { "port", [](ServerInfo& s) { s.port = 555; }, false },
        { "userName", [](ServerInfo& s) { s.userName = "guest"; }, false },
        { "auxText2", [](ServerInfo& s) { s.auxText2 = "x"; }, false },
        { "auxFlag2", [](ServerInfo& s) { s.auxFlag2 = 1; }, false },
        { "auxFlag3", [](ServerInfo& s) { s.auxFlag3 = 1; }, false },
        { "auxText5", [](ServerInfo& s) { s.auxText5 = "x"; }, false },
        { "auxNumber1", [](ServerInfo& s) { s.auxNumber1 = 1; }, false },
        { "auxText7", [](ServerInfo& s) { s.auxText7 = "x"; }, false },
        { "auxNumber2", [](ServerInfo& s) { s.auxNumber2 = 1; }, false },
        { "auxText9", [](ServerInfo& s) { s.auxText9 = "x"; }, false },
    };
    ClientScript script;
    IClient* client = boundClient(script, "Rtsp", base);
    ClassID classId = { "Rtsp" };
    // The unchanged record has to match first; otherwise the false results below would prove
    // nothing about the changed member.
    EXPECT_TRUE(clientIsSameAs(client, classId, base));
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one member at a time differs from base.
        ServerInfo changed = base;
        c.change(changed);
        EXPECT_EQ(clientIsSameAs(client, classId, changed), c.same) << c.name;
    }
    releaseObject(client);
}

TEST(ClientTest, ServerInfoAndUserName)
{
    // userName stays unset here. getServerInfo then prints a notice and hands out an empty string
    // instead of null, and auxText10 comes back empty in the same way.
    ServerInfo info;
    info.ip = "10.1.1.3";
    info.port = 80;
    info.auxText8 = "eight";
    ClientScript script;
    IClient* client = boundClient(script, "Http", info);

    PrintCapture capture;
    ServerInfo out;
    EXPECT_TRUE(client->getServerInfo(out));
    EXPECT_TRUE(capture.contains("userName of client is a null string!\n")) << capture.text();
    EXPECT_STREQ(out.ip, "10.1.1.3");
    EXPECT_EQ(out.port, 80);
    EXPECT_STREQ(out.userName, "");
    EXPECT_STREQ(out.auxText8, "eight");
    EXPECT_STREQ(out.auxText10, "");

    capture.clear();
    EXPECT_TRUE(client->setUserName("first"));
    // The first name wins: the second call still returns true, but it prints a notice and leaves
    // "first" in place.
    EXPECT_TRUE(client->setUserName("second"));
    EXPECT_TRUE(capture.contains("username of client has already saved.\n")) << capture.text();
    capture.clear();
    client->getServerInfo(out);
    EXPECT_STREQ(out.userName, "first");
    EXPECT_FALSE(capture.contains("null string")) << capture.text();

    int marker = 0;
    EXPECT_EQ(client->getCustomData(), nullptr);
    client->setCustomData(&marker);
    EXPECT_EQ(client->getCustomData(), &marker);
    releaseObject(client);
}

// CFakeClient overrides none of these operations, so the calls reach what IClient itself provides.
TEST(ClientTest, OptionalOperationsAreNotSupported)
{
    ClientScript script;
    IClient* client = boundClient(script, "Optional", emptyServerInfo);
    const struct {
        const char* name;
        bool (*call)(IClient*);
    } cases[] = {
        { "1", [](IClient* c) { return c->reservedOperation1(1); } },
        { "2", [](IClient* c) { return c->reservedOperation2(1, 2); } },
        { "3", [](IClient* c) { return c->reservedOperation3(1); } },
        { "checkAuthorityString", [](IClient* c) { return c->checkAuthorityString("Monitor_01"); } },
        { "5", [](IClient* c) { return c->reservedOperation5(); } },
        { "6", [](IClient* c) { return c->reservedOperation6(1); } },
    };
    for (const auto& c : cases) {
        // Reset for each row, or the code left by the row before would satisfy the check.
        Orvik::Infra::setLastError(0);
        EXPECT_FALSE(c.call(client)) << c.name;
        EXPECT_EQ(Orvik::Infra::getLastError(), errorNotSupported) << c.name;
    }
    releaseObject(client);
}

TEST(ClientTest, EightStatusSlots)
{
    ClientScript script;
    IClient* client = boundClient(script, "Slots", emptyServerInfo);
    std::vector<Delivery> log;
    // Held by pointer so the recorders keep their addresses while the vector grows; an attached
    // proc would otherwise point at a moved object.
    std::vector<std::unique_ptr<CStatusRecorder>> recorders;
    for (int i = 0; i < 9; ++i) {
        recorders.emplace_back(new CStatusRecorder(log, i));
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(client->attachStatusProc(recorders[i]->proc())) << i;
    }
    EXPECT_FALSE(client->attachStatusProc(recorders[8]->proc()));
    EXPECT_FALSE(client->attachStatusProc(IClient::StatusProc()));
    EXPECT_TRUE(client->detachStatusProc(recorders[3]->proc()));
    EXPECT_FALSE(client->detachStatusProc(recorders[3]->proc()));
    EXPECT_FALSE(client->detachStatusProc(IClient::StatusProc()));
    // The freed slot takes the next callback; a second attach of it is refused.
    EXPECT_TRUE(client->attachStatusProc(recorders[8]->proc()));
    EXPECT_FALSE(client->attachStatusProc(recorders[8]->proc()));

    int marker = 0;
    client->setCustomData(&marker);
    // The abort logs the client out once and passes 17 on as the reason, with the custom data
    // pointer as data.
    EXPECT_TRUE(client->abort(17));
    ASSERT_EQ(log.size(), 8u);
    // Delivery goes by position, not by time of attaching. Recorder 3 left position 3 and recorder
    // 8 took it, so 8 is called between 2 and 4.
    const int expectedSlots[] = { 0, 1, 2, 8, 4, 5, 6, 7 };
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].slot, expectedSlots[i]);
        EXPECT_EQ(log[i].data, &marker);
        EXPECT_EQ(log[i].classId, "Slots");
        EXPECT_EQ(log[i].client, client);
        EXPECT_EQ(log[i].status, IClient::statusAborted);
        EXPECT_EQ(log[i].reason, 17);
    }
    EXPECT_EQ(script.logouts.load(), 1);
    // The delivery's references are gone again.
    EXPECT_EQ(getRefCount(client), 1);
    releaseObject(client);
}

TEST(ClientTest, CallbacksMayChangeTheListDuringADelivery)
{
    ClientScript script;
    IClient* client = boundClient(script, "Changes", emptyServerInfo);
    std::vector<Delivery> log;
    CStatusRecorder first(log, 0);
    CStatusRecorder detached(log, 1);
    CStatusRecorder late(log, 2);
    client->attachStatusProc(first.proc());
    client->attachStatusProc(detached.proc());
    // Runs inside the delivery, while position 0 is being called. It empties position 1 and fills
    // it again with late, so the delivery finds late there when it moves on.
    first.setAction([&] {
        client->detachStatusProc(detached.proc());
        client->attachStatusProc(late.proc());
    });
    client->abort(1);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].slot, 0);
    // The late callback took the slot the detached one left, not yet passed.
    EXPECT_EQ(log[1].slot, 2);
    releaseObject(client);
}

// An abort does not drop the caller's reference: destroyed stays at 0 until releaseObject gives
// back the last one.
TEST(ClientTest, AbortWithoutCallbacksOnlyLogsOut)
{
    ClientScript script;
    IClient* client = boundClient(script, "Quiet", emptyServerInfo);
    EXPECT_TRUE(client->abort(3));
    EXPECT_EQ(script.logouts.load(), 1);
    EXPECT_EQ(script.destroyed.load(), 0);
    releaseObject(client);
    EXPECT_EQ(script.destroyed.load(), 1);
}

// A waiting detach from another thread returns only once the running call
// has left; the delivering thread detaching with wait does not wait for itself.
TEST(ClientStatusList, WaitingDetachLetsARunningCallFinish)
{
    ClientScript script;
    IClient* client = boundClient(script, "Waiting", emptyServerInfo);
    TComPtr<IClient> holder(client, nullptr);
    // The extra reference lets both holder and the releaseObject at the end give one back.
    client->addRef();
    ClassID id = { "Waiting" };
    CClientStatusList list;
    std::vector<Delivery> log;
    CStatusRecorder blocking(log, 0);
    CStatusRecorder selfDetaching(log, 1);

    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    std::atomic<bool> finished{ false };
    // Runs on the delivering thread and keeps the callback open until the test sets release. The
    // wait gives up the mutex while it sleeps, so the test thread can take it.
    blocking.setAction([&] {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
        finished = true;
    });
    // The starting value is no result that detach is expected to give, so a detach that never ran
    // cannot pass the final check.
    int selfResult = -100;
    selfDetaching.setAction([&] { selfResult = list.detach(selfDetaching.proc(), true); });
    // attach returns the number of callbacks now in the list. These ASSERTs come before the
    // threads start, because one that fails returns from the test, and destroying an unjoined
    // std::thread ends the program.
    ASSERT_EQ(list.attach(blocking.proc()), 1);
    ASSERT_EQ(list.attach(selfDetaching.proc()), 2);

    std::thread delivering([&] { list.deliver(nullptr, id, holder, IClient::statusAborted, 5); });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return entered; });
    }
    std::atomic<int> detacherId{ 0 };
    std::atomic<bool> returned{ false };
    bool finishedAtReturn = false;
    int detached = -100;
    std::thread detacher([&] {
        // The kernel's thread id is needed, since it names the directory under /proc/self/task;
        // std::thread's own id does not.
        detacherId = static_cast<int>(syscall(SYS_gettid));
        detached = list.detach(blocking.proc(), true);
        // Sampled directly after detach returns. Read any later, the callback could have finished
        // in the meantime and hidden a detach that did not wait.
        finishedAtReturn = finished;
        returned = true;
    });
    // The callback is let go once the detacher waits inside detach, which
    // sleeps between its looks at the running call; a detach that does not
    // wait returns instead.
    EXPECT_TRUE(Orvik::Test::eventually([&] {
        int id = detacherId;
        if (returned || id == 0) {
            return returned.load();
        }
        std::string call = Orvik::Test::readFile("/proc/self/task/" + std::to_string(id) + "/syscall");
        // The file starts with the number of the system call the thread is blocked in. The space
        // after the number stops 35 from matching 350.
        return call.rfind(std::to_string(SYS_clock_nanosleep) + " ", 0) == 0
            || call.rfind(std::to_string(SYS_nanosleep) + " ", 0) == 0;
    }));
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
        changed.notify_all();
    }
    // Both joins come before the plain variables written by the threads are read, which makes
    // those reads well ordered.
    detacher.join();
    delivering.join();
    EXPECT_TRUE(finishedAtReturn) << "the detach returned while the callback still ran";
    // Whichever detach came first leaves the other's count.
    EXPECT_TRUE((detached == 1 && selfResult == 0) || (detached == 0 && selfResult == 1))
        << detached << " " << selfResult;
    // By now both callbacks are gone: an unknown callback gives -1, while an empty one has an
    // error value of its own.
    EXPECT_EQ(list.detach(blocking.proc(), true), -1);
    EXPECT_EQ(list.detach(IClient::StatusProc(), true), CClientStatusList::errorEmpty);
    holder = TComPtr<IClient>();
    releaseObject(client);
}
