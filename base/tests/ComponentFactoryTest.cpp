/*
 * Tests how a factory is found by interface id and class id, and how clients are created, logged
 * in and shared when the lookup also names a server. Fake factories register themselves for as
 * long as they live, and the tests call getComponentFactory directly or through
 * createComponentObject and getComponentInstance. The results show in returned pointers, reference
 * counts, the last error, printed notices and the script's counters. The registry and the client
 * list outlast a single test, so the tests use interface ids, class ids or server addresses of
 * their own to keep out of each other's way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/Component/ClientFactory.h"
#include "base/Component/ComPtr.h"
#include "base/Component/ComponentError.h"
#include "base/Component/ComponentFactory.h"
#include "base/Infra3/Error.h"
#include "base/tests/ComponentSupport.h"
#include "base/tests/PrintCapture.h"

using namespace Orvik::Component;
using Orvik::Infra::getLastError;
using Orvik::Infra::setLastError;
using Orvik::Test::ClientScript;
using Orvik::Test::CFakeClientFactory;
using Orvik::Test::clientId;
using Orvik::Test::CTestWidgetFactory;
using Orvik::Test::ITestWidget;
using Orvik::Test::server;

namespace {

// A plain factory of some interface, registered by the test itself.
class CPlainFactory : public IFactoryUnknown {
public:
    // Keeps the pointer without copying the text, so the id must live as long as the factory; the
    // tests pass literals.
    explicit CPlainFactory(const char* classId) : m_classId(classId) {}
    const char* getClassID() override { return m_classId; }

private:
    const char* m_classId;
};

} // namespace

TEST(ComponentFactoryTest, LookupByInterfaceAndClass)
{
    CPlainFactory first("Local");
    CPlainFactory second("Local");
    CPlainFactory other("Other");
    // The registry hands back this very address, so a factory on the stack must be replaced or
    // unregistered before the test returns.
    first.registerFor("LookupIface");
    other.registerFor("LookupIface");

    const struct {
        const char* name;
        const char* iid;
        const char* classId;
        IFactoryUnknown* factory;
        int error;
    } cases[] = {
        { "registered", "LookupIface", "Local", &first, 0 },
        { "second class", "LookupIface", "Other", &other, 0 },
        { "interface differs in case", "lookupiface", "Local", nullptr, errorInterfaceNotFound },
        { "unknown interface", "NoSuchIface", "Local", nullptr, errorInterfaceNotFound },
        { "unknown class", "LookupIface", "local", nullptr, errorClassNotFound },
    };
    for (const auto& c : cases) {
        // Reset for each row, because a lookup that succeeds is expected to show 0 and not the
        // error of an earlier row.
        setLastError(0);
        // A value that is neither null nor a real client, and is not dereferenced. It shows that
        // the lookup clears the output itself, also when it fails.
        IClient* client = reinterpret_cast<IClient*>(1);
        ClassID classId = { c.classId };
        EXPECT_EQ(getComponentFactory(c.iid, classId, emptyServerInfo, client), c.factory) << c.name;
        EXPECT_EQ(client, nullptr) << c.name;
        EXPECT_EQ(getLastError(), c.error) << c.name;
    }

    // A second registration under the same ids replaces the first; the id is listed once.
    second.registerFor("LookupIface");
    // Both ids are compared with case, as the rows above show, and the interface is looked up
    // first: "local" under a known interface is a class error, not an interface error.
    IClient* client = nullptr;
    EXPECT_EQ(getComponentFactory("LookupIface", localClassId, emptyServerInfo, client), &second);
    {
        ClassIDList ids("LookupIface");
        ASSERT_EQ(ids.size(), 2);
        EXPECT_EQ(ids[0], "Local");
        EXPECT_EQ(ids[1], "Other");
    }

    // Unregistered: no factory and no error code, but the class id stays listed.
    second.unregisterFor("LookupIface");
    setLastError(0);
    EXPECT_EQ(getComponentFactory("LookupIface", localClassId, emptyServerInfo, client), nullptr);
    EXPECT_EQ(getLastError(), 0);
    ClassIDList ids("LookupIface");
    EXPECT_EQ(ids.size(), 2);
    EXPECT_EQ(ClassIDList("NoSuchIface").size(), 0);
    // first needs no such call, since second took over its entry and was unregistered above.
    other.unregisterFor("LookupIface");
}

TEST(ComponentFactoryTest, RegisteringRegistersTheErrorTextsOnce)
{
    CPlainFactory factory("Local");
    factory.registerFor("TextsIface");
    EXPECT_STREQ(Orvik::Infra::getErrorText(errorInterfaceNotFound), "Component error: interface not found!");
    EXPECT_STREQ(Orvik::Infra::getErrorText(errorLoginChallenge), "Component error: login challenge!");
    // If the second registration wrote the texts again, it would overwrite this one. The new text
    // stays for the rest of the run, which later tests tolerate because they compare codes only.
    Orvik::Infra::setErrorText(errorClassNotFound, "replaced");
    factory.registerFor("TextsIface");
    EXPECT_STREQ(Orvik::Infra::getErrorText(errorClassNotFound), "replaced");
    EXPECT_STREQ(Orvik::Infra::getErrorText(errorNotSupported), "");
    factory.unregisterFor("TextsIface");
}

TEST(ComponentFactoryTest, ClientInterfaceGivesTheSharingWrapperWithoutAClient)
{
    ClientScript script;
    CFakeClientFactory factory("WrapClass", script);
    ServerInfo info = server("10.0.0.2", 80);
    ClassID classId = { "WrapClass" };
    IClient* client = nullptr;
    IFactoryUnknown* first = getComponentFactory(IClient::iid(), classId, info, client);
    ASSERT_NE(first, nullptr);
    // The registered factory is not handed out itself. A wrapper stands in front of it, and the
    // same one comes back whichever server or client id is asked for.
    EXPECT_NE(first, &factory);
    EXPECT_NE(dynamic_cast<IClientFactoryWrap*>(first), nullptr);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(getComponentFactory(IClient::iid(), classId, emptyServerInfo, client), first);
    // The fake clients' ids start at 101, so 5 belongs to none of them; the wrapper is still
    // returned.
    EXPECT_EQ(getComponentFactory(IClient::iid(), classId, 5, client), first);
    EXPECT_EQ(script.created.load(), 0);
    EXPECT_EQ(script.logins.load(), 0);
}

TEST(ComponentFactoryTest, TypedCreationHandsOutCountedObjects)
{
    CTestWidgetFactory factory("Local");
    {
        // With emptyServerInfo no client takes part, so the pointer carries only the widget and
        // getClient gives null.
        TComPtr<ITestWidget> widget = createComponentObject<ITestWidget>(localClassId, emptyServerInfo, 7);
        ASSERT_NE(widget.get(), nullptr);
        EXPECT_EQ(widget->value(), 7);
        EXPECT_EQ(widget.getClient(), nullptr);
        EXPECT_EQ(getRefCount(widget.get()), 1);
        TComPtr<ITestWidget> copy = widget;
        EXPECT_EQ(getRefCount(widget.get()), 2);
        TComPtr<ITestWidget> assigned;
        assigned = copy;
        EXPECT_EQ(getRefCount(widget.get()), 3);
        // Assigning a pointer to the object it already holds must leave the count at 3: widget,
        // copy and assigned. All three end with the block, which destroys the widget once.
        assigned = widget;
        EXPECT_EQ(getRefCount(widget.get()), 3);
    }
    EXPECT_EQ(factory.destroyed.load(), 1);

    {
        TComPtr<ITestWidget> a = getComponentInstance<ITestWidget>(localClassId, emptyServerInfo, 1);
        TComPtr<ITestWidget> b = getComponentInstance<ITestWidget>(localClassId, emptyServerInfo, 2);
        ASSERT_NE(a.get(), nullptr);
        EXPECT_EQ(a.get(), b.get());
        // The factory holds no reference to its shared widget, so only a and b are counted, and
        // the widget is destroyed when both are gone.
        EXPECT_EQ(getRefCount(a.get()), 2);
    }
    EXPECT_EQ(factory.destroyed.load(), 2);

    ClassID unknown = { "NoSuchClass" };
    TComPtr<ITestWidget> none = createComponentObject<ITestWidget>(unknown, emptyServerInfo, 1);
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_EQ(getLastError(), errorClassNotFound);
}

// Widgets of class "Srv" work with a client of class "Srv" for their server.
class ServerComponentTest : public testing::Test {
protected:
    // Declared first, so it is built before the factories that refer to it and destroyed after
    // them. GoogleTest makes a new fixture for each test, so the counters start at 0 and the
    // factories are registered anew.
    ClientScript script;
    CFakeClientFactory clientFactory{ "Srv", script };
    CTestWidgetFactory widgetFactory{ "Srv" };
    ClassID classId = { "Srv" };
};

TEST_F(ServerComponentTest, OneLoggedInClientPerServerIsShared)
{
    ServerInfo info = server("10.0.0.3", 554);
    // A separate record with the same contents, which shows that clients are matched by what the
    // record says and not by its address.
    ServerInfo equal = server("10.0.0.3", 554);
    TComPtr<ITestWidget> first = createComponentObject<ITestWidget>(classId, info, 1);
    ASSERT_NE(first.get(), nullptr);
    IClient* client = first.getClient();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(clientIsLogined(client));
    // The one reference belongs to first, which holds the client together with the widget.
    EXPECT_EQ(getRefCount(client), 1);
    EXPECT_EQ(script.logins.load(), 1);
    // The factory ran with the client's id bound to the thread.
    EXPECT_EQ(widgetFactory.threadClientIdAtCreate.load(), clientId(client));

    {
        TComPtr<ITestWidget> second = createComponentObject<ITestWidget>(classId, equal, 2);
        EXPECT_EQ(second.getClient(), client);
        EXPECT_EQ(getRefCount(client), 2);
        EXPECT_EQ(script.logins.load(), 1);
        EXPECT_EQ(script.created.load(), 1);
        TComPtr<ITestWidget> elsewhere = createComponentObject<ITestWidget>(classId, server("10.0.0.4", 554), 3);
        // Another address means another client with a login of its own. It goes away at the end of
        // this block, which accounts for the first of the two logouts counted below.
        EXPECT_NE(elsewhere.getClient(), client);
    }
    EXPECT_EQ(getRefCount(client), 1);

    // Access binds the client's id to the calling thread; other threads keep theirs.
    std::thread([&] {
        EXPECT_EQ(getThreadClientId(), 0);
        EXPECT_EQ(first->value(), 1);
        EXPECT_EQ(getThreadClientId(), clientId(client));
        // A widget without a client leaves the thread's binding alone: after this access the
        // thread still has the id bound by first.
        TComPtr<ITestWidget> serverless(new Orvik::Test::CTestWidget(widgetFactory.destroyed, 4), nullptr);
        EXPECT_EQ(serverless->value(), 4);
        EXPECT_EQ(getThreadClientId(), clientId(client));
    }).join();

    // The last holder logs the client out and destroys it.
    int destroyedBefore = script.destroyed;
    first = TComPtr<ITestWidget>();
    EXPECT_EQ(script.logouts.load(), 2);
    EXPECT_EQ(script.destroyed.load(), destroyedBefore + 1);
}

TEST_F(ServerComponentTest, BrokenClientIsLoggedInAgain)
{
    ServerInfo info = server("10.0.0.5", 554);
    TComPtr<ITestWidget> first = createComponentObject<ITestWidget>(classId, info, 1);
    IClient* client = first.getClient();
    ASSERT_NE(client, nullptr);

    // Nothing happens until the next lookup checks the client. That lookup finds it broken and
    // logs in again on the same object, so logins goes from 1 to 2 and first keeps a working
    // client.
    script.broken = true;
    TComPtr<ITestWidget> second = createComponentObject<ITestWidget>(classId, info, 2);
    EXPECT_EQ(second.getClient(), client);
    EXPECT_EQ(script.logins.load(), 2);
    EXPECT_TRUE(clientIsLogined(client));

    // A failed re-login gives nothing, and the client stays marked broken.
    script.loginResult = false;
    PrintCapture capture;
    TComPtr<ITestWidget> third = createComponentObject<ITestWidget>(classId, info, 3);
    EXPECT_EQ(third.get(), nullptr);
    EXPECT_EQ(third.getClient(), nullptr);
    EXPECT_TRUE(clientIsBroken(client));
    // Only first and second are counted, so the failed lookup has given back the reference it
    // took.
    EXPECT_EQ(getRefCount(client), 2);
    EXPECT_TRUE(capture.contains("iid=TestWidget could not been got because re-log failed.\n")) << capture.text();

    // A broken client is found again and logged in by the next lookup.
    script.broken = false;
    script.loginResult = true;
    TComPtr<ITestWidget> fourth = createComponentObject<ITestWidget>(classId, info, 4);
    EXPECT_EQ(fourth.getClient(), client);
    EXPECT_TRUE(clientIsLogined(client));
    EXPECT_EQ(getRefCount(client), 3);
}

TEST_F(ServerComponentTest, FirstLoginFailureKeepsTheClientListedForARetry)
{
    ServerInfo info = server("10.0.0.6", 554);
    // The new client's first login fails, but the object is kept in the list with the list's own
    // reference.
    script.loginResult = false;
    PrintCapture capture;
    TComPtr<ITestWidget> failed = createComponentObject<ITestWidget>(classId, info, 1);
    EXPECT_EQ(failed.get(), nullptr);
    EXPECT_TRUE(capture.contains("iid=TestWidget could not been generated because log failed.\n")) << capture.text();

    // Looks the client up without adding a reference: the count checked below is still the 1 that
    // belongs to the list.
    IClient* listed = CClientInstanceList::instance()->findAliveClientInstance(classId, info);
    ASSERT_NE(listed, nullptr);
    EXPECT_TRUE(clientIsCreated(listed));
    EXPECT_EQ(getRefCount(listed), 1);

    capture.clear();
    TComPtr<ITestWidget> again = createComponentObject<ITestWidget>(classId, info, 2);
    EXPECT_EQ(again.get(), nullptr);
    EXPECT_TRUE(capture.contains("iid=TestWidget could not been got because log failed.\n")) << capture.text();
    // The second attempt reused the listed client instead of making another. Its notice says
    // "got", where the attempt that made the client said "generated".
    EXPECT_EQ(script.created.load(), 1);

    script.loginResult = true;
    TComPtr<ITestWidget> retried = createComponentObject<ITestWidget>(classId, info, 3);
    ASSERT_NE(retried.get(), nullptr);
    EXPECT_EQ(retried.getClient(), listed);
    // The list's own reference went with the first use.
    EXPECT_EQ(getRefCount(listed), 1);
    // Two failed logins and one that worked, all on the same client.
    EXPECT_EQ(script.logins.load(), 3);
}

TEST_F(ServerComponentTest, NoClientForTheClass)
{
    PrintCapture capture;
    ClassID noClient = { "NoClientClass" };
    IClient* client = nullptr;
    setLastError(0);
    EXPECT_EQ(getComponentFactory(ITestWidget::iid(), noClient, server("10.0.0.7", 1), client), nullptr);
    EXPECT_EQ(getLastError(), errorClientNotFound);
    EXPECT_TRUE(capture.contains("iid (TestWidget) could not been got because clientInstance could not be created.\n"))
        << capture.text();

    // Here a client factory exists but returns null, which gives a different error from having no
    // client factory for the class.
    script.createNothing = true;
    setLastError(0);
    EXPECT_EQ(getComponentFactory(ITestWidget::iid(), classId, server("10.0.0.7", 1), client), nullptr);
    EXPECT_EQ(getLastError(), errorClientNotExist);
    EXPECT_EQ(client, nullptr);
}

TEST_F(ServerComponentTest, ComponentOfAnUnknownInterfaceReleasesTheClient)
{
    ServerInfo info = server("10.0.0.8", 554);
    TComPtr<ITestWidget> holder = createComponentObject<ITestWidget>(classId, info, 1);
    IClient* client = holder.getClient();
    ASSERT_NE(client, nullptr);
    IClient* out = nullptr;
    // The client for the server is found before the interface turns out to be unknown, so its
    // reference has to be given back; the count stays at the 1 held by holder.
    EXPECT_EQ(getComponentFactory("NoSuchIface", classId, info, out), nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(getRefCount(client), 1);
}

TEST_F(ServerComponentTest, LookupByClientId)
{
    ServerInfo info = server("10.0.0.9", 554);
    TComPtr<ITestWidget> holder = createComponentObject<ITestWidget>(classId, info, 1);
    IClient* client = holder.getClient();
    ASSERT_NE(client, nullptr);

    IClient* out = nullptr;
    EXPECT_EQ(getComponentFactory(ITestWidget::iid(), classId, clientId(client), out), &widgetFactory);
    EXPECT_EQ(out, client);
    EXPECT_EQ(getRefCount(client), 2);
    // A lookup by id hands out a counted reference through out, and the caller has to release it.
    releaseObject(out);

    EXPECT_EQ(getComponentFactory(ITestWidget::iid(), classId, 999999, out), nullptr);
    EXPECT_EQ(out, nullptr);
    // An id of -1 asks for no client and still gives the factory, while an id that matches no
    // client, such as 999999, gives nothing.
    EXPECT_EQ(getComponentFactory(ITestWidget::iid(), classId, -1, out), &widgetFactory);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(script.logins.load(), 1);
}

TEST(ComponentFactoryTest, EmptyServerInfoInvolvesNoClient)
{
    ClientScript script;
    // A client factory is registered for the class, so a lookup that wanted a client would find it
    // and raise created. The 0 below therefore shows that none was asked for.
    CFakeClientFactory clientFactory("Bare", script);
    CTestWidgetFactory widgetFactory("Bare");
    ClassID classId = { "Bare" };
    ServerInfo sameContent;
    TComPtr<ITestWidget> widget = createComponentObject<ITestWidget>(classId, emptyServerInfo, 1);
    ASSERT_NE(widget.get(), nullptr);
    EXPECT_EQ(widget.getClient(), nullptr);
    EXPECT_EQ(script.created.load(), 0);
    // Only the shared constant itself means "no server"; an equal record is a server.
    TComPtr<ITestWidget> withServer = createComponentObject<ITestWidget>(classId, sameContent, 2);
    EXPECT_NE(withServer.getClient(), nullptr);
    EXPECT_EQ(script.created.load(), 1);
}
