/*
 * Checks a test plug-in from the page's side and from the file's side. The fixture's tests write
 * pages to a temporary folder, open them in a browser, run script on the embedded elements and
 * compare the text that comes back through the client's reports. Because the instances' widgets
 * live in this process, the tests can also count them to see when elements appear and go. The last
 * tests leave pages aside and look at the library's exported symbols and at the paths it may be
 * loaded from, partly in a second run of this program.
 */
#include <stdlib.h>

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "platform/browser/PluginLibrary.h"
#include "platform/browser/tests/EngineTest.h"
#include "platform/browser/tests/HttpServer.h"
#include "platform/browser/tests/TestApplication.h"

namespace {

::testing::Environment* const application = ::testing::AddGlobalTestEnvironment(new QTestApplication);

const char kLibrary[] = "libnpTestPlugin.so";
const char kType[] = "application/x-test-plugin";

QString programFolder()
{
    return QCoreApplication::applicationDirPath();
}

// Gives the text as a quoted script literal. JSON does the escaping: a"b becomes ["a\"b"] as an
// array of one, and cutting the first and last character leaves "a\"b". The compact form matters,
// since the brackets must be the outermost characters.
QString scriptString(const QString& text)
{
    QString array = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    return array.mid(1, array.size() - 2);
}

// The test plug-in's widgets that exist now.
QList<QWidget*> pluginWidgets()
{
    // The widget's class belongs to the library, so it is recognised by its meta-object name. The
    // list covers the whole process, so widgets of other browsers and of pages not yet torn down
    // count too.
    QList<QWidget*> found;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (qstrcmp(widget->metaObject()->className(), "CTestPluginWidget") == 0) {
            found << widget;
        }
    }
    return found;
}

// A failed open marks the test as failed but leaves only this function. The file's destructor
// closes it, so the text is on disk before a caller loads the page.
void writeText(const QString& path, const QString& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

// A page with run(expr), which answers "ok:" and the value or "error:" and the message.
QString page(const QString& body)
{
    return QStringLiteral("<html><body><script>"
                          "function run(expr) { try { return 'ok:' + eval(expr); }"
                          " catch (e) { return 'error:' + e.message; } }"
                          "var log = [];"
                          "</script>%1</body></html>")
        .arg(body);
}

// The id also serves as a script variable, because browsers expose elements by id on the window:
// after embed("p") a test can write p.Add(1).
QString embed(const QString& id)
{
    return QStringLiteral("<embed id=\"%1\" type=\"%2\" width=\"50\" height=\"40\">").arg(id, QLatin1String(kType));
}

// Each test gets a newly started engine, a page folder of its own and a client that lets the pages
// of that folder use plug-ins.
class Plugin : public EngineTest {
protected:
    // Called by EngineTest::SetUp while it starts the engine, so the library's path is known
    // before the first browser exists.
    CefSettings Settings() override
    {
        CefSettings settings;
        settings.extra_plugin_paths.push_back(CefString((programFolder() + "/" + kLibrary).toStdU16String()));
        return settings;
    }

    // The base goes first because it makes m_client. The folder's address tells the client which
    // pages may have plug-ins; a test that clears it gets a refusal.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(m_pages.isValid());
        m_client->m_pluginPages = QUrl::fromLocalFile(m_pages.path() + "/").toString().toStdString();
    }

    // By the time of the wait the engine is shut down, so it uses waitUntil, which runs Qt's
    // events only; pumpUntil would call into the engine.
    void TearDown() override
    {
        EngineTest::TearDown();
        // Instances go with their pages, some in a later pass.
        EXPECT_TRUE(waitUntil([] { return pluginWidgets().isEmpty(); }));
    }

    // Writes the page into the test's folder and returns its file URL. A name used twice
    // overwrites the earlier page.
    QString Own(const QString& name, const QString& body)
    {
        writeText(m_pages.path() + "/" + name, page(body));
        return QUrl::fromLocalFile(m_pages.path() + "/" + name).toString();
    }

    // The counter gives each page a new file: page1.html, then page2.html. Open() waits for a
    // created browser and a main load, so a test that opens a second browser must first reset both
    // in the client, or it gets the first one back. The result is null if the page did not load in
    // time.
    CefRefPtr<CefBrowser> OpenOwn(const QString& body)
    {
        return Open(Own(QStringLiteral("page%1.html").arg(++m_pageCount), body).toUtf8().constData());
    }

    // The expression travels as a string literal that run() evaluates in the page: p.Add(1) is
    // sent as probe.report(run("p.Add(1)")). A script exception therefore comes back as "error:"
    // text instead of leaving the wait without a report.
    std::string Run(CefRefPtr<CefBrowser> browser, const QString& expression)
    {
        return Report(browser, CefString(("probe.report(run(" + scriptString(expression) + "))").toStdString()))
            .ToString();
    }

    // Loads the URL in the main frame and waits for its end.
    bool Navigate(CefRefPtr<CefBrowser> browser, const QString& url)
    {
        // Counted before the load starts, so that a load which ends quickly is still seen as a new
        // one.
        int loads = m_client->m_mainLoads;
        browser->GetMainFrame()->LoadURL(CefString(url.toStdString()));
        return pumpUntil([&] { return m_client->m_mainLoads > loads; });
    }

    QTemporaryDir m_pages;
    int m_pageCount = 0;
};

TEST_F(Plugin, NavigatorShowsTheLibrarysTexts)
{
    // The page embeds nothing, so the texts must be there without an instance of the plug-in.
    CefRefPtr<CefBrowser> browser = OpenOwn(QString());
    ASSERT_TRUE(browser);
    struct Case {
        const char* expression;
        const char* answer;
    } cases[] = {
        {"navigator.plugins['Test video plugin'].description", "ok:test plug-in"},
        {"navigator.plugins['Test video plugin'].length", "ok:1"},
        {"navigator.mimeTypes['application/x-test-plugin'].suffixes", "ok:tpl"},
        {"navigator.mimeTypes['application/x-test-plugin'].description", "ok:test plug-in"},
        {"navigator.mimeTypes['application/x-test-plugin'].enabledPlugin.name", "ok:Test video plugin"},
        // QtWebKit counts the plug-ins only for pages of local files.
        {"navigator.plugins.length", "ok:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(browser, c.expression), c.answer) << c.expression;
    }
}

TEST_F(Plugin, EachElementGetsAWidgetOfItsOwn)
{
    CefRefPtr<CefBrowser> browser = OpenOwn(
        embed("a") + embed("b") +
        QStringLiteral("<object id=\"c\" type=\"%1\" width=\"30\" height=\"20\"><param name=\"colour\" value=\"blue\">"
                       "</object>")
            .arg(kType));
    ASSERT_TRUE(browser);
    // The answer looks like "ok:1,2,3". Without its first three characters it splits into the ids,
    // and a shared id would leave fewer than three after the duplicates go.
    std::string ids = Run(browser, "[a.Id(), b.Id(), c.Id()].join()");
    ASSERT_EQ(ids.compare(0, 3, "ok:"), 0) << ids;
    QStringList unique = QString::fromStdString(ids.substr(3)).split(',');
    unique.removeDuplicates();
    EXPECT_EQ(unique.size(), 3) << ids;
    EXPECT_EQ(Run(browser, "c.Param('colour')"), "ok:blue");
    // The attributes of the tag itself reach the plug-in as parameters, just as the param child of
    // c does: "b" and "50" join to "b50".
    EXPECT_EQ(Run(browser, "b.Param('id') + b.Param('width')"), "ok:b50");
    EXPECT_EQ(Run(browser, "a.Type()"), std::string("ok:") + kType);
    QList<QWidget*> widgets = pluginWidgets();
    ASSERT_EQ(widgets.size(), 3);
    QList<QSize> sizes;
    for (QWidget* widget : widgets) {
        EXPECT_TRUE(browser->GetWindowHandle()->isAncestorOf(widget));
        sizes << widget->size();
    }
    // Sizes are counted rather than compared in order, since allWidgets() promises no order.
    EXPECT_EQ(sizes.count(QSize(50, 40)), 2);
    EXPECT_EQ(sizes.count(QSize(30, 20)), 1);
}

TEST_F(Plugin, AFormIsChosenByArgumentCountOrTheCallIsAScriptError)
{
    CefRefPtr<CefBrowser> browser = OpenOwn(embed("p"));
    ASSERT_TRUE(browser);
    // The last field is how far the plug-in's own call counter must move. Zero shows that a call
    // was turned down before any method ran. The text '4' passes as an int, while 1.5 is refused
    // rather than rounded.
    struct Case {
        const char* expression;
        const char* answer;
        int calls;
    } cases[] = {
        {"p.Add(1)", "ok:6", 1},
        {"p.Add(1, 2)", "ok:3", 1},
        {"p.Add('4', 2)", "ok:6", 1},
        {"p.Add(1, 2, 3)", "error:Add: no form takes 3 arguments (Add(int,int), Add(int))", 0},
        {"p.Add()", "error:Add: no form takes 0 arguments (Add(int,int), Add(int))", 0},
        {"p.Add('four')", "error:Add: argument 1 does not convert to int", 0},
        {"p.Add(1.5)", "error:Add: argument 1 does not convert to int", 0},
        {"p.Add([1])", "error:Add: argument 1 is neither a number, a text nor a truth value", 0},
        {"p.Echo('é 中')", "ok:é 中", 1},
        {"p.Echo('ab', 3)", "ok:ababab", 1},
        {"p.Not(false)", "ok:true", 1},
        {"typeof p.Hidden", "ok:undefined", 0},
        {"p.__npInvoke('Hidden', [])", "ok:false,Hidden: no such method", 0},
        {"p.__npInvoke('Tick', [1, 'x'])", "ok:false,Tick: no such method", 0},
    };
    // Calls() is read before and after, so the cases do not depend on each other: "ok:4" before
    // and one expected call make "ok:5" after.
    for (const Case& c : cases) {
        std::string before = Run(browser, "p.Calls()");
        EXPECT_EQ(Run(browser, c.expression), c.answer) << c.expression;
        EXPECT_EQ(Run(browser, "p.Calls()"), "ok:" + std::to_string(std::stoi(before.substr(3)) + c.calls))
            << c.expression;
    }
}

TEST_F(Plugin, EventsCallThePageFunctionsOfTheirNamesInOrderOnTheGuiThread)
{
    // Tick adds a '!' to its entry when it runs off the GUI thread, so a wrong thread shows up in
    // the compared text. Done reports the whole log, which ends the wait below.
    CefRefPtr<CefBrowser> browser = OpenOwn(
        embed("p") + "<script>"
                     "p.Tick = function (i, text) { log.push(i + text + (p.OnGuiThread() ? '' : '!')); };"
                     "p.Done = function (worker) { log.push('done ' + worker); probe.report(log.join()); };"
                     "</script>");
    ASSERT_TRUE(browser);
    // QtWebKit would show a signal of the element under its name and drop what a page sets there.
    EXPECT_EQ(Run(browser, "String(p.Tick).indexOf('log.push') > 0"), "ok:true");
    // 'returned' comes first because the handlers run only after the script that called Emit(3)
    // has gone on. The worker's entries carry no '!' either, so its events are brought over to the
    // GUI thread.
    CefString events = Report(browser, "p.Emit(3); log.push('returned');");
    EXPECT_EQ(events.ToString(), "returned,0gui,1gui,2gui,1000worker,1001worker,1002worker,done true");
}

TEST_F(Plugin, FramesOfOtherOriginsGetNoObject)
{
    QTemporaryDir remoteFolder;
    ASSERT_TRUE(remoteFolder.isValid());
    writeText(remoteFolder.path() + "/remote.html",
              page(embed("r") + "<script>"
                                "probe.report('remote ' + typeof r.__npInvoke + ' ' + typeof r.Add + ' ' +"
                                " run('r.Add(1)'));"
                                "</script>"));
    // Pages from this server have an http origin, while the test's own pages are local files.
    HttpServer server(remoteFolder.path());
    ASSERT_GT(server.Port(), 0);
    const std::string refused = "remote undefined undefined error:r.Add is not a function. (In 'r.Add(1)', 'r.Add' is "
                                "undefined)";

    // a.Add(1) runs while the page is still being parsed, so the object has to be usable as soon
    // as its tag has been read.
    CefRefPtr<CefBrowser> browser = OpenOwn(
        embed("a") + "<script>"
                     "var before = a.Add(1);"
                     "function frame(url) { var f = document.createElement('iframe'); f.src = url;"
                     " document.body.appendChild(f); }"
                     "</script>");
    ASSERT_TRUE(browser);
    EXPECT_EQ(Run(browser, "before"), "ok:6");
    EXPECT_EQ(Report(browser, CefString(("frame('" + server.Url("remote.html") + "')").toStdString())).ToString(),
              refused);
    EXPECT_EQ(Run(browser, "a.Add(2)"), "ok:7") << "the own page keeps its own";
    EXPECT_EQ(Run(browser, "(function () { var e = document.createElement('embed'); e.type = '" + QString(kType) +
                               "'; e.id = 'late'; document.body.appendChild(e); return e.Add(3); })()"),
              "ok:8")
        << "an own element made while the other origin holds one";
    // The two are a and late; the frame's element r has no widget.
    EXPECT_EQ(pluginWidgets().size(), 2);

    // The remote page reports by itself while it loads, so the count is taken before the load
    // begins.
    int reports = static_cast<int>(m_client->m_reports.size());
    browser->GetMainFrame()->LoadURL(CefString(server.Url("remote.html").toStdString()));
    ASSERT_TRUE(pumpUntil([&] { return static_cast<int>(m_client->m_reports.size()) > reports; }));
    EXPECT_EQ(m_client->m_reports.back().ToString(), refused) << "as the top frame";
    EXPECT_TRUE(waitUntil([] { return pluginWidgets().isEmpty(); }));
}

TEST_F(Plugin, AHandlerMayRemoveItsElement)
{
    // Reading offsetHeight forces a layout, so the removal takes effect inside the handler and not
    // after it has returned.
    CefRefPtr<CefBrowser> browser = OpenOwn(
        embed("p") + "<script>"
                     "p.Tick = function (i) { log.push(i);"
                     " if (i == 1) { p.parentNode.removeChild(p); document.body.offsetHeight;"
                     " probe.report('removed ' + log.join()); } };"
                     "</script>");
    ASSERT_TRUE(browser);
    EXPECT_EQ(Report(browser, "p.Emit(5)").ToString(), "removed 0,1");
    EXPECT_TRUE(pumpUntil([] { return pluginWidgets().isEmpty(); }));
    // Still 0,1 once the widget is gone: the later events of Emit(5) never reach the page.
    EXPECT_EQ(Run(browser, "log.join()"), "ok:0,1");
}

// A slot that runs events (a dialog of its own) while the page removes its element.
TEST_F(Plugin, TheElementMayGoWhileAMethodRuns)
{
    CefRefPtr<CefBrowser> browser = OpenOwn(embed("p"));
    ASSERT_TRUE(browser);
    // The comma makes Nested() the value of the expression. The timer is set first and can fire
    // only while Nested() runs events, so the element is removed in the middle of the call, which
    // must still return its value.
    EXPECT_EQ(Run(browser, "setTimeout(function () { p.parentNode.removeChild(p); }, 0), p.Nested()"), "ok:true");
    EXPECT_TRUE(pumpUntil([] { return pluginWidgets().isEmpty(); }));
}

// The program closes the browser while a slot runs events: the browser
// closes once the call is over.
TEST_F(Plugin, ClosingWaitsForAMethodThatRuns)
{
    CefRefPtr<CefBrowser> browser = OpenOwn(embed("p"));
    ASSERT_TRUE(browser);
    ASSERT_EQ(Run(browser, "p.Id() > 0"), "ok:true");
    ASSERT_EQ(pluginWidgets().size(), 1);
    // Becomes null if the widget is deleted, so the timer below does not touch a dead one.
    QPointer<QWidget> widget = pluginWidgets().front();
    int passes = 0;
    QTimer pump;
    // While Nested() runs, the test's own code is held up in that call, so this timer keeps the
    // engine's passes going. Pass 1 asks for the close. Pass 20 checks that the browser is still
    // open after 19 more passes, then sets the property that lets the call end.
    QObject::connect(&pump, &QTimer::timeout, [&] {
        CefDoMessageLoopWork();
        if (++passes == 1) {
            browser->CloseBrowser();
        } else if (passes == 20 && widget != nullptr) {
            EXPECT_TRUE(m_client->m_closed.empty()) << "closed while the call ran";
            widget->setProperty("quitNested", true);
        }
    });
    pump.start(5);
    browser->GetMainFrame()->ExecuteJavaScript("probe.report(run('p.Nested()'))", CefString(), 0);
    ASSERT_TRUE(pumpUntil([&] { return !m_client->m_closed.empty(); }));
    EXPECT_EQ(m_client->m_reports.back().ToString(), "ok:true");
    // Fewer passes would mean that the browser closed before pass 20 let the call end.
    EXPECT_GE(passes, 20);
}

TEST_F(Plugin, NavigationWhileEventsStream)
{
    CefRefPtr<CefBrowser> browser = OpenOwn(QString());
    ASSERT_TRUE(browser);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The comparison with exactly 50 makes each page report once, although the ticks go on.
        // The report proves that events are flowing before the test leaves the page.
        QString url = Own(QStringLiteral("stream%1.html").arg(round),
                          embed("p") + "<script>"
                                       "var ticks = 0, timers = 0;"
                                       "p.Tick = function () { if (++ticks == 50) probe.report('streaming'); };"
                                       "p.Done = function () { ++timers; };"
                                       "p.Stream();"
                                       "</script>");
        // Taken before the navigation, because the fiftieth tick may come before the load has
        // ended.
        size_t reports = m_client->m_reports.size();
        ASSERT_TRUE(Navigate(browser, url));
        ASSERT_TRUE(pumpUntil([&] { return m_client->m_reports.size() > reports; }));
        EXPECT_EQ(m_client->m_reports.back().ToString(), "streaming");
        // Leaves the page with its stream unstopped; the widget must go all the same, three rounds
        // in a row.
        ASSERT_TRUE(Navigate(browser, Own(QStringLiteral("empty%1.html").arg(round), QString())));
        EXPECT_TRUE(pumpUntil([] { return pluginWidgets().isEmpty(); }));
    }
}

// A request handler that says nothing about plug-ins.
class BrowsingOnly : public CefRequestHandler {
public:
    // False lets the navigation go on, so the page loads and its element can be examined.
    bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&) override { return false; }
    IMPLEMENT_REFCOUNTING(BrowsingOnly);
};

TEST_F(Plugin, NoFrameGetsTheObjectWithoutTheClientsConsent)
{
    // With both flags false the client's own handler answers, and it refuses because m_pluginPages
    // is cleared below.
    struct Case {
        const char* what;
        bool noHandler;
        bool silentHandler;
    } cases[] = {
        {"no request handler", true, false},
        {"a handler that says nothing about plug-ins", false, true},
        {"a handler that refuses", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_client->m_noRequestHandler = c.noHandler;
        m_client->m_requestHandler = c.silentHandler ? new BrowsingOnly : nullptr;
        m_client->m_pluginPages.clear();
        // Open() waits on these two. Left as they were, they would make it return at once with the
        // closed browser of the round before.
        m_client->m_created.clear();
        m_client->m_mainLoads = 0;
        CefRefPtr<CefBrowser> browser = OpenOwn(embed("p"));
        ASSERT_TRUE(browser);
        EXPECT_EQ(Run(browser, "typeof p.__npInvoke"), "ok:undefined");
        EXPECT_TRUE(pluginWidgets().isEmpty());
        int id = browser->GetIdentifier();
        browser->CloseBrowser();
        // Looks for this browser's id, since m_closed still holds those of earlier rounds.
        ASSERT_TRUE(pumpUntil([&] {
            return std::find(m_client->m_closed.begin(), m_client->m_closed.end(), id) != m_client->m_closed.end();
        }));
    }
}

TEST(PluginLibrary, ExportsOnlyTheEntryPoints)
{
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                    programFolder() + "/" + kLibrary});
    ASSERT_TRUE(nm.waitForFinished(60000));
    QStringList names;
    for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
        QList<QByteArray> fields = line.simplified().split(' ');
        // A symbol line has an address, a type letter and a name, as in "0000000000001139 T
        // NP_Shutdown". Lines of another shape, such as the empty one after the last newline, are
        // passed over.
        if (fields.size() == 3) {
            names << QString::fromLatin1(fields[2]);
        }
    }
    names.sort();
    EXPECT_EQ(names, QStringList({"NP_GetEntryPoints", "NP_GetMIMEDescription", "NP_GetValue", "NP_Initialize",
                                  "NP_Shutdown"}));
}

// A copy of the library in the current folder and on the library search
// path of a second run of this program: only the program folder's file loads.
TEST(PluginLibrary, LoadsOnlyFromTheProgramFolder)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    ASSERT_TRUE(QFile::copy(programFolder() + "/" + kLibrary, elsewhere.path() + "/" + kLibrary));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The dynamic loader reads this variable when a process starts, so setting it in the running
    // program would not do; hence the second run.
    environment.insert("LD_LIBRARY_PATH", elsewhere.path());
    environment.insert("PLUGIN_ELSEWHERE", elsewhere.path());
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(elsewhere.path());
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=PluginLibrary.ElsewhereRefused")});
    ASSERT_TRUE(child.waitForFinished(120000));
    QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    // The exit code alone is not enough: a run in which the test was skipped, or the filter
    // matched nothing, also ends with 0.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
}

TEST(PluginLibrary, ElsewhereRefused)
{
    const char* elsewhere = getenv("PLUGIN_ELSEWHERE");
    // In an ordinary run of all tests the variable is not set, and there is no copied library to
    // try.
    if (elsewhere == nullptr) {
        GTEST_SKIP() << "run by LoadsOnlyFromTheProgramFolder";
    }
    // The first two paths below mean the copy only if this is the current folder.
    ASSERT_EQ(QDir::currentPath(), QString::fromLocal8Bit(elsewhere));
    // In order: the bare name, which the loader would look up on its search path; a path relative
    // to the current folder; the full path of the copy; and one whose text reduces to the program
    // folder's file but is refused because it is not written plainly.
    const QString paths[] = {
        kLibrary,
        QStringLiteral("./") + kLibrary,
        QString::fromLocal8Bit(elsewhere) + "/" + kLibrary,
        programFolder() + "/missing/../" + kLibrary,
    };
    for (const QString& path : paths) {
        EXPECT_EQ(CefPluginLibrary::open(path), nullptr) << path.toStdString();
    }
    // Opening the right path afterwards shows that the refusals came from the paths and not from a
    // library that cannot load.
    CefPluginLibrary* own = CefPluginLibrary::open(programFolder() + "/" + kLibrary);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->name(), "Test video plugin");
    // The type is matched without regard to upper and lower case.
    EXPECT_TRUE(own->serves("Application/X-Test-Plugin"));
}

} // namespace
