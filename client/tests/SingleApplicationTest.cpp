#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include "client/SingleApplication.h"
#include "client/tests/StubWindows.h"

namespace {

// Starts of the real program meet at the socket in a runtime folder of the
// test's own.
class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_folder.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path() + "/config"));
        m_socket = m_folder.path() + "/tarvelle";
    }

    void TearDown() override
    {
        for (auto& process : m_processes) {
            process->kill();
            process->waitForFinished(30000);
        }
    }

    QProcess* start(const QString& program = TARVELLE_BINARY, const QStringList& arguments = QStringList())
    {
        m_processes.emplace_back(new QProcess);
        QProcess* process = m_processes.back().get();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process->setProcessEnvironment(environment);
        process->start(program, arguments);
        EXPECT_TRUE(process->waitForStarted(30000));
        return process;
    }

    // A start that finds another instance: its message and exit code.
    void expectTurnedAway()
    {
        QProcess* second = start();
        ASSERT_TRUE(waitUntil([second] { return second->state() == QProcess::NotRunning; }));
        EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second->exitCode(), 0);
        EXPECT_TRUE(second->readAllStandardError().contains("tarvelle already running.\n"));
    }

    bool listening() const
    {
        QLocalSocket probe;
        probe.connectToServer(m_socket);
        return probe.waitForConnected(1000);
    }

    QTemporaryDir m_folder;
    QString m_socket;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

TEST_F(SingleInstance, SecondStartRaisesTheFirst)
{
    int argc = 1;
    char name[] = "tarvelle";
    char* argv[] = {name, nullptr};
    SingleApplication first(argc, argv, "tarvelle");
    EXPECT_FALSE(first.isRunning());
    EXPECT_EQ(first.socketName(), m_socket);

    QWidget window;
    window.showMinimized();
    first.setActivationWindow(&window);
    expectTurnedAway();
    EXPECT_TRUE(waitUntil([&window] { return !window.isMinimized(); })) << "the running instance is raised";
    EXPECT_TRUE(window.isVisible());
}

// A window deleted before a later start knocks is not touched (the
// activation window is watched, never a dangling pointer), and the window set
// after it is raised by the next knock.
TEST_F(SingleInstance, WindowGoneBeforeTheSecondStart)
{
    int argc = 1;
    char name[] = "tarvelle";
    char* argv[] = {name, nullptr};
    SingleApplication first(argc, argv, "tarvelle");
    std::unique_ptr<QWidget> gone(new QWidget);
    gone->showMinimized();
    first.setActivationWindow(gone.get());
    gone.reset();
    expectTurnedAway();

    // Knocks are served in turn: once this window is raised, the knock
    // above has been served too.
    QWidget window;
    window.showMinimized();
    first.setActivationWindow(&window);
    expectTurnedAway();
    EXPECT_TRUE(waitUntil([&window] { return !window.isMinimized(); })) << "the running instance is raised";
}

TEST_F(SingleInstance, StartAfterTheFirstWasKilled)
{
    int argc = 1;
    char name[] = "SingleApplicationTest";
    char* argv[] = {name, nullptr};
    QCoreApplication events(argc, argv);
    QProcess* first = start();
    ASSERT_TRUE(waitUntil([this] { return listening(); }));
    expectTurnedAway();

    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    ASSERT_TRUE(first->waitForFinished(30000));
    EXPECT_TRUE(QFileInfo::exists(m_socket)) << "the killed instance left its socket";
    EXPECT_FALSE(listening());

    QProcess* next = start();
    ASSERT_TRUE(waitUntil([this] { return listening(); })) << "the stale socket was replaced";
    EXPECT_EQ(next->state(), QProcess::Running);
    expectTurnedAway();
}

// A start with "restart" runs a cycle of its own beside the old instance,
// and serves the user once the old one has ended.
TEST_F(SingleInstance, RestartRunsBesideTheOldInstanceAndTakesOverOnceItEnds)
{
    int argc = 1;
    char name[] = "SingleApplicationTest";
    char* argv[] = {name, nullptr};
    QCoreApplication events(argc, argv);
    QProcess* old = start();
    ASSERT_TRUE(waitUntil([this] { return listening(); }));

    QProcess* restart = start(TARVELLE_BINARY, {"restart"});
    QByteArray output;
    QByteArray errors;
    // Its login cycle starts the picture server, which tells its port.
    ASSERT_TRUE(waitUntil([&] {
        output += restart->readAllStandardOutput();
        errors += restart->readAllStandardError();
        return output.contains("Port: ");
    })) << errors.toStdString();
    EXPECT_TRUE(errors.contains("tarvelle already running.\n")) << errors.toStdString();
    EXPECT_EQ(old->state(), QProcess::Running) << "it leaves the old one alone";

    old->terminate();
    ASSERT_TRUE(old->waitForFinished(30000));
    ASSERT_TRUE(waitUntil([this] { return listening(); })) << "the restart serves the user";
    EXPECT_EQ(restart->state(), QProcess::Running);
    expectTurnedAway();
}

// Copies started at the same moment: one serves the user, every other one
// finds it and ends.
TEST_F(SingleInstance, SimultaneousStartsLeaveOne)
{
    int argc = 1;
    char name[] = "SingleApplicationTest";
    char* argv[] = {name, nullptr};
    QCoreApplication events(argc, argv);
    m_socket = m_folder.path() + "/SingleInstanceProbe";
    const int starts = 4;
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        std::vector<QProcess*> copies;
        for (int i = 0; i < starts; ++i) {
            copies.push_back(start(PROBE_BINARY));
        }
        auto running = [&copies] {
            return std::count_if(copies.begin(), copies.end(),
                                 [](QProcess* copy) { return copy->state() != QProcess::NotRunning; });
        };
        EXPECT_TRUE(waitUntil([&running] { return running() <= 1; }, 20000)) << running() << " running";
        ASSERT_TRUE(waitUntil([this] { return listening(); }));
        QProcess* server = nullptr;
        for (QProcess* copy : copies) {
            if (copy->state() != QProcess::NotRunning) {
                server = copy;
                continue;
            }
            EXPECT_EQ(copy->exitCode(), 0);
            EXPECT_TRUE(copy->readAllStandardError().contains("SingleInstanceProbe already running.\n"));
        }
        ASSERT_NE(server, nullptr) << "one copy stays";
        // Killed, it leaves its socket for the next round to replace.
        server->kill();
        ASSERT_TRUE(server->waitForFinished(30000));
    }
}

} // namespace
