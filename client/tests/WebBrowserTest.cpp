/*
 * Drives the browser widget in a real window with the engine running, and checks what pages may
 * reach and what the widget reports. Pages call window.native.query, which ends in
 * RecordingBackend::OnQuery; there the call is recorded and, if the test set an answer, answered
 * within the same call. Load results come back as signals, which the tests catch with spies while
 * waitUntil runs the event loop. SetUp waits for SgnCanLoad before a test may load anything. Local
 * pages, a PageServer and an HttpServer supply the content, so that program pages can be set
 * against pages of other origins.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <vector>

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebElement>
#include <QWebFrame>
#include <QWebView>

#include "client/ClientHost.h"
#include "client/LocalData.h"
#include "client/Web.h"
#include "client/WebBrowser.h"
#include "client/tests/StubWindows.h"
#include "client/tests/WindowTest.h"
#include "platform/browser/tests/HttpServer.h"
#include "platform/browser/tests/PageServer.h"

namespace {

// The engine runs for every test of the process, started as a login cycle starts it.
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new QBrowserEnvironment(QWebStartParams{{QWeb::DefaultPluginPath(testFolder())}, QString()}));

// One call of a page's bridge. The comparison and PrintTo below let googletest compare whole lists
// of calls and print them readably when they differ.
struct Query {
    QString command;
    QString params;
};

bool operator==(const Query& a, const Query& b)
{
    return a.command == b.command && a.params == b.params;
}

void PrintTo(const Query& query, std::ostream* out)
{
    *out << "(" << query.command.toStdString() << ", " << query.params.toStdString() << ")";
}

// Keeps every query in the order of arrival. Without m_answer, or for commands it passes over, the
// result stays as the bridge handed it in.
class RecordingBackend : public IJavaScriptBackend {
public:
    void OnQuery(QString command, QString params, QString& result) override
    {
        // Recorded before the answer is made, so a query counts even while its answer is still
        // running, as in the test that closes from inside a query.
        m_queries.push_back({command, params});
        if (m_answer) {
            m_answer(command, params, result);
        }
    }

    // Returns copies in order of arrival, so the list stays valid when later queries come in or
    // m_queries is cleared.
    std::vector<Query> Named(const QString& command) const
    {
        std::vector<Query> found;
        for (const Query& query : m_queries) {
            if (query.command == command) {
                found.push_back(query);
            }
        }
        return found;
    }

    std::vector<Query> m_queries;
    std::function<void(const QString&, const QString&, QString&)> m_answer;
};

// A window holding the browser widget as the web dialogs do.
class WebBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_window = new QWidget;
        QHBoxLayout* layout = new QHBoxLayout(m_window);
        layout->setSpacing(0);
        // Without margins the browser fills the window, and window coordinates are page
        // coordinates; the screenshot test reads its pixels by them.
        layout->setContentsMargins(0, 0, 0, 0);
        m_browser = new QWebBrowser;
        layout->addWidget(m_browser);
        m_browser->SetJavaScriptBackend(&m_backend);
        m_window->resize(640, 480);
        m_window->show();
        // The spy is set up after show(), which relies on the widget sending SgnCanLoad from a
        // later turn of the event loop and not from within show().
        QSignalSpy canLoad(m_browser, &QWebBrowser::SgnCanLoad);
        ASSERT_TRUE(waitUntil([&] { return canLoad.count() == 1; }));
    }

    // The pointer is null if the window has already deleted itself, and deleting null does
    // nothing.
    void TearDown() override { delete m_window; }

    // Loads the URL and waits for the end of the main frame's load.
    int Load(const QString& url)
    {
        // Connected before the load starts, so that no early end is missed. The result is the
        // status sent with SgnLoadEnd: 200 for a page that loaded, 0 after a load error, and -1 if
        // no end came in time.
        QSignalSpy end(m_browser, &QWebBrowser::SgnLoadEnd);
        m_browser->LoadUrl(url);
        if (!waitUntil([&] { return end.count() > 0; })) {
            return -1;
        }
        return end.first().first().toInt();
    }

    // Guarded pointers, which turn null when the window goes by itself; the closing test waits for
    // just that. The backend is a plain member and outlives the widget that refers to it, as
    // TearDown runs before the members are destroyed.
    QPointer<QWidget> m_window;
    QPointer<QWebBrowser> m_browser;
    RecordingBackend m_backend;
};

// The page sends the answer to "Echo" back as "Result", which shows that the answer was there when
// the call returned and that text outside ASCII survives both ways. The whole list is compared, so
// order and number of the queries count too.
TEST_F(WebBrowser, PageQueriesAreAnsweredAtOnce)
{
    m_backend.m_answer = [](const QString& command, const QString& params, QString& result) {
        if (command == "Echo") {
            result = "answer:" + params;
        }
    };
    EXPECT_EQ(Load(pageUrl("bridge.html")), 200);
    std::vector<Query> expected = {
        {"Echo", "text é 中"},
        {"Result", "answer:text é 中"},
        {"GetOS", ""},
        {"Number", ""},
        {"Kinds", ""},
        {"", "number command"},
        {"Extra", "one"},
    };
    EXPECT_EQ(m_backend.m_queries, expected);
}

TEST_F(WebBrowser, ScriptsRunInEveryNamedFrameThenInTheMainFrame)
{
    ASSERT_EQ(Load(pageUrl("frames.html")), 200);
    // Both child frames must have reported before scripts are sent, or a script could miss a frame
    // that is still loading.
    ASSERT_TRUE(waitUntil([&] { return m_backend.Named("FrameReady").size() == 2; }));
    // The script reports window.name, so the frames tell themselves apart; the main frame has no
    // name and reports "main". With mainFrameOnly set, "left" and "right" must stay silent.
    struct Case {
        bool mainFrameOnly;
        std::vector<Query> runs;
    } cases[] = {
        {false, {{"Ran", "left"}, {"Ran", "right"}, {"Ran", "main"}}},
        {true, {{"Ran", "main"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mainFrameOnly);
        m_backend.m_queries.clear();
        m_browser->RunJavaScript("window.native.query('Ran', window.name || 'main')", c.mainFrameOnly);
        EXPECT_TRUE(m_backend.m_queries.empty()) << "scripts run in a later pass";
        ASSERT_TRUE(waitUntil([&] { return m_backend.m_queries.size() >= c.runs.size(); }));
        // The wait above ends as soon as enough queries are in. This pause lets surplus ones
        // arrive, such as a child frame that ran the script although only the main frame should.
        QTest::qWait(100);
        EXPECT_EQ(m_backend.m_queries, c.runs);
    }
}

TEST_F(WebBrowser, LoadErrorsOfTheMainFrameReachTheWidget)
{
    // Listening on port 0 yields a port that was free, and leaving the block closes it again, so
    // the connection to it is refused.
    quint16 closedPort;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    // The refused connection is reported as -102 and the missing file as -6.
    struct Case {
        QString url;
        int code;
    } cases[] = {
        {QStringLiteral("http://127.0.0.1:%1/").arg(closedPort), -102},
        {pageUrl("missing.html"), -6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        QSignalSpy error(m_browser, &QWebBrowser::SgnLoadError);
        // A failed load still ends with SgnLoadEnd, with status 0, beside exactly one SgnLoadError
        // that carries the code, the URL and a text.
        EXPECT_EQ(Load(c.url), 0);
        ASSERT_EQ(error.count(), 1);
        EXPECT_EQ(error.first().value(0).toInt(), c.code);
        EXPECT_EQ(error.first().value(1).toString(), c.url);
        EXPECT_FALSE(error.first().value(2).toString().isEmpty());
    }
}

// The frame comes from the PageServer, whose port the program page gets as its query. The frame
// tries the bridge in its own window and in its parent's, then posts the outcome to the parent,
// which passes it on as "Report".
TEST_F(WebBrowser, FramesOfOtherOriginsGetNoAnswer)
{
    PageServer server;
    server.m_replies["/frame"] = {200, "<script>"
                                       "var own = window.native ? window.native.query('Probe', 'own') : 'unbound';"
                                       "var up; try { parent.native.query('Probe', 'parent'); up = 'reached'; }"
                                       "catch (e) { up = 'blocked'; }"
                                       "parent.postMessage('own=' + own + ';parent=' + up, '*');"
                                       "</script>"};
    // Every query that reaches the backend would be answered, so an empty result in the frame
    // means it was turned away and not merely left unanswered.
    m_backend.m_answer = [](const QString&, const QString&, QString& result) { result = "secret"; };
    ASSERT_EQ(Load(pageUrl("remote.html") + "?" + QString::number(server.Port())), 200);
    ASSERT_TRUE(waitUntil([&] { return !m_backend.Named("Report").empty(); }));
    // In its own window the call returns nothing, and reaching for the parent's bridge throws.
    EXPECT_EQ(m_backend.Named("Report").front().params, "own=;parent=blocked");
    EXPECT_TRUE(m_backend.Named("Probe").empty());
}

// The same probing page from the program's pages and from a folder of its
// own: brought in by a program page as a frame, in the page's place or as a
// pop-up, it reaches the bridge of every window only from the program's pages.
TEST_F(WebBrowser, FilePagesOfOtherFoldersReachNoBridge)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QString foreign = folder.path() + "/probe.html";
    ASSERT_TRUE(QFile::copy(testFolder() + "/pages/probe.html", foreign));
    // One URL travels inside the query or fragment of another, where a bare '?', '#' or '&' would
    // be misread. The child's URL is nested twice and so encoded twice: '/' becomes %2F and then
    // %252F.
    auto encoded = [](const QString& url) { return QString::fromLatin1(QUrl::toPercentEncoding(url)); };
    QString child = "?" + encoded(pageUrl("frame.html"));
    // The mode is how foreign.html brings in the probe, and answered lists the windows whose
    // bridge it reached, in order. The program's copy gets through in each mode, the identical
    // copy in the temporary folder in none, so the folder alone makes the difference.
    struct Case {
        const char* mode;
        QString probe;
        QString answered;
    } cases[] = {
        {"frame", pageUrl("probe.html") + child, "parent,child"},
        {"top", pageUrl("probe.html") + child, "child"},
        {"popup", pageUrl("probe.html") + child, "opener,child"},
        {"frame", QUrl::fromLocalFile(foreign).toString() + child, ""},
        {"top", QUrl::fromLocalFile(foreign).toString() + child, ""},
        {"popup", QUrl::fromLocalFile(foreign).toString() + child, ""},
    };
    m_backend.m_answer = [](const QString&, const QString&, QString& result) { result = "secret"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + (" " + c.probe.toStdString()));
        m_backend.m_queries.clear();
        ASSERT_EQ(Load(pageUrl("foreign.html") + "?" + c.mode + "#" + encoded(c.probe)), 200);
        auto probes = [this] {
            QStringList names;
            for (const Query& query : m_backend.Named("Probe")) {
                names << query.params;
            }
            return names.join(',');
        };
        // Where nothing may come there is no event to wait for, so the test waits a fixed time.
        // Otherwise it waits until the joined names are at least as long as expected, 12
        // characters for "parent,child", and the comparison below settles the content.
        if (c.answered.isEmpty()) {
            runFor(1000);
        } else {
            EXPECT_TRUE(waitUntil([&] { return probes().size() >= c.answered.size(); }));
        }
        EXPECT_EQ(probes().toStdString(), c.answered.toStdString());
    }
}

// The plug-in drives the video windows and writes files: a page of another
// origin gets no object, as the top frame or in a frame of a program page,
// while the program's page keeps its own.
TEST_F(WebBrowser, OnlyTheProgramsPagesGetThePlugIn)
{
    QTemporaryDir remoteFolder;
    ASSERT_TRUE(remoteFolder.isValid());
    QFile remote(remoteFolder.path() + "/remote.html");
    ASSERT_TRUE(remote.open(QIODevice::WriteOnly));
    remote.write("<embed id=\"r\" type=\"application/x-test-plugin\" width=\"20\" height=\"20\">");
    remote.close();
    HttpServer server(remoteFolder.path());
    ASSERT_GT(server.Port(), 0);
    // Tells whether the element has a plug-in object behind it, by the type of its __npInvoke
    // member: "undefined" means none. Should the element be missing, the script throws and the
    // text is empty, so the check cannot pass by mistake.
    auto objectOf = [](QWebFrame* frame, const char* id) {
        return frame->evaluateJavaScript(QStringLiteral("typeof document.getElementById('%1').__npInvoke").arg(id))
            .toString()
            .toStdString();
    };

    ASSERT_EQ(Load(pageUrl("plugin.html")), 200);
    QWebView* view = m_browser->findChild<QWebView*>();
    ASSERT_NE(view, nullptr);
    QWebFrame* main = view->page()->mainFrame();
    // The program page's object answers with 5 added: 6 for 1 here, and 7 for 2 after the foreign
    // frame has loaded, so it is still at work then.
    EXPECT_EQ(main->evaluateJavaScript("p.Add(1)").toInt(), 6);
    main->evaluateJavaScript("frame('" + server.Url("remote.html") + "')");
    // The embed element must be there and the frame complete; before that, "undefined" would only
    // mean that the frame was not ready yet.
    ASSERT_TRUE(waitUntil([&] {
        return main->childFrames().size() == 1 &&
               !main->childFrames().front()->findFirstElement("embed").isNull() &&
               main->childFrames().front()->evaluateJavaScript("document.readyState").toString() == "complete";
    }));
    EXPECT_EQ(objectOf(main->childFrames().front(), "r"), "undefined") << "in a frame of a program page";
    EXPECT_EQ(main->evaluateJavaScript("p.Add(2)").toInt(), 7);

    ASSERT_EQ(Load(server.Url("remote.html?top")), 200);
    EXPECT_EQ(objectOf(view->page()->mainFrame(), "r"), "undefined") << "as the top frame";
}

TEST_F(WebBrowser, ConfiguredPageOriginsAreAnswered)
{
    PageServer server;
    server.m_replies["/main"] = {200, "<script>window.native.query('FromServer', 'hello');</script>"};
    QLocalData* settings = QClientHost::Instance()->LocalData();
    struct Case {
        QString setting;
        bool answered;
    } cases[] = {
        {server.Url("/index.html"), true},
        {QStringLiteral("http://127.0.0.2:%1/main").arg(server.Port()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.toStdString());
        ASSERT_TRUE(settings->SetValue("url/main", Json::Value(c.setting.toStdString())));
        m_backend.m_queries.clear();
        ASSERT_EQ(Load(server.Url("/main")), 200);
        EXPECT_EQ(m_backend.Named("FromServer").size(), c.answered ? 1u : 0u);
    }
}

// The handler's lines reach a pipe whole and at once, without the query of
// the page's address, though a signal ends the program right after them.
// The test runs itself as the program that is ended.
TEST_F(WebBrowser, LogLinesAreOutBeforeASignalEndsTheProgramAndShowNoQuery)
{
    QString page = pageUrl("frames.html");
    // Only the child run enters here. It loads the page with a query and a fragment and ends
    // itself by a signal, so nothing buffered in the program would still be written out.
    if (qEnvironmentVariableIsSet("WEB_BROWSER_LOG_CHILD")) {
        Load(page + "?token=s3cret#s3cret-part");
        ::raise(SIGTERM);
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("WEB_BROWSER_LOG_CHILD", "1");
    child.setProcessEnvironment(environment);
    // The filter names the running test, so the child runs this test and no other.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
    ASSERT_TRUE(child.waitForFinished(120000));
    // Qt reports an end by a signal as CrashExit; a normal exit would mean that the child never
    // got as far as raising it.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    QByteArray out = child.readAllStandardOutput();
    // Each line is looked for with its line break, and the URL must end where the query would have
    // begun.
    for (const QByteArray& line : {QByteArray("[CefBrowserHandler::OnAfterCreated]\n"),
                                   "[CefBrowserHandler::OnLoadEnd] Status = 200, URL = " + page.toUtf8() + "\n"}) {
        EXPECT_TRUE(out.contains(line)) << line.toStdString() << "in:\n" << out.toStdString();
    }
    // Both the query and the fragment contain this text, so one check covers the two.
    EXPECT_FALSE(out.contains("s3cret")) << out.toStdString();
}

TEST_F(WebBrowser, RequestsCarryTheAgentAndLanguageAndEndWithTheirStatus)
{
    PageServer server;
    server.m_replies["/ok"] = {200, "<p>fine</p>"};
    server.m_replies["/gone"] = {404, "<p>gone</p>"};
    for (const char* path : {"/ok", "/gone"}) {
        SCOPED_TRACE(path);
        // Cleared so that first() below is the request for this page and not one of the page
        // before.
        server.m_requests.clear();
        // A 404 that comes with a page is a finished load and ends with its own status, unlike the
        // load errors that end with 0. The path is compared as a std::string, because comparing
        // two char pointers would compare addresses.
        EXPECT_EQ(Load(server.Url(path)), path == std::string("/ok") ? 200 : 404);
        ASSERT_FALSE(server.m_requests.isEmpty());
        // The line breaks on both sides make sure that the header is matched as a whole line.
        EXPECT_TRUE(server.m_requests.first().contains("\r\nUser-Agent: TARVELLE-PC-Client\r\n"))
            << server.m_requests.first().toStdString();
        EXPECT_TRUE(server.m_requests.first().contains("\r\nAccept-Language: zh-CN\r\n"));
    }
}

// Closing is asked for while the page is still inside its query, once plainly and once with the
// event loop running meanwhile. SgnCanClose may come only after the query has returned, because
// its receiver deletes the window and the browser with it.
TEST_F(WebBrowser, ClosingFromInsideAQueryWaitsForItsEnd)
{
    for (bool nestedLoop : {false, true}) {
        SCOPED_TRACE(nestedLoop);
        // The first turn ends with the window deleted, so the second builds a new one.
        if (m_window == nullptr) {
            SetUp();
        }
        QSignalSpy canClose(m_browser, &QWebBrowser::SgnCanClose);
        // Stays -1 if the query never comes, which is thereby told apart from 0, no signal during
        // the query.
        int closedDuringQuery = -1;
        m_backend.m_queries.clear();
        m_backend.m_answer = [&](const QString& command, const QString&, QString& result) {
            if (command != "Close") {
                return;
            }
            m_browser->PrepareToCloseBrowser();
            if (nestedLoop) {
                // The pump runs meanwhile, as under a modal dialog.
                QTest::qWait(200);
            }
            closedDuringQuery = canClose.count();
            result = "closing";
        };
        // The dialog goes as soon as its browser is closed, as a web dialog does.
        QObject::connect(m_browser, &QWebBrowser::SgnCanClose, m_window, &QObject::deleteLater);
        m_browser->LoadUrl(pageUrl("close.html"));
        // The guarded pointer turns null once deleteLater has taken effect.
        ASSERT_TRUE(waitUntil([&] { return m_window == nullptr; }));
        EXPECT_EQ(closedDuringQuery, 0);
        // The page's script went on after the closing query and had received its answer, so the
        // browser was not torn down beneath it.
        EXPECT_EQ(m_backend.Named("After"), (std::vector<Query>{{"After", "closing"}}));
    }
}

TEST_F(WebBrowser, ContextMenusAndDropsAreRefused)
{
    ASSERT_EQ(Load(pageUrl("bridge.html")), 200);
    // The events go straight to the first child widget of the browser, without a pointer or a real
    // drag.
    QWidget* view = m_browser->findChild<QWidget*>();
    ASSERT_NE(view, nullptr);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(100, 100), view->mapToGlobal(QPoint(100, 100)));
    QApplication::sendEvent(view, &menu);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    QMimeData data;
    data.setUrls({QUrl(pageUrl("frames.html"))});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &enter);
    EXPECT_FALSE(enter.isAccepted());
    // The drop is sent although the drag was refused on entering, so the view has to ignore it on
    // its own account.
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QSignalSpy start(m_browser, &QWebBrowser::SgnLoadStart);
    QApplication::sendEvent(view, &drop);
    QTest::qWait(200);
    EXPECT_EQ(start.count(), 0) << "a dropped link is not loaded";
}

TEST_F(WebBrowser, PopUpsSendNothingThroughTheWidget)
{
    ASSERT_EQ(Load(pageUrl("bridge.html")), 200);
    // The spies are made after the first load, so they would count only what the pop-up causes.
    QSignalSpy canLoad(m_browser, &QWebBrowser::SgnCanLoad);
    QSignalSpy start(m_browser, &QWebBrowser::SgnLoadStart);
    QSignalSpy end(m_browser, &QWebBrowser::SgnLoadEnd);
    QSignalSpy canClose(m_browser, &QWebBrowser::SgnCanClose);
    // The page closes its pop-up after 300 ms and then reports it, so the wait below covers the
    // pop-up's opening, loading and closing.
    m_browser->RunJavaScript("var pop = window.open('data:text/html,<p>pop</p>'); setTimeout(function () {"
                             "pop.close(); window.native.query('PopClosed', ''); }, 300);");
    ASSERT_TRUE(waitUntil([&] { return !m_backend.Named("PopClosed").empty(); }));
    QTest::qWait(200);
    // No signal of the four may come, as the user of the widget would take a pop-up's end or
    // closing for that of the widget's own browser.
    EXPECT_EQ(canLoad.count() + start.count() + end.count() + canClose.count(), 0);
    EXPECT_EQ(Load(pageUrl("frames.html")), 200) << "the widget's own browser goes on";
}

TEST_F(WebBrowser, DeveloperToolsShowInAWindowOfTheirOwn)
{
    ASSERT_EQ(Load(pageUrl("bridge.html")), 200);
    m_browser->ShowDevTool();
    QWidget* tools = nullptr;
    // The inspector is found by its class name among the top-level windows. There is no wait, so
    // it must be visible as soon as ShowDevTool returns.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->inherits("QWebInspector") && window->isVisible()) {
            tools = window;
        }
    }
    EXPECT_NE(tools, nullptr);
}

TEST_F(WebBrowser, ScreenshotShowsThePage)
{
    ASSERT_EQ(Load(pageUrl("bridge.html")), 200);
    // The end of the load does not mean that the page is painted, so the window gets some time to
    // draw.
    QTest::qWait(300);
    QImage shot = QGuiApplication::primaryScreen()->grabWindow(m_window->winId()).toImage();
    ASSERT_FALSE(shot.isNull());
    // Saved beside the program before size and colours are checked, so the picture is there to
    // look at when one of those checks fails.
    shot.save(QCoreApplication::applicationDirPath() + "/WebBrowserTest-screenshot.png");
    EXPECT_EQ(shot.size(), QSize(640, 480));
    // The page's red box and its white background, where the page put them.
    EXPECT_EQ(QColor(shot.pixel(140, 100)), QColor(200, 40, 40));
    EXPECT_EQ(QColor(shot.pixel(400, 300)), QColor(Qt::white));
}

} // namespace
