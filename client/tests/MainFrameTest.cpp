/*
 * Runs QMainFrame with a real fixture page, a message window, a tray icon and, for one test, a
 * push server in its own process. Commands enter through OnQuery, either called by the test or
 * sent by the page, and messages that reach the page come back as "Received" commands that the
 * test window records. Most of these effects pass through the browser, the window system or
 * another process, so the tests poll with waitUntil instead of checking at once. Restart requests
 * are read from a log file in the test's folder, and QClientHost::Instance() carries values from
 * one test to the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QAction>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include "client/ClientHost.h"
#include "client/HttpClient.h"
#include "client/LocalData.h"
#include "client/MainFrame.h"
#include "client/MessageDialog.h"
#include "client/tests/PushServer.h"
#include "client/tests/StubWindows.h"
#include "client/tests/WindowTest.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QBrowserEnvironment);

// The client's settings and the push server are given the same value.
const char kSecret[] = "7e53673f8f6cd4ec";

// The main window with what its page reports back.
class QTestMainFrame : public QMainFrame {
public:
    using QMainFrame::QMainFrame;
    using QMainFrame::m_hideAction;
    using QMainFrame::m_messageDlg;
    using QMainFrame::m_pushClient;
    using QMainFrame::m_showAction;
    using QMainFrame::m_trayIcon;
    using QMainFrame::m_updateDlg;

    // Takes the two commands meant for the test and passes the others to the real window.
    // "Received" must carry a JSON array with both elements, the message's name and its text, such
    // as ["PushMsg","a push"].
    void OnQuery(QString command, QString params, QString& result) override
    {
        if (command == "Received") {
            QJsonArray message = QJsonDocument::fromJson(params.toUtf8()).array();
            m_messages << QStringList{message[0].toString(), message[1].toString()};
        } else if (command == "MainLoaded") {
            m_loaded = true;
        } else {
            QMainFrame::OnQuery(command, params, result);
        }
    }

    // Looks for the exact pair anywhere in the record. Nothing is removed from it, so a message
    // that came before the wait began still counts.
    bool Received(const QStringList& message) const { return m_messages.contains(message); }

    // A hidden dialog closes without "finished": count the closes.
    void closeEvent(QCloseEvent* event) override
    {
        ++m_closes;
        QMainFrame::closeEvent(event);
    }
    int m_closes = 0;

    QList<QStringList> m_messages;
    bool m_loaded = false;
};

// Gives each test a shown window whose page has reported "MainLoaded", so that messages sent to
// the page find it listening.
class MainFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        // The folders and the restart log are set in the environment before the window exists, so
        // nothing it starts can see older values.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path() + "/config"));
        qputenv("RESTART_LOG", QFile::encodeName(m_folder.path() + "/restarts"));
        installRestartProgram();
        m_file = m_folder.path() + "/LocalSetting.json";
        // Both placeholders are filled in one call, so a percent sign in the page's address is not
        // mistaken for a placeholder.
        writeFile(m_file, QString(R"({"url": {"window": "%1"}, "user": {"auto": {"name": "alice",
            "password": "pw-1", "autoLogin": true}}, "status": {"askBeforeQuit": true}, "push": {"appSecret": "%2"}})")
                                  .arg(pageUrl("window.html"), kSecret)
                                  .toUtf8());
        ASSERT_TRUE(m_settings.Read(m_file));
        ASSERT_TRUE(m_settings.SetValue(CHttpClient::kAppSecretPath, Json::Value(kSecret)));
        QClientHost::Instance()->SetValue("username", "alice");
        m_frame.reset(new QTestMainFrame(&m_settings, QClientHost::Instance()));
        m_frame->LoadUrl(pageUrl("main.html"));
        m_frame->show();
        ASSERT_TRUE(waitUntil([&] { return m_frame->m_loaded; }));
    }

    // One entry for each line in the log, oldest first. Empty parts are skipped, so "restart\n"
    // gives one entry and not two.
    QStringList Restarts()
    {
        return QString::fromUtf8(readFile(m_folder.path() + "/restarts")).split('\n', Qt::SkipEmptyParts);
    }

    // Calls the command as the page would and returns what it wrote to the result; a command that
    // writes nothing gives an empty string.
    QString Query(const char* command, const QString& params = QString())
    {
        QString result;
        m_frame->OnQuery(command, params, result);
        return result;
    }

    // The window holds a pointer to the settings, so it is declared last and destroyed first.
    QTemporaryDir m_folder;
    QString m_file;
    QLocalData m_settings;
    std::unique_ptr<QTestMainFrame> m_frame;
};

TEST_F(MainFrame, PageShowsAndIsCentred)
{
    EXPECT_GE(m_frame->width(), 1022);
    EXPECT_GE(m_frame->height(), 670);
    // Centring uses the whole virtual desktop: on one of 1920 by 1080, a window of 1022 by 670
    // belongs at (449, 205).
    QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
    EXPECT_TRUE(waitUntil([&] {
        return m_frame->pos() == QPoint((desktop.width() - m_frame->width()) / 2,
                                        (desktop.height() - m_frame->height()) / 2);
    }));
    ASSERT_TRUE(waitUntil([&] { return showsColour(m_frame.get(), qRgb(0xd6, 0x28, 0x28)); }));
    EXPECT_TRUE(screenshotShowsPage(m_frame.get(), "main-window"));
}

TEST_F(MainFrame, PushedTextIsTheBodyUpToItsLastLineFeed)
{
    // The cut is at the last line feed, not the first: "a\nb\nc" gives "a\nb", and a body without
    // one is kept whole. The last row shows that the bytes are read as UTF-8.
    struct Case {
        std::string body;
        QString text;
    } cases[] = {
        {"first\nsecond", "first"}, {"whole", "whole"}, {"a\nb\nc", "a\nb"}, {"\n", ""}, {"\xe4\xbd\xa0\xe5\xa5\xbd", "你好"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QMainFrame::PushText(c.body), c.text) << c.body;
    }
}

// The tray's "Show" is offered exactly while the window is away.
TEST_F(MainFrame, TrayEntriesFollowTheWindow)
{
    // Each step starts from the state the one before it left, so their order matters: the click
    // needs a hidden window and the double click a minimised one.
    struct Step {
        const char* what;
        std::function<void(QTestMainFrame*)> run;
        bool away;
    } steps[] = {
        {"shown", [](QTestMainFrame* f) { f->show(); }, false},
        {"hidden by the page", [](QTestMainFrame* f) {
             QString result;
             f->OnQuery("CloseFrame", QString(), result);
         }, true},
        {"a tray click shows it", [](QTestMainFrame* f) {
             QMetaObject::invokeMethod(f, "OnTrayIconActive", Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::Trigger));
         }, false},
        {"minimised", [](QTestMainFrame* f) { f->showMinimized(); }, true},
        {"a double click restores it", [](QTestMainFrame* f) {
             QMetaObject::invokeMethod(f, "OnTrayIconActive", Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::DoubleClick));
         }, false},
        {"the tray's Hide", [](QTestMainFrame* f) { f->m_hideAction->trigger(); }, true},
        {"the tray's Show", [](QTestMainFrame* f) { f->m_showAction->trigger(); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run(m_frame.get());
        // Minimising and restoring go through the window system, so the window and both tray
        // entries are polled until they agree.
        EXPECT_TRUE(waitUntil([&] {
            bool away = m_frame->isHidden() || m_frame->isMinimized();
            return away == step.away && m_frame->m_showAction->isVisible() == step.away &&
                   m_frame->m_hideAction->isVisible() == !step.away;
        }, 10000));
    }
}

TEST_F(MainFrame, MaximiseTwiceReturnsTheGeometry)
{
    m_frame->setGeometry(40, 50, 1100, 700);
    // The geometry is read back instead of comparing with the numbers above, so an adjustment made
    // by the window does not fail the test.
    QRect first = m_frame->geometry();
    Query("SetFrameSizeMax");
    EXPECT_EQ(m_frame->geometry(), QGuiApplication::primaryScreen()->availableGeometry());
    Query("SetFrameSizeMax");
    EXPECT_EQ(m_frame->geometry(), first);
}

// "OpenMessageBox" shows the message window at rest and hands its page the
// text; the message page's commands act on the main window.
TEST_F(MainFrame, MessageWindowAndMainPage)
{
    QMessageDialog* message = m_frame->m_messageDlg;
    ASSERT_NE(message, nullptr);
    ASSERT_NE(m_frame->m_updateDlg, nullptr);
    EXPECT_EQ(message->MainFrame(), m_frame.get());
    EXPECT_EQ(message->parent(), m_frame.get());
    // Clears what an earlier run may have left in the shared host, so that a match below comes
    // from this message.
    QClientHost::Instance()->SetValue("shown", QString());
    // Quotes of both kinds, a backslash and a line feed would each break a script string if they
    // were not escaped on the way to the page.
    const QString text = "alarm 'one'\\ \"two\"\n";
    // The page of the message window loads on its own.
    ASSERT_TRUE(waitUntil([&] {
        // The command is repeated on every poll, because one sent before the message page has
        // loaded may be lost.
        Query("OpenMessageBox", text);
        return QClientHost::Instance()->GetValue("shown") == text;
    }));
    EXPECT_TRUE(message->isVisible());
    QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
    // The offsets are taken from the desktop's far corner: 1920 by 1080 gives (1569, 835).
    EXPECT_EQ(message->pos(), QPoint(desktop.width() - 351, desktop.height() - 245));
    EXPECT_EQ(Query("OpenLoadingBox", "x"), QString()) << "no loading window: nothing happens";

    QString result;
    // The command goes to the message window, but the main window's page has to report the click.
    message->OnQuery("EnterMessageList", QString(), result);
    EXPECT_TRUE(waitUntil([&] { return m_frame->Received({"Clicked", "sd-msg"}); }));

    m_frame->showMinimized();
    ASSERT_TRUE(waitUntil([&] { return m_frame->isMinimized(); }));
    message->OnQuery("SetFrameSizeNormal", QString(), result);
    EXPECT_TRUE(waitUntil([&] { return !m_frame->isMinimized() && m_frame->isVisible(); }));
    EXPECT_TRUE(message->isVisible());
}

TEST_F(MainFrame, DiskAndFileCommands)
{
    // Answers are compared as exact text, with the line feed at the end and the spaces in the
    // "DownloadFile" answer. The commands differ on input that is no JSON: "OpenFileByPath" leaves
    // the result empty while "GetDiskFreeSpace" answers with a code. A folder that does not exist
    // still gives code 0, with no free space.
    struct Case {
        const char* command;
        QString params;
        QString result;
    } cases[] = {
        {"OpenFileByPath", R"({"strFileName":"/nonexistent/file"})", "{\"code\":10002}\n"},
        {"OpenFileByPath", R"({"other":1})", "{\"code\":10001}\n"},
        {"OpenFileByPath", "no json", ""},
        {"GetDiskFreeSpace", R"({"other":1})", "{\"code\":10001}\n"},
        {"GetDiskFreeSpace", "no json", "{\"code\":10004}\n"},
        {"GetDiskFreeSpace", R"({"strDisk":"/nonexistent/folder"})", "{\"code\":0,\"freeDiskSpace\":0}\n"},
        {"ExplorePicturePath", "", "{\"code\":10002}\n"},
        {"DownloadFile", "no json", "{\"result\" : \"failed\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Query(c.command, c.params), c.result) << c.command << " " << c.params.toStdString();
    }
    // The amount for a real folder varies, so the answer is parsed and only has to be above zero.
    QString free = Query("GetDiskFreeSpace", QString(R"({"strDisk":"%1"})").arg(m_folder.path()));
    Json::Value answer;
    ASSERT_TRUE(QLocalData::ParseJson(free.toStdString(), answer));
    EXPECT_EQ(answer["code"].asInt(), 0);
    EXPECT_GT(answer["freeDiskSpace"].asUInt64(), 0u);
}

// A push reaches the main page as its first line, the client id is stored,
// a second address starts no second client, and "Logout" ends it all and
// asks the restart program for a new start.
TEST_F(MainFrame, PushThenLogout)
{
    QProcess server;
    int port = 0;
    // The server starts in a helper function; without this macro a fatal failure in there would
    // not stop the test, which would go on with port 0.
    ASSERT_NO_FATAL_FAILURE(startPushServer(server, kSecret, port));

    QString address = QString(R"({"host":"127.0.0.1","port":%1})").arg(port);
    Query("SetPushMsgAddress", address);
    CHttpClient* client = m_frame->m_pushClient;
    ASSERT_NE(client, nullptr);
    Query("SetPushMsgAddress", address);
    // The same pointer means the first client was kept, not replaced by an equal one.
    EXPECT_EQ(m_frame->m_pushClient, client);

    EXPECT_TRUE(waitUntil([&] { return m_frame->Received({"SendClientID", "cid-42"}); }));
    EXPECT_TRUE(waitUntil([&] { return m_frame->Received({"PushMsg", "a push"}); }));
    EXPECT_TRUE(waitUntil([&] { return m_frame->Received({"PushMsg", "joined two"}); }));
    // The id is in the settings by now, because the page has already been told of it.
    EXPECT_EQ(m_settings.GetText("user/UniqueID"), "cid-42");

    Query("Logout");
    EXPECT_EQ(m_frame->m_pushClient, nullptr);
    EXPECT_EQ(m_frame->m_trayIcon, nullptr);
    EXPECT_FALSE(m_frame->isVisible());
    EXPECT_EQ(QClientHost::Instance()->GetValue("logout"), "2");
    QLocalData reread;
    ASSERT_TRUE(reread.Read(m_file));
    Json::Value saved;
    // Logging out empties the saved password but keeps the name and leaves autoLogin true.
    ASSERT_TRUE(QLocalData::ParseJson(R"({"name":"alice","password":"","autoLogin":true})", saved));
    EXPECT_EQ(reread.Resolve("user/auto"), saved);
    EXPECT_TRUE(waitUntil([&] { return m_frame->m_closes > 0; })) << "the browser closes, then the window";
    EXPECT_TRUE(waitUntil([&] { return Restarts() == QStringList{"restart"}; }));

    // A new address after the logout starts a new client.
    Query("SetPushMsgAddress", address);
    // Logout has set the pointer to null, which lets the same address start a client again.
    EXPECT_NE(m_frame->m_pushClient, nullptr);
    server.kill();
    // Waits for the process to end, so that the QProcess is not destroyed while its program still
    // runs.
    server.waitForFinished();
}

// The stored answer starts as true in each row. Valid JSON replaces it, even with null when the
// member is absent, and text that is no JSON leaves it alone.
TEST_F(MainFrame, QuitStoresTheQuestionOnlyFromJson)
{
    struct Case {
        const char* params;
        const char* stored;
    } cases[] = {
        {R"({"askBeforeQuit": false})", "false"},
        {"no json", "true"},
        {R"({"other": 1})", "null"},
    };
    // The log grows through all rows, so the expected list does too: after the second row it is
    // "norestart" twice.
    int quits = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        ASSERT_TRUE(m_settings.SetValue("status/askBeforeQuit", Json::Value(true)));
        Query("Quit", c.params);
        EXPECT_EQ(m_frame->m_trayIcon, nullptr);
        EXPECT_FALSE(m_frame->isVisible());
        Json::Value expected;
        ASSERT_TRUE(QLocalData::ParseJson(c.stored, expected));
        EXPECT_EQ(m_settings.Resolve("status/askBeforeQuit"), expected);
        EXPECT_TRUE(waitUntil([&] { return m_frame->m_closes > 0; }));
        ++quits;
        EXPECT_TRUE(waitUntil([&] { return Restarts() == QStringList(QVector<QString>(quits, "norestart").toList()); }));
        // A fresh window for the next case.
        m_frame.reset(new QTestMainFrame(&m_settings, QClientHost::Instance()));
        m_frame->LoadUrl(pageUrl("main.html"));
        m_frame->show();
        ASSERT_TRUE(waitUntil([&] { return m_frame->m_loaded; }));
    }
}

// The tray's "Quit" asks the page, which answers with the command "Quit".
TEST_F(MainFrame, TrayQuitAsksThePage)
{
    // Calls the slot by name, as the tray entry would reach it. The window does not close by
    // itself: the page first receives "Quit" and then sends the command back, which changes the
    // stored answer from the true set in SetUp to false.
    QMetaObject::invokeMethod(m_frame.get(), "OnQuit");
    EXPECT_TRUE(waitUntil([&] { return m_frame->Received({"Quit", ""}); }));
    EXPECT_TRUE(waitUntil([&] { return m_frame->m_closes > 0; }));
    Json::Value expected(false);
    EXPECT_EQ(m_settings.Resolve("status/askBeforeQuit"), expected);
}

} // namespace
