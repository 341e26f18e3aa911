#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QTemporaryDir>

#include "client/ClientHost.h"
#include "client/ClientMain.h"
#include "client/LocalData.h"
#include "client/tests/WindowTest.h"

namespace {

// The whole program with its own windows and fixture pages: the login page
// signs in, the first main page logs out and asks for another login, the
// login page then signs in from its load handler, and the second main page
// quits after a page timer and an image's load event, which ends the program.
TEST(LoginCycle, LoginLogoutLoginQuit)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path() + "/config"));
    qputenv("RESTART_LOG", QFile::encodeName(folder.path() + "/restarts"));
    installRestartProgram();

    QClientHost* host = QClientHost::Instance();
    ASSERT_EQ(host->Windows(), nullptr);
    // Time to settle, so that the automatic login has ended the dialog before
    // the host would run it.
    host->SetLoginWaits(30000, 500);
    ASSERT_TRUE(host->LocalData()->SetValue("url/login", Json::Value(pageUrl("login.html").toStdString())));
    ASSERT_TRUE(host->LocalData()->SetValue("url/main", Json::Value(pageUrl("cycle.html").toStdString())));
    ASSERT_TRUE(host->LocalData()->SetValue("user/history", Json::Value(Json::arrayValue)));
    ASSERT_TRUE(host->LocalData()->SetValue("url/window", Json::Value(pageUrl("window.html").toStdString())));

    std::string name = "LoginCycleTest";
    char* argv[] = {&name[0], nullptr};
    EXPECT_EQ(clientMain(1, argv), 0);

    EXPECT_EQ(host->GetValue("cycles"), "2");
    EXPECT_EQ(host->GetValue("username"), "bob");
    EXPECT_EQ(host->LocalData()->Resolve("user/history")[0]["name"].asString(), "bob");
    EXPECT_TRUE(host->LocalData()->Resolve("status/askBeforeQuit").asBool());
    EXPECT_EQ(host->Windows(), nullptr) << "the program's windows go with it";
    QStringList restarts = QString::fromUtf8(readFile(folder.path() + "/restarts")).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(restarts, (QStringList{"restart", "norestart"}));
}

} // namespace
