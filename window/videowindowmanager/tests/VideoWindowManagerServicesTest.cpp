// The manager's process-wide services through its own operations: the
// crash handler its constructor installs, the log settings, and the
// statistics reporter against a python service on 127.0.0.1.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QTextCodec>
#include <QWidget>

#include "base/Mobile/LogManager.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "window/reporter/manager/ReporterManager.h"
#include "window/reporter/reporter/P2pInfoReporter.h"
#include "window/reporter/tests/ServiceServer.h"
#include "window/videowindowmanager/VideoWindowManager.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

// Builds a reply whose body is itself a JSON string, so the data is pasted inside quotes and must
// arrive with its own quotes already escaped. Passing {\"dev\": 2} gives a body that decodes to
// {"msg": "success", "data": {"dev": 2}}; bare quotes would end the body early.
std::string success(const std::string& data)
{
    return R"({"status": 200, "body": "{\"msg\": \"success\", \"data\": )" + data + R"(}"})";
}

TEST(VideoWindowManagerServicesTest, CrashHandlerLogSettingsAndReporter)
{
    QWidget parent;
    VideoWindowManager manager(&parent);
    // The constructor installed the handler (or kept a sanitizer's).
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        // Passing null as the new action only reads the current one. A signal left at its default
        // has no SA_SIGINFO flag, so the flag stands for an installed three-argument handler.
        struct sigaction action;
        ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
        EXPECT_NE(action.sa_flags & SA_SIGINFO, 0) << signal;
    }

    // A bare file name lands in the current directory's "log" folder.
    Orvik::Test::CTempDir dir("managerlog");
    // The working directory belongs to the whole process, so it is put back once the log lines are
    // written.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.root())));
    manager.setLogInfo(3, QString(), 0, 7);
    Orvik::Mobile::writeLog(nullptr, 0, "", 3, "videoWindowManager", "a line\n");
    Orvik::Mobile::setLogFile(nullptr, 0, 2);
    QDir::setCurrent(previous);
    // Only the asterisk is a wildcard here; the parentheses must be in the file's name.
    QStringList files = QDir(QString::fromStdString(dir.path("log"))).entryList({"TV_1(*).log"});
    EXPECT_EQ(files.size(), 1) << files.join(",").toStdString();
    // The name goes in the local 8-bit code page: under Latin-1 "é" is the one byte 0xe9.
    QTextCodec* const codec = QTextCodec::codecForLocale();
    // The locale codec is process-wide too, so it is swapped just around the call that converts
    // the name.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    manager.setLogInfo(3, QString::fromStdString(dir.path("tv")) + QString::fromUtf8("\xc3\xa9"), 0, 1);
    QTextCodec::setCodecForLocale(codec);
    Orvik::Mobile::setLogFile(nullptr, 0, 2);
    // The hex escape ends at the underscore, which is no hex digit. A size of 0 passes: the file
    // need only exist.
    EXPECT_GE(Orvik::Test::fileSize(dir.path("tv\xe9_0.log")), 0);

    // These refusals have to be checked before initReporterComponent, after which the same calls
    // succeed.
    EXPECT_FALSE(manager.addDeviceInfo("[\"dev\"]"));
    EXPECT_EQ(manager.getStreamMode("dev", 1, 1), -1);
    EXPECT_FALSE(manager.reportPullStream("c", "dev", 1, 1, 0));

    Orvik::TVCommon::Test::CServiceServer server({Orvik::TVCommon::CReporter::defaultAppSecret});
    ASSERT_GT(server.port(), 0);
    server.answer("/openapi/p2p.real.limit", success(R"({\"dev\": 2})"));
    server.answer("/openapi/get.real.clients", success(R"({\"online\": 1})"));
    manager.initReporterComponent("127.0.0.1", static_cast<unsigned short>(server.port()), 0, 60000);
    // A second initialisation must not redirect the reporter: the requests expected below still
    // reach the first server.
    manager.initReporterComponent("127.0.0.2", 1, 1, 1);
    EXPECT_TRUE(manager.addDeviceInfo("[\"dev\"]"));
    // The limit thread's pass has stored the limit.
    Orvik::TVCommon::CP2pInfoReporter* reporter = Orvik::TVCommon::CReporterManager::instance()->reporter();
    ASSERT_NE(reporter, nullptr);
    // Another thread fills the limits, hence the polling; an absent "dev" reads as 0 and keeps it
    // waiting. With limit 2 and 1 client online, the mode becomes 0 instead of the earlier -1.
    ASSERT_TRUE(Orvik::Test::eventually([&] { return reporter->limits()["dev"] == 2; }, 60000));
    EXPECT_EQ(manager.getStreamMode("dev", 1, 1), 0);
    EXPECT_TRUE(manager.reportPullStream("c", "dev", 1, 1, 0));
    EXPECT_TRUE(manager.reportStopPullStream("c", "dev", 1, 1));
    EXPECT_TRUE(manager.reportP2PTraversalInfo("dev", "10.0.0.1", 1, "10.0.0.2", 2, 1));
    EXPECT_TRUE(manager.deleteDeviceInfo("[\"dev\"]"));
    // The first delete already removed the device, so repeating it is refused.
    EXPECT_FALSE(manager.deleteDeviceInfo("[\"dev\"]"));
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.signedWith, Orvik::TVCommon::CReporter::defaultAppSecret);
        paths.push_back(request.path);
    }
    // The comparison fixes order and count: one limit request, then one per call from
    // getStreamMode to reportP2PTraversalInfo, and none for the deletes.
    EXPECT_EQ(paths, (std::vector<std::string>{"/openapi/p2p.real.limit", "/openapi/get.real.clients",
                                               "/openapi/report.real.watching", "/openapi/report.real.close",
                                               "/openapi/report.p2p.tunnel"}));
}

} // namespace
