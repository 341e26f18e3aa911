/*
 * Drives whole browsers through the public interface and checks what the client is told and what
 * the pages do. The fixture supplies a running engine, a parent widget and a recording client, and
 * Open and Report load a page and bring a value back from its script. Creation, loading and
 * closing happen in later passes of the event loop, so the tests pump until the client has
 * recorded the event, and wait a fixed time where nothing should happen. Tests with several rounds
 * take a new client for each, so that its records start empty.
 */
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QWebHistory>
#include <QWebSettings>
#include <QWebView>

#include "platform/browser/tests/EngineTest.h"
#include "platform/browser/tests/PageServer.h"
#include "platform/browser/tests/TestApplication.h"

namespace {

::testing::Environment* const application = ::testing::AddGlobalTestEnvironment(new QTestApplication);

using Browser = EngineTest;

// The order matters: the first refusal needs the fixture's engine running, the next ones need it
// shut down, and the last three need it running again so that only the arguments can be at fault.
TEST_F(Browser, EngineAndBrowserRefusals)
{
    CefSettings threaded;
    threaded.multi_threaded_message_loop = true;
    EXPECT_FALSE(CefInitialize(CefSettings(), nullptr)) << "already running";
    CefShutdown();
    EXPECT_FALSE(CefInitialize(threaded, nullptr));
    CefSettings foreign;
    // Nothing but the size differs from the defaults, so the refusal can only come from it. The
    // browser settings below are tested the same way.
    foreign.size = 8;
    EXPECT_FALSE(CefInitialize(foreign, nullptr));

    CefWindowInfo info;
    info.SetAsChild(m_parent, 0, 0, 10, 10);
    EXPECT_FALSE(CefBrowser::CreateBrowser(info, m_client, CefString(), CefBrowserSettings())) << "not running";
    ASSERT_TRUE(CefInitialize(CefSettings(), nullptr));
    CefBrowserSettings odd;
    odd.size = 8;
    EXPECT_FALSE(CefBrowser::CreateBrowser(info, m_client, CefString(), odd));
    EXPECT_FALSE(CefBrowser::CreateBrowser(CefWindowInfo(), m_client, CefString(), CefBrowserSettings()));
    EXPECT_FALSE(CefBrowser::CreateBrowser(info, nullptr, CefString(), CefBrowserSettings()));
}

TEST_F(Browser, ABrowserComesInALaterPassInsideItsParent)
{
    CefWindowInfo info;
    info.SetAsChild(m_parent, 10, 20, 200, 100);
    ASSERT_TRUE(CefBrowser::CreateBrowser(info, m_client, CefString(), CefBrowserSettings()));
    // CreateBrowser only accepts the order; the client hears of the browser in the next pass of
    // the message loop.
    EXPECT_TRUE(m_client->m_created.empty());
    CefDoMessageLoopWork();
    ASSERT_EQ(m_client->m_created.size(), 1u);
    CefRefPtr<CefBrowser> browser = m_client->m_created.front();
    EXPECT_FALSE(browser->IsPopup());
    EXPECT_NE(browser->GetIdentifier(), 0);
    ASSERT_NE(browser->GetWindowHandle(), nullptr);
    EXPECT_EQ(browser->GetWindowHandle()->parentWidget(), m_parent.data());
    EXPECT_EQ(browser->GetWindowHandle()->geometry(), QRect(10, 20, 200, 100));
    EXPECT_TRUE(browser->GetMainFrame()->IsMain());
    EXPECT_TRUE(browser->GetMainFrame()->GetName().empty());
}

TEST_F(Browser, SettingsReachThePage)
{
    CefBrowserSettings settings;
    settings.drag_drop_disabled = true;
    settings.java_disabled = true;
    settings.universal_access_from_file_urls_allowed = true;
    settings.text_area_resize_disabled = true;
    settings.webgl_disabled = true;
    settings.history_disabled = true;
    CefWindowInfo info;
    info.SetAsChild(m_parent, 0, 0, 100, 100);
    ASSERT_TRUE(CefBrowser::CreateBrowser(info, m_client, CefString(), settings));
    ASSERT_TRUE(pumpUntil([&] { return !m_client->m_created.empty(); }));
    QWebView* view = qobject_cast<QWebView*>(m_client->m_created.front()->GetWindowHandle());
    ASSERT_NE(view, nullptr);
    QWebSettings* web = view->page()->settings();
    // Settings left at their defaults are checked along with the changed ones. File access is on
    // although only the universal setting was given, because applySettings lets that one include
    // it.
    struct Case {
        QWebSettings::WebAttribute attribute;
        bool on;
    } cases[] = {
        {QWebSettings::JavaEnabled, false},
        {QWebSettings::PluginsEnabled, true},
        {QWebSettings::WebGLEnabled, false},
        {QWebSettings::LocalContentCanAccessRemoteUrls, true},
        {QWebSettings::LocalContentCanAccessFileUrls, true},
        {QWebSettings::XSSAuditingEnabled, false},
        {QWebSettings::WebSecurityEnabled, true},
        {QWebSettings::JavascriptCanOpenWindows, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(web->testAttribute(c.attribute), c.on) << c.attribute;
    }
    EXPECT_FALSE(view->acceptDrops());
    EXPECT_EQ(view->page()->history()->maximumItemCount(), 0);
    // The style sheet is a data URL: what follows the first comma is the base64 text, which is
    // decoded to look for the rule.
    EXPECT_TRUE(QByteArray::fromBase64(web->userStyleSheetUrl().toString().section(',', 1).toLatin1())
                    .contains("resize: none"));
}

// Two servers stand for two origins. The same request runs in both rounds and only
// web_security_disabled differs: the page reports the other server's payload when it is set, and
// the error event when it is not.
TEST_F(Browser, RequestsMayGoToOtherOriginsWhenWebSecurityIsOff)
{
    PageServer site;
    PageServer other;
    site.m_replies["/page"] = {200, "<p>page</p>"};
    other.m_replies["/data"] = {200, "payload"};
    for (bool securityOff : {false, true}) {
        SCOPED_TRACE(securityOff);
        m_client = new TestClient;
        CefBrowserSettings settings;
        settings.web_security_disabled = securityOff;
        CefWindowInfo info;
        info.SetAsChild(m_parent, 0, 0, 100, 100);
        ASSERT_TRUE(CefBrowser::CreateBrowser(info, m_client, site.Url("/page").toStdString(), settings));
        // The script must run in the loaded document, so the main load has to end before Report is
        // called.
        ASSERT_TRUE(pumpUntil([&] { return m_client->m_mainLoads > 0; }));
        CefRefPtr<CefBrowser> browser = m_client->m_created.front();
        CefString seen = Report(browser, ("var x = new XMLHttpRequest();"
                                          "x.onload = function () { probe.report(x.responseText); };"
                                          "x.onerror = function () { probe.report('refused'); };"
                                          "x.open('GET', '" + other.Url("/data").toStdString() + "'); x.send();"));
        EXPECT_EQ(seen.ToString(), securityOff ? "payload" : "refused");
        browser->CloseBrowser();
        ASSERT_TRUE(pumpUntil([&] { return !m_client->m_closed.empty(); }));
    }
}

TEST_F(Browser, PopUpsAreBrowsersOfTheirOwn)
{
    CefRefPtr<CefBrowser> opener = Open("data:text/html,<p>opener</p>");
    ASSERT_TRUE(opener);
    opener->GetMainFrame()->ExecuteJavaScript("window.open('data:text/html,<p>pop</p>')", CefString(), 0);
    // The opener is the first entry, so the second is the pop-up. Both report to the same client.
    ASSERT_TRUE(pumpUntil([&] { return m_client->m_created.size() == 2; }));
    CefRefPtr<CefBrowser> popup = m_client->m_created[1];
    EXPECT_TRUE(popup->IsPopup());
    EXPECT_NE(popup->GetIdentifier(), opener->GetIdentifier());
    EXPECT_EQ(popup->GetWindowHandle()->parentWidget(), nullptr);
    popup->GetMainFrame()->ExecuteJavaScript("window.close()", CefString(), 0);
    ASSERT_TRUE(pumpUntil([&] { return !m_client->m_closed.empty(); }));
    // Closing by script reaches CloseBrowser of the pop-up's own page, so exactly one identifier
    // is recorded and the opener keeps its main frame.
    EXPECT_EQ(m_client->m_closed, std::vector<int>{popup->GetIdentifier()});
    EXPECT_TRUE(opener->GetMainFrame());
}

// Covers both answers a client can give to the close question. In the first round the engine
// destroys the view; in the second the client keeps the window, and the end is reported only when
// the parent widget is deleted.
TEST_F(Browser, ClosingAsksTheClientThenEnds)
{
    for (bool closeItself : {false, true}) {
        SCOPED_TRACE(closeItself);
        // The first round deletes the parent, and the pointer then reads null, so the second round
        // needs a new one.
        if (m_parent == nullptr) {
            m_parent = new QWidget;
        }
        m_client = new TestClient;
        m_client->m_closeItself = closeItself;
        CefRefPtr<CefBrowser> browser = Open("data:text/html,<p>page</p>");
        ASSERT_TRUE(browser);
        QPointer<QWidget> view = browser->GetWindowHandle();
        browser->CloseBrowser();
        EXPECT_TRUE(m_client->m_doClose.empty()) << "closing waits for the next pass";
        ASSERT_TRUE(pumpUntil([&] { return !m_client->m_doClose.empty(); }));
        // Gives a wrong close time to show in the second round, where nothing should be closed
        // yet.
        QTest::qWait(50);
        EXPECT_EQ(m_client->m_closed.size(), closeItself ? 0u : 1u);
        EXPECT_EQ(view.isNull(), !closeItself);
        // A client that closes the window itself hears of the end when it goes.
        delete m_parent;
        // Checked in both rounds: deleting the parent brings the missing report in the second and
        // must not add another in the first.
        EXPECT_EQ(m_client->m_closed, std::vector<int>{browser->GetIdentifier()});
        EXPECT_FALSE(browser->GetMainFrame());
        EXPECT_EQ(browser->GetWindowHandle(), nullptr);
    }
}

TEST_F(Browser, ShutDownClosesWhatIsLeft)
{
    CefRefPtr<CefBrowser> browser = Open("data:text/html,<p>page</p>");
    ASSERT_TRUE(browser);
    QPointer<QWidget> view = browser->GetWindowHandle();
    // No pumping follows, so the report to the client and the end of the view must both happen
    // before CefShutdown returns.
    CefShutdown();
    EXPECT_EQ(m_client->m_closed, std::vector<int>{browser->GetIdentifier()});
    EXPECT_TRUE(view.isNull());
}

// The program ends the application's event loop at every logout and runs
// another for the next login, with the same engine and its browsers.
TEST_F(Browser, PageTimersOutliveTheEndOfAnEventLoop)
{
    CefRefPtr<CefBrowser> browser = Open("data:text/html,<p>page</p>");
    ASSERT_TRUE(browser);
    // The quit is queued first, because it works only on a running loop: exec starts, handles it
    // and returns. The page timer set afterwards must still fire.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    CefString seen = Report(browser, "setTimeout(function () { probe.report('timer'); }, 100)");
    EXPECT_EQ(seen.ToString(), "timer");
}

TEST_F(Browser, LoadErrorsShowTheClientsTextOrTheEngines)
{
    for (const char* own : {"", "own error text"}) {
        SCOPED_TRACE(own);
        m_client = new TestClient;
        m_client->m_errorText = own;
        CefRefPtr<CefBrowser> browser = Open("file:///nonexistent/page.html");
        ASSERT_TRUE(browser);
        CefString text = Report(browser, "probe.report(document.body.textContent)");
        if (*own != 0) {
            EXPECT_EQ(text.ToString(), own);
        } else {
            // The built-in error page contains the address that failed, which tells it from the
            // client's own text.
            EXPECT_NE(text.ToString().find("nonexistent/page.html"), std::string::npos) << text.ToString();
        }
        // In both rounds the frame keeps the failed address, since the error page is given it as
        // its base.
        EXPECT_EQ(browser->GetMainFrame()->GetURL(), CefString("file:///nonexistent/page.html"));
        browser->CloseBrowser();
        ASSERT_TRUE(pumpUntil([&] { return !m_client->m_closed.empty(); }));
    }
}

// The first part drags out of the page, the second drags data in. The plain text lies below the
// link, so the press at y = 125 hits neither a link nor a selection and is no candidate for a
// drag.
TEST_F(Browser, DragsAreAskedAboutAndRefused)
{
    CefRefPtr<CefBrowser> browser =
        Open("data:text/html,<body style='margin:0'><a href='http://link.invalid/' style='font-size:40px'>link</a>"
             "<p style='margin-top:100px'>text</p></body>");
    ASSERT_TRUE(browser);
    QWidget* view = browser->GetWindowHandle();
    // Pressing on plain text and moving selects: no drag to ask about.
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(5, 125));
    QTest::mouseMove(view, QPoint(60, 125));
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(60, 125));
    EXPECT_TRUE(m_client->m_dragsOut.empty());
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    // Built by hand so that it carries the left button as held, which mouseMoveEvent requires. It
    // lies 100 pixels from the press and is sent twice, to show that the second move does not ask
    // again.
    QMouseEvent move(QEvent::MouseMove, QPoint(80, 60), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    QApplication::sendEvent(view, &move);
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(80, 60));
    EXPECT_EQ(m_client->m_dragsOut, std::vector<CefString>{"http://link.invalid/"}) << "asked once per press";
    EXPECT_EQ(view->findChild<QDrag*>(), nullptr) << "the engine never started the drag";

    QMimeData data;
    // One local file and one web link, so that refuseDrop sorts them into the two fields of the
    // drag data.
    data.setUrls({QUrl("file:///tmp/a.txt"), QUrl("http://link.invalid/b")});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &enter);
    EXPECT_FALSE(enter.isAccepted());
    ASSERT_EQ(m_client->m_dragsIn.size(), 1u);
    EXPECT_EQ(m_client->m_dragsIn[0].fileNames, std::vector<CefString>{"/tmp/a.txt"});
    EXPECT_EQ(m_client->m_dragsIn[0].linkUrl, CefString("http://link.invalid/b"));
}

TEST_F(Browser, EveryDocumentIsAskedForAndRefusedOnesAreNotLoaded)
{
    PageServer site;
    // Each inner document reports its name when its script runs, so the reports show which of them
    // really loaded, apart from which were asked about.
    site.m_replies["/page"] = {200, "<iframe src='/refused'></iframe><iframe src='/shown'></iframe>"};
    site.m_replies["/refused"] = {200, "<script>probe.report('refused')</script>"};
    site.m_replies["/shown"] = {200, "<script>probe.report('shown')</script>"};
    m_client->m_refused = "refused";
    std::string page = site.Url("/page").toStdString();
    CefRefPtr<CefBrowser> browser = Open(page.c_str());
    ASSERT_TRUE(browser);
    std::vector<std::pair<CefString, bool>> asked = {
        {page, true}, {site.Url("/refused").toStdString(), false}, {site.Url("/shown").toStdString(), false}};
    EXPECT_EQ(m_client->m_browsed, asked);
    EXPECT_EQ(m_client->m_reports, std::vector<CefString>{"shown"});

    browser->GetMainFrame()->LoadURL(site.Url("/refused").toStdString());
    browser->GetMainFrame()->ExecuteJavaScript("window.open('/refused')", CefString(), 0);
    // Three questions came from the first page and its two frames, the fourth from LoadURL and the
    // fifth from the pop-up's own document. The opener's request for a new window has no frame and
    // is not asked about.
    ASSERT_TRUE(pumpUntil([&] { return m_client->m_browsed.size() == 5; }));
    // A refusal has no event to wait for, so a load that went ahead by mistake gets this time to
    // show up in the counts.
    runFor(200);
    EXPECT_EQ(m_client->m_mainLoads, 1) << "no load follows a refusal";
    EXPECT_EQ(m_client->m_reports, std::vector<CefString>{"shown"});
    EXPECT_EQ(browser->GetMainFrame()->GetURL(), CefString(page));
}

TEST_F(Browser, NamedFramesAreListedInDocumentOrder)
{
    // The inner iframe is percent-encoded so that it belongs to the document of frame a and not to
    // the outer page. The order expected is depth first: a, then its child inner, then b, then the
    // unnamed frame.
    CefRefPtr<CefBrowser> browser = Open("data:text/html,<iframe name='a' src='data:text/html,"
                                         "%3Ciframe name=%22inner%22%3E%3C/iframe%3E'></iframe><iframe name='b'>"
                                         "</iframe><iframe></iframe>");
    ASSERT_TRUE(browser);
    // The nested frame exists only after the document of a has been parsed, so the list is polled
    // until it has four names.
    ASSERT_TRUE(pumpUntil([&] {
        std::vector<CefString> names;
        browser->GetFrameNames(names);
        return names.size() == 4;
    }));
    std::vector<CefString> names;
    browser->GetFrameNames(names);
    EXPECT_EQ(names[0], CefString("a"));
    EXPECT_EQ(names[1], CefString("inner"));
    EXPECT_EQ(names[2], CefString("b"));
    EXPECT_FALSE(names[3].empty()) << "an unnamed frame gets a name of its own";
    // Each listed name, the made-up one included, must lead back to a frame with that same name.
    for (const CefString& name : names) {
        ASSERT_TRUE(browser->GetFrame(name));
        EXPECT_EQ(browser->GetFrame(name)->GetName(), name);
        EXPECT_FALSE(browser->GetFrame(name)->IsMain());
    }
    EXPECT_FALSE(browser->GetFrame("missing"));
}

} // namespace
