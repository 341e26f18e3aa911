/*
 * Runs the client host through whole login cycles with stub windows in place of the real ones, and
 * checks its settings, page addresses, page messages and picture server port. Each test gets a
 * fresh temporary folder, a new application object and new stub windows, while the host itself is
 * a single instance that outlives them and has to be cleaned up in between. Run blocks until the
 * login has ended, so a test sets the stubs first and reads what they recorded afterwards. Where a
 * network message may appear, a timer object closes it, since nobody is there to press its button.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJSEngine>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTranslator>

#include "client/ClientHost.h"
#include "client/LocalData.h"
#include "client/SingleApplication.h"
#include "client/tests/FileSupport.h"
#include "client/tests/StubWindows.h"

namespace {

// Closes every network message as soon as it shows, keeping what it showed.
class QMessageCloser : public QObject {
public:
    // A modal box runs an event loop of its own, in which this timer still fires; that is how the
    // box can be closed while the code that opened it is waiting.
    QMessageCloser()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // The cast gives null both when no modal widget is up and when it is another kind,
            // such as a dialog; the next tick then looks again.
            QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            // Everything is read before done(0), because the box may be gone once the waiting code
            // goes on.
            ++m_shown;
            m_title = box->windowTitle();
            m_text = box->text();
            for (QAbstractButton* button : box->buttons()) {
                // Button texts add up over several boxes, while the other fields keep just the
                // last box.
                m_buttons << button->text();
            }
            m_font = box->font();
            m_iconSize = box->iconPixmap().size();
            box->done(0);
        });
        m_timer.start(10);
    }

    int m_shown = 0;
    QString m_title;
    QString m_text;
    QStringList m_buttons;
    QFont m_font;
    QSize m_iconSize;

private:
    QTimer m_timer;
};

// Gives every test the shared host with a login page and a main page set, and with user files kept
// inside a temporary folder.
class ClientHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        // Both variables are set before the application object is made, so that whatever it or the
        // host looks up there lands in this test's folder.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_folder.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path() + "/config"));
        m_application.reset(new SingleApplication(m_argc, m_argv, "ClientHostTest"));
        m_host = QClientHost::Instance();
        m_host->SetWindows(&m_windows);
        // The first number is the longest wait for the login page in milliseconds;
        // LoginFailuresShowTheNetworkMessage lowers it to 200 and finds that number in the error
        // text.
        m_host->SetLoginWaits(10000, 0);
        m_host->LocalData()->SetValue("url/login", Json::Value("login/index.html"));
        m_host->LocalData()->SetValue("url/main", Json::Value("http://127.0.0.1:1/main.html"));
    }

    void TearDown() override
    {
        // The order matters: windows have to go while the application object still exists, and the
        // host must let go of m_windows, which dies with this fixture while the host lives on.
        m_host->Cleanup();
        m_host->SetWindows(nullptr);
        m_application.reset();
    }

    QTemporaryDir m_folder;
    // The argument count and texts are members because a Qt application object refers to them for
    // as long as it lives.
    int m_argc = 1;
    char m_name[16] = "ClientHostTest";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<SingleApplication> m_application;
    QClientHost* m_host = nullptr;
    QStubWindows m_windows;
};

TEST_F(ClientHost, RuntimeValues)
{
    EXPECT_EQ(m_host->GetValue("never-set"), QString());
    QSignalSpy changed(m_host, &QRuntimeData::SgnChanged);
    m_host->SetValue("username", "bob");
    m_host->SetValue("username", "bob");
    EXPECT_EQ(changed.count(), 2) << "a value set again is announced again";
    EXPECT_EQ(changed.at(1).at(0).toString(), "username");
    EXPECT_EQ(m_host->GetValue("username"), "bob");
    m_host->SetValue("username", "");
    EXPECT_EQ(m_host->GetValue("username"), "");

    // The base class by itself stores nothing, so the value just set reads back as a null string.
    QRuntimeData base;
    base.SetValue("k", "v");
    EXPECT_EQ(base.GetValue("k"), QString());
}

TEST_F(ClientHost, PageUrlRule)
{
    const QString folder = QCoreApplication::applicationDirPath();
    ASSERT_TRUE(folder.startsWith('/'));
    struct Case {
        const char* json;
        QString url;
    } cases[] = {
        {R"("login/index.html")", "file://" + folder + "/login/index.html"},
        {R"("index.html?lang=zh#top")", "file://" + folder + "/index.html?lang=zh#top"},
        {R"("http://example.invalid/main")", "http://example.invalid/main"},
        {R"("https://example.invalid/main")", "https://example.invalid/main"},
        {R"("file:///srv/pages/main.html")", "file:///srv/pages/main.html"},
        {R"("File:///srv/pages/main.html")", "file://" + folder + "/File:///srv/pages/main.html"},
        {R"("HTTP://example.invalid/")", "file://" + folder + "/HTTP://example.invalid/"},
        {R"("页面/主页.html")", "file://" + folder + "/页面/主页.html"},
        {"null", "file://" + folder + "/"},
        {"12", "file://" + folder + "/12"},
        {R"({"a":"http://x"})", "file://" + folder + "/"},
    };
    for (const Case& c : cases) {
        // Each row overwrites the same setting, so the order of the rows does not matter.
        ASSERT_TRUE(m_host->LocalData()->SetJson("url/window", QString::fromUtf8(c.json)));
        EXPECT_EQ(QClientHost::PageUrl(m_host->LocalData(), "url/window"), c.url) << c.json;
    }
}

TEST_F(ClientHost, OnlyThePagesOwnLocationsReachTheNativeSide)
{
    const QString folder = QCoreApplication::applicationDirPath();
    ASSERT_TRUE(m_host->LocalData()->SetValue("url/window", Json::Value("https://pages.example.invalid/w/index.html")));
    ASSERT_TRUE(m_host->LocalData()->SetValue("url/loading", Json::Value("file:///srv/pages/loading.html")));
    // A number among the addresses: the check has to cope with a setting that is no text.
    ASSERT_TRUE(m_host->LocalData()->SetValue("url/broken", Json::Value(12)));
    // A web address must match a configured page in scheme, host and port, with 443 implied for
    // https; its path is free. A file must lie below the program's folder or below the folder of a
    // configured file page, so loading.html in /srv/pages also admits /srv/pages/other/page.html.
    // The folder is compared as a whole path part after ".." is resolved, which is why the sibling
    // whose name merely starts with the folder's name is refused.
    struct Case {
        QString url;
        bool allowed;
    } cases[] = {
        {"file://" + folder + "/login/index.html", true},
        {"file://" + folder + "/index.html?x#y", true},
        {"file://" + folder + "/../escaped.html", false},
        {"file://" + folder + "x/sibling.html", false},
        {"file://" + folder, false},
        {"file:///srv/pages/other/page.html", true},
        {"file:///srv/elsewhere.html", false},
        {"http://127.0.0.1:1/anything", true},
        {"http://127.0.0.1:2/main.html", false},
        {"http://127.0.0.1/main.html", false},
        {"https://127.0.0.1:1/main.html", false},
        {"https://pages.example.invalid/other", true},
        {"https://pages.example.invalid:443/other", true},
        {"http://pages.example.invalid/w/index.html", false},
        {"https://evil.example.invalid/?https://pages.example.invalid/", false},
        {"about:blank", false},
        {"", false},
        {"data:text/html,x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_host->IsPageLocation(QUrl(c.url)), c.allowed) << c.url.toStdString();
    }
}

TEST_F(ClientHost, MessageScriptHandsThePageExactlyTheTexts)
{
    const QString texts[] = {
        "", "Login", "it's", "back\\slash", "line\nfeed\r\n", QString::fromUtf8("中文 \u2028 \u2029 end"),
        "</script><script>alert(1)</script>", "'); window.hacked = true; ('", "{\"msg\":\"LocalDataChanged\"}",
    };
    for (const QString& name : {QString("PushMsg"), QString("it's")}) {
        for (const QString& params : texts) {
            // A new engine for each pair, so that "received" starts empty and nothing set by an
            // earlier text remains.
            QJSEngine engine;
            engine.evaluate("var received = []; var window = {util: {message: {onMessage: "
                            "function(n, p) { received.push(n, p); }}}};");
            QJSValue result = engine.evaluate(QClientHost::MessageScript(name, params));
            ASSERT_FALSE(result.isError()) << qPrintable(result.toString());
            // The fake onMessage pushes its two arguments, so a length of 2 means exactly one
            // call.
            EXPECT_EQ(engine.evaluate("received.length").toInt(), 2) << qPrintable(params);
            EXPECT_EQ(engine.evaluate("received[0]").toString(), name);
            EXPECT_EQ(engine.evaluate("received[1]").toString(), params);
            // This would be set only if a text ended its string literal early and ran as code.
            EXPECT_TRUE(engine.evaluate("window.hacked").isUndefined());
        }
    }
    // A page without window.util takes the message without an error.
    QJSEngine engine;
    // A bare QJSEngine has no console object, unlike a browser page, so one with an empty log is
    // supplied.
    engine.evaluate("var window = {}; var console = {log: function() {}};");
    EXPECT_FALSE(engine.evaluate(QClientHost::MessageScript("Login", "")).isError());
}

TEST_F(ClientHost, SettingsAreTheUsersOwnCopy)
{
    const QString user = m_folder.path() + "/config/tarvelle/LocalSetting.json";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(user).path()));
    writeFile(user, R"({"url":{"login":"mine/login.html"}})");
    // Init replaces the login address that SetUp stored with the one from the user's file.
    m_host->Init();
    EXPECT_EQ(m_host->LocalData()->GetText("url/login").toStdString(), "mine/login.html");
    ASSERT_TRUE(m_host->LocalData()->SetValue("config/recordPath", Json::Value("/records")));
    ASSERT_TRUE(m_host->LocalData()->Save());
    EXPECT_TRUE(readFile(user).contains("/records"));
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(user).constData(), &info), 0);
    // The mask drops the file type bits; what remains must let the owner read and write and nobody
    // else do anything.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ClientHost, LoginThenMainWindow)
{
    // If the login failed, Run would wait in the network message; the closer ends it, and the test
    // fails on its checks instead of hanging.
    QMessageCloser closer;
    // A value left from an earlier session; the login stub then sees "0", which shows that Run
    // resets it before the dialog starts.
    m_host->SetValue("logout", "1");
    ASSERT_TRUE(m_host->Run(m_application.get()));
    EXPECT_EQ(m_windows.m_logoutAtLogin, QStringList{"0"}) << "every cycle starts with logout at 0";
    EXPECT_TRUE(m_windows.m_login.isNull()) << "the login dialog is gone after login";
    EXPECT_EQ(closer.m_shown, 0);

    QStubPageWindow* frame = m_windows.m_main;
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->m_urls, QStringList{"http://127.0.0.1:1/main.html"});
    EXPECT_FALSE(frame->isVisible()) << "shown only once its page has loaded";
    // The stub's load ends only when events are handled, so the window is still hidden right after
    // Run and appears during this wait.
    EXPECT_TRUE(waitUntil([frame] { return frame->isVisible(); }));

    EXPECT_FALSE(m_host->Run(m_application.get())) << "a main window exists";
    EXPECT_EQ(m_windows.m_loginDialogs, 1);
    m_host->Cleanup();
    EXPECT_TRUE(m_windows.m_main.isNull());
}

// Every login cycle serves pictures on a port of its own, and none between.
TEST_F(ClientHost, PictureServerListensForEachCycle)
{
    QMessageCloser closer;
    auto reachable = [](quint16 port) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        // Five seconds is just the limit; a refused connection returns sooner.
        return socket.waitForConnected(5000);
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_TRUE(m_host->Run(m_application.get()));
        // The port is kept before Cleanup, after which the host reports 0, so that the old port
        // can be tried once more.
        const quint16 port = m_host->GetCryptServerPort();
        EXPECT_NE(port, 0) << cycle;
        EXPECT_TRUE(reachable(port)) << cycle;
        m_host->Cleanup();
        EXPECT_EQ(m_host->GetCryptServerPort(), 0) << cycle;
        EXPECT_FALSE(reachable(port)) << cycle;
    }
}

TEST_F(ClientHost, LoginPageGetsTheLoginMessageAfterLoading)
{
    // The stub dialog accepts no login, so Run ends with a refusal after a good page load. No
    // closer runs here: a refusal must not bring up the network message, which would block the
    // test.
    m_windows.m_acceptedLogins = 0;
    EXPECT_FALSE(m_host->Run(m_application.get())) << "the login was refused";
    EXPECT_EQ(m_windows.m_loginUrls, QStringList{"file://" + QCoreApplication::applicationDirPath() + "/login/index.html"});
    EXPECT_EQ(m_windows.m_loginScripts, QStringList{QClientHost::MessageScript("Login", "")});
    EXPECT_EQ(m_windows.m_mainFrames, 0);
    EXPECT_TRUE(m_windows.m_login.isNull());
}

// A page may sign in before its load has ended, as an automatic login does:
// the login ends there, without a network message or a second run.
TEST_F(ClientHost, ASignInBeforeTheLoadEndsTheLogin)
{
    QMessageCloser closer;
    // The load never reports an end, so the sign-in alone can finish this login; running into the
    // wait limit would show the network message and raise m_shown.
    m_windows.m_loginLoad = QStubPageWindow::LoadNever;
    m_windows.m_signInAtStart = true;
    ASSERT_TRUE(m_host->Run(m_application.get()));
    EXPECT_EQ(closer.m_shown, 0);
    EXPECT_TRUE(m_windows.m_login.isNull());
    EXPECT_EQ(m_windows.m_mainFrames, 1);
}

// The message blames the network; standard error says what went wrong.
TEST_F(ClientHost, LoginFailuresShowTheNetworkMessage)
{
    const QString missingPage = QCoreApplication::applicationDirPath() + "/login/index.html";
    struct Case {
        const char* what;
        bool windows;
        QStubPageWindow::Load load;
        // Null: the settings give no login page.
        const char* loginUrl;
        // Whether the user has a settings file, here an empty object. It separates "no settings
        // file" from a file that lacks the login page, two cases with different reasons.
        bool userSettings;
        QString reason;
    } cases[] = {
        {"no login window", false, QStubPageWindow::LoadOk, "login/index.html", false, "no login window"},
        {"no settings at all", true, QStubPageWindow::LoadFails, nullptr, false, "no settings file: neither "},
        {"settings without the page", true, QStubPageWindow::LoadFails, nullptr, true,
         "the settings give no url/login"},
        {"page file missing", true, QStubPageWindow::LoadFails, "login/index.html", false,
         "the page file " + missingPage + " does not exist"},
        {"page never loads", true, QStubPageWindow::LoadNever, "http://127.0.0.1:1/login.html", false,
         "no answer within 200 ms"},
        {"page load fails", true, QStubPageWindow::LoadFails, "http://127.0.0.1:1/login.html", false,
         "did not load: name not resolved (error -105)"},
    };
    // Both files must be absent beside the test program, or the rows for a missing page and
    // missing settings would fail for another reason than the one expected.
    ASSERT_FALSE(QFileInfo::exists(missingPage));
    ASSERT_FALSE(QFileInfo::exists(QCoreApplication::applicationDirPath() + "/LocalSetting.json"));
    const QString user = m_folder.path() + "/config/tarvelle/LocalSetting.json";
    // The row for a page that never loads expects this very number in its message.
    m_host->SetLoginWaits(200, 0);
    for (const Case& c : cases) {
        // A new closer for each row starts counting at 0, so m_shown must be exactly 1 every time.
        QMessageCloser closer;
        m_host->SetWindows(c.windows ? &m_windows : nullptr);
        m_windows.m_loginLoad = c.load;
        // A null value stands for a login page that is not set, replacing the one from SetUp or
        // the previous row.
        m_host->LocalData()->SetValue("url/login", c.loginUrl != nullptr ? Json::Value(c.loginUrl) : Json::Value());
        // Removed first, since an earlier row may have written it.
        QFile::remove(user);
        if (c.userSettings) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(user).path()));
            writeFile(user, "{}");
        }
        testing::internal::CaptureStderr();
        EXPECT_FALSE(m_host->Run(m_application.get())) << c.what;
        std::string errors = testing::internal::GetCapturedStderr();
        // Only a part is looked for, because the captured output may hold other lines as well.
        EXPECT_NE(errors.find(c.reason.toStdString()), std::string::npos) << c.what << ": " << errors;
        EXPECT_EQ(closer.m_shown, 1) << c.what;
        EXPECT_TRUE(m_windows.m_login.isNull()) << c.what;
        EXPECT_EQ(m_windows.m_mainFrames, 0) << c.what;
        // Holds even in the row without windows, so the reset comes before any window is needed.
        EXPECT_EQ(m_host->GetValue("logout"), "0") << c.what;
    }
}

TEST_F(ClientHost, LoginPageWithAnHttpErrorIsReported)
{
    // An error page still counts as loaded: the status goes to standard error, the dialog carries
    // on, and it is the refused login that makes Run return false. No network message may appear,
    // as nothing here would close it.
    m_windows.m_loginLoad = QStubPageWindow::LoadNotFound;
    m_windows.m_acceptedLogins = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m_host->Run(m_application.get())) << "the login was refused";
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("came with the HTTP status 404"), std::string::npos) << errors;
}

TEST_F(ClientHost, NetworkMessage)
{
    // Loading shows that the compiled translation is in the resources. This translator is never
    // installed, so the texts checked below do not come from it.
    QTranslator translator;
    ASSERT_TRUE(translator.load(":/skin/tarvelle_zh.qm", QString(), QString(), QString())) << "built from the .ts";
    EXPECT_FALSE(translator.isEmpty());

    QMessageCloser closer;
    // Returns only after the closer has ended the box, so its fields are filled by the next line.
    m_host->ShowNetworkError();
    ASSERT_EQ(closer.m_shown, 1);
    EXPECT_EQ(closer.m_title, QString::fromUtf8("提醒"));
    EXPECT_EQ(closer.m_text, QString::fromUtf8("网络不给力，请检查网络配置!"));
    EXPECT_EQ(closer.m_buttons, QStringList{QString::fromUtf8("确 定")});
    EXPECT_EQ(closer.m_font.family(), "Microsoft YaHei");
    EXPECT_EQ(closer.m_font.pointSize(), 10);
    EXPECT_EQ(closer.m_font.weight(), static_cast<int>(QFont::Light));
    // A box without an icon would give an empty pixmap of size 0 by 0.
    EXPECT_EQ(closer.m_iconSize, QSize(72, 72)) << "the icon comes from the resources";
}

} // namespace
