/*
 * Runs clientMain inside the test process, with stub windows in place of real ones, and checks how
 * many login and main window cycles it goes through. The fixture points the runtime and config
 * folders at a temporary folder, so a listening socket placed there can pose as a running
 * instance. The stub's main-window callback steers each run: it sets the "logout" value in the
 * shared client host and quits the event loop.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "client/ClientHost.h"
#include "client/ClientMain.h"
#include "client/LocalData.h"
#include "client/tests/StubWindows.h"
#include "platform/browser/App.h"

namespace {

// Another instance, as far as a start can tell: something listens on the socket.
class OtherInstance {
public:
    explicit OtherInstance(const QString& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM, 0))
    {
        // The zeroed struct supplies the terminator after the path, which the memcpy below does
        // not copy.
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
               ::listen(m_fd, 8) == 0;
        m_path = name;
    }
    // Closing a Unix socket leaves its file behind; without the unlink the next case could not
    // bind the same path.
    ~OtherInstance()
    {
        ::close(m_fd);
        ::unlink(m_path.constData());
    }
    bool m_ok = false;

private:
    int m_fd;
    QByteArray m_path;
};

class ClientMain : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_folder.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path() + "/config"));
        QClientHost::Instance()->SetLoginWaits(10000, 0);
        QClientHost::Instance()->LocalData()->SetValue("url/login", Json::Value("login/index.html"));
    }

    // The stub windows live on the test body's stack and are gone by now, so the host must not
    // keep pointing at them.
    void TearDown() override { QClientHost::Instance()->SetWindows(nullptr); }

    QTemporaryDir m_folder;
};

TEST_F(ClientMain, LoginCyclesRunWhileLogoutIsOne)
{
    const int anyNumber = 1 << 30;
    struct Case {
        const char* what;
        bool otherInstance;
        const char* argument;
        // One answer per main window shown: "1" leads to another login. With {"1"} and one
        // accepted login, the second login is refused, giving 2 logins but 1 main frame.
        QStringList logoutAnswers;
        int acceptedLogins;
        int logins;
        int mainFrames;
    } cases[] = {
        {"a page asks for a new login twice", false, nullptr, {"1", "1", "0"}, anyNumber, 3, 3},
        {"logout by the main window ends the program", false, nullptr, {"2"}, anyNumber, 1, 1},
        {"any other value ends it", false, nullptr, {"yes"}, anyNumber, 1, 1},
        {"a refused login ends it", false, nullptr, {"1"}, 1, 2, 1},
        {"another instance serves the user", true, nullptr, {}, anyNumber, 0, 0},
        {"other arguments change nothing", true, "norestart", {}, anyNumber, 0, 0},
        {"restart runs a cycle of its own beside the other", true, "restart", {"1", "0"}, anyNumber, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QStubWindows windows;
        windows.m_acceptedLogins = c.acceptedLogins;
        // The count already includes the window being shown, so the first one takes answer 0. Past
        // the end of the list the answer is "0", which stops a run with too many cycles.
        windows.m_onMainShown = [&windows, &c](QStubPageWindow*) {
            // The main page answers as a page would, then the window closes.
            QClientHost::Instance()->SetValue("logout", c.logoutAnswers.value(windows.m_mainFrames - 1, "0"));
            QCoreApplication::quit();
        };
        QClientHost::Instance()->SetWindows(&windows);
        std::unique_ptr<OtherInstance> other;
        if (c.otherInstance) {
            // The file name has to match the program name in argv[0] below, and the socket must
            // listen before clientMain starts.
            other.reset(new OtherInstance(m_folder.path() + "/ClientMainTest"));
            ASSERT_TRUE(other->m_ok);
        }
        std::vector<std::string> arguments = {"ClientMainTest"};
        if (c.argument != nullptr) {
            arguments.push_back(c.argument);
        }
        // These pointers reach into the strings of arguments, which must not grow or change from
        // here on.
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);

        testing::internal::CaptureStderr();
        EXPECT_EQ(clientMain(static_cast<int>(arguments.size()), argv.data()), 0);
        std::string errors = testing::internal::GetCapturedStderr();
        // Compares two truth values, so a message without another instance fails too; "restart"
        // still prints it.
        EXPECT_EQ(errors.find("ClientMainTest already running.\n") != std::string::npos, c.otherInstance) << errors;
        EXPECT_EQ(windows.m_loginDialogs, c.logins);
        EXPECT_EQ(windows.m_mainFrames, c.mainFrames);
        // Each login must find "0" again, even after a cycle that ended with "1": three logins
        // expect three zeros.
        EXPECT_EQ(windows.m_logoutAtLogin, QStringList(QVector<QString>(c.logins, "0").toList()));
        EXPECT_TRUE(windows.m_main.isNull()) << "every cycle deletes its main window";
    }
}

// Started by a path relative to another folder: the program changes to its
// own folder first, so the start path no longer names it.
TEST_F(ClientMain, ThePlugInIsTakenFromTheProgramFolder)
{
    QStubWindows windows;
    QStringList plugins;
    QString programFolder;
    windows.m_onMainShown = [&](QStubPageWindow*) {
        for (const CefString& path : CefExtraPluginPaths()) {
            plugins << QString::fromStdU16String(path.ToString16());
        }
        // The real path of the running binary, independent of argv[0] and the current folder; the
        // section drops the file name, so /a/b/Test gives /a/b.
        programFolder = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', 0, -2);
        QClientHost::Instance()->SetValue("logout", "0");
        QCoreApplication::quit();
    };
    QClientHost::Instance()->SetWindows(&windows);
    std::string start = "elsewhere/ClientMainTest";
    char* argv[] = {&start[0], nullptr};
    EXPECT_EQ(clientMain(1, argv), 0);
    // Joining the list also checks its length: a second plug-in would add a ';' and fail.
    EXPECT_EQ(plugins.join(';').toStdString(), (programFolder + "/libnpScope.so").toStdString());
}

} // namespace
