/*
 * Runs QLoginDialog against a settings file in a temporary folder and checks what a login leaves
 * behind: the history, the saved automatic login, the values in the host and the dialog's result.
 * Some tests call the dialog's methods directly, others load a fixture page and let the page or a
 * command end the dialog. The settings object and its file belong to one test, while
 * QClientHost::Instance() is shared by the whole process, so a value set there outlives the test
 * that set it. A second QLocalData reads the file again wherever a test has to tell saved settings
 * from those in memory.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "client/ClientHost.h"
#include "client/LocalData.h"
#include "client/LoginDialog.h"
#include "client/tests/StubWindows.h"
#include "client/tests/WindowTest.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QBrowserEnvironment);

// Each test gets its own folder, file and settings. An ASSERT that fails in SetUp keeps the test
// body from running, so the tests can rely on settings that were read.
class LoginDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path() + "/config"));
        m_file = m_folder.path() + "/LocalSetting.json";
        writeFile(m_file, R"({"user": {"history": []}})");
        ASSERT_TRUE(m_settings.Read(m_file));
    }

    // A login dialog with its page loaded, as the host has it before "Login".
    std::unique_ptr<QLoginDialog> LoadedDialog()
    {
        std::unique_ptr<QLoginDialog> dialog(new QLoginDialog(&m_settings, QClientHost::Instance()));
        dialog->LoadUrl(pageUrl("login.html"));
        dialog->show();
        // EXPECT is used here because the ASSERT macros return without a value and so only compile
        // in void functions; the dialog is returned even when the load failed.
        EXPECT_TRUE(waitUntil([&] { return dialog->m_loadFinished; }));
        EXPECT_TRUE(dialog->m_loadOk);
        return dialog;
    }

    // Members are destroyed in reverse order, so the settings go before the folder that holds
    // their file.
    QTemporaryDir m_folder;
    QString m_file;
    QLocalData m_settings;
};

// A text that does not parse fails the test and is shown in the message, but the function still
// returns its value, so one bad table row does not stop the others.
Json::Value parse(const char* text)
{
    Json::Value value;
    EXPECT_TRUE(QLocalData::ParseJson(text, value)) << text;
    return value;
}

TEST_F(LoginDialog, HistoryKeepsFiveNewestFirst)
{
    // The time is passed in, which makes the expected stamps exact. It is later than every stamp
    // in the table, so the login is also the newest entry: n7 at 5000 leads n6, n5, n4 and n3,
    // while n2 and n1 drop out.
    const qint64 now = 5000;
    struct Case {
        const char* what;
        const char* history;
        const char* login;
        const char* expected;
    } cases[] = {
        {"the login goes first", R"([{"name":"B","timeStamp":100},{"name":"A","timeStamp":200},{"name":"C","timeStamp":300}])",
         R"({"username":"A"})", R"([{"name":"A","timeStamp":5000},{"name":"C","timeStamp":300},{"name":"B","timeStamp":100}])"},
        {"a seventh name keeps the four newest others",
         R"([{"name":"n1","timeStamp":1},{"name":"n2","timeStamp":2},{"name":"n3","timeStamp":3},
             {"name":"n4","timeStamp":4},{"name":"n5","timeStamp":5},{"name":"n6","timeStamp":6}])",
         R"({"username":"n7"})",
         R"([{"name":"n7","timeStamp":5000},{"name":"n6","timeStamp":6},{"name":"n5","timeStamp":5},
             {"name":"n4","timeStamp":4},{"name":"n3","timeStamp":3}])"},
        {"equal time stamps keep the later entry", R"([{"name":"X","timeStamp":100},{"name":"Y","timeStamp":100}])",
         R"({"username":"Z"})", R"([{"name":"Z","timeStamp":5000},{"name":"Y","timeStamp":100}])"},
        {"an empty history gains the login", "[]", R"({"username":"Z"})", R"([{"name":"Z","timeStamp":5000}])"},
        {"names compare case-sensitively", R"([{"name":"a","timeStamp":100}])", R"({"username":"A"})",
         R"([{"name":"A","timeStamp":5000},{"name":"a","timeStamp":100}])"},
        {"broken entries are dropped",
         R"([{"name":"a","timeStamp":"100"},{"name":7,"timeStamp":100},3,{"name":"b","timeStamp":200}])",
         R"({"username":"c"})", R"([{"name":"c","timeStamp":5000},{"name":"b","timeStamp":200}])"},
        {"parameters that are no JSON log in the empty name", R"([{"name":"b","timeStamp":200}])", "not json",
         R"([{"name":"","timeStamp":5000},{"name":"b","timeStamp":200}])"},
        {"a history that is no array stays", R"({"name":"b"})", R"({"username":"c"})", R"({"name":"b"})"},
        {"empty parameters change nothing", R"([{"name":"b","timeStamp":200}])", "", R"([{"name":"b","timeStamp":200}])"},
    };
    // UpdateLoginHistory works without a loaded page, so one dialog serves all rows.
    QLoginDialog dialog(&m_settings, QClientHost::Instance());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_settings.SetValue("user/history", parse(c.history)));
        // Puts the row's starting history into the file as well; the rows that expect no change
        // could not find it there otherwise.
        ASSERT_TRUE(m_settings.Save());
        dialog.UpdateLoginHistory(c.login, now);
        EXPECT_EQ(m_settings.Resolve("user/history"), parse(c.expected));
        QLocalData reread;
        ASSERT_TRUE(reread.Read(m_file));
        EXPECT_EQ(reread.Resolve("user/history"), parse(c.expected)) << "saved";
    }
}

// "LoginComplete" records the login and ends the dialog accepted; "CloseFrame"
// first ends it rejected.
TEST_F(LoginDialog, CommandsEndTheDialog)
{
    // A null name marks a row without a login; its password and saved text are null too and must
    // not be used.
    struct Case {
        const char* what;
        QStringList commands;
        const char* params;
        int result;
        const char* name;
        const char* password;
        const char* saved;
    } cases[] = {
        {"auto login keeps the password", {"LoginComplete"}, R"({"username":"李雷","password":"pw-1","autoLogin":true})",
         QDialog::Accepted, "李雷", "pw-1", R"({"name":"李雷","password":"pw-1","autoLogin":true})"},
        {"without auto login the saved password is empty", {"LoginComplete"},
         R"({"username":"bob","password":"pw-2","autoLogin":false})", QDialog::Accepted, "bob", "pw-2",
         R"({"name":"bob","password":"","autoLogin":false})"},
        {"members of another kind read as empty", {"LoginComplete"}, R"({"username":5,"password":null,"autoLogin":"yes"})",
         QDialog::Accepted, "", "", R"({"name":"","password":"","autoLogin":false})"},
        {"no JSON still signs in", {"LoginComplete"}, "{broken", QDialog::Accepted, "", "",
         R"({"name":"","password":"","autoLogin":false})"},
        {"close alone rejects", {"CloseFrame"}, "", QDialog::Rejected, nullptr,
         nullptr, nullptr},
        {"close after the login accepts", {"LoginComplete", "CloseFrame"}, R"({"username":"eve"})", QDialog::Accepted,
         "eve", "", R"({"name":"eve","password":"","autoLogin":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The host keeps the name from the row before, so a known value is needed to show that
        // closing alone leaves it untouched.
        QClientHost::Instance()->SetValue("username", "before");
        // A dialog ends only once, so every row needs a new one.
        std::unique_ptr<QLoginDialog> dialog = LoadedDialog();
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        QString result;
        // The first command closes the browser; a second one comes before the
        // close completes.
        for (const QString& command : c.commands) {
            dialog->OnQuery(command, command == "CloseFrame" ? QString() : QString::fromUtf8(c.params), result);
        }
        // The result arrives with a later event, and first() below needs at least one recorded
        // signal.
        ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }));
        EXPECT_EQ(finished.first().first().toInt(), c.result);
        EXPECT_TRUE(result.isEmpty());
        if (c.name == nullptr) {
            EXPECT_EQ(QClientHost::Instance()->GetValue("username"), "before");
            continue;
        }
        EXPECT_EQ(QClientHost::Instance()->GetValue("username"), QString::fromUtf8(c.name));
        EXPECT_EQ(QClientHost::Instance()->GetValue("password"), QString::fromUtf8(c.password));
        QLocalData reread;
        ASSERT_TRUE(reread.Read(m_file));
        EXPECT_EQ(reread.Resolve("user/auto"), parse(c.saved));
        // The passwords in the table begin with "pw-", so searching the raw bytes for that prefix
        // covers them all. Reading through QLocalData above still gives "pw-1" back in the clear.
        EXPECT_FALSE(readFile(m_file).contains("pw-")) << "the password is sealed in the file";
    }
}

// The host's way: the page loads, hears "Login", signs in by itself and the
// modal dialog ends accepted.
TEST_F(LoginDialog, PageSignsIn)
{
    std::unique_ptr<QLoginDialog> dialog = LoadedDialog();
    EXPECT_EQ(dialog->size(), QSize(330, 500));
    // A loaded page may not be painted yet; the screenshot has to wait for the page's colour.
    ASSERT_TRUE(waitUntil([&] { return showsColour(dialog.get(), qRgb(0xff, 0xcc, 0x00)); }));
    EXPECT_TRUE(screenshotShowsPage(dialog.get(), "login-window"));
    // exec() blocks, so the message is queued first and runs once the modal loop handles events.
    QTimer::singleShot(0, dialog.get(), [&] {
        dialog->RunJavaScript(QClientHost::MessageScript("Login", QString()), false);
    });
    EXPECT_EQ(dialog->exec(), QDialog::Accepted);
    EXPECT_EQ(QClientHost::Instance()->GetValue("username"), "alice");
    EXPECT_EQ(m_settings.Resolve("user/history")[0]["name"].asString(), "alice");
}

TEST_F(LoginDialog, LoadErrorIsKept)
{
    QLoginDialog dialog(&m_settings, QClientHost::Instance());
    // A failed load also sets m_loadFinished, so waiting on it ends in either case and m_loadOk
    // alone tells the outcome.
    dialog.LoadUrl("http://127.0.0.1:1/login.html");
    ASSERT_TRUE(waitUntil([&] { return dialog.m_loadFinished; }));
    EXPECT_FALSE(dialog.m_loadOk);
}

} // namespace
