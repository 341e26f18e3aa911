/*
 * Checks the test host's configuration store through its files, then the host program as a
 * separate process. The store tests write JSON files in a temporary root and watch which names are
 * accepted and which changes reach an attached callback. The program test starts the real binary,
 * reads its ports from its output and judges it by its exit codes.
 */
#include "streamapp/testhost/ConfigManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tests/TestSupport.h"
#include "streamapp/tests/HostFixture.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using HostTest::CHostRoot;
using HostTest::json;

// Records each announcement as "name=value" text. The lock lets the test poll count() while the
// watcher may be calling onChange.
struct CChanges {
    void onChange(const char* name, const Json::Value& value)
    {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(std::string(name) + "=" + value.toStyledString());
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size();
    }
    std::mutex lock;
    std::vector<std::string> seen;
};

TEST(ConfigManagerTest, NamesNeverLeaveTheConfigFolder)
{
    CHostRoot root;
    Orvik::Test::writeFile(root.path("secret.json"), "{\"a\": 1}");
    // Parent and absolute paths, a subfolder, a dot, an empty name, a trailing newline and a null
    // pointer: each has to be refused by all three calls. "../secret" would lead to the file
    // written above, which lies next to the config folder.
    const char* names[] = {"../secret", "/etc/passwd", "a/b", "a.b", "", "RTSP\n", "..", nullptr};
    for (const char* name : names) {
        SCOPED_TRACE(name ? name : "(null)");
        Json::Value value;
        EXPECT_FALSE(root.config().getConfig(name, value));
        EXPECT_FALSE(root.config().setConfig(name, json("{}")));
        EXPECT_FALSE(root.config().setDefault(name, json("{}")));
    }
    EXPECT_EQ("{\"a\": 1}", Orvik::Test::readFile(root.path("secret.json")));
    // A refused write must not leave a partly written file outside the folder either.
    EXPECT_FALSE(std::filesystem::exists(root.path("config/../secret.json.part")));
}

TEST(ConfigManagerTest, FilesChangedBehindItsBackAreAnnounced)
{
    CHostRoot root;
    CChanges changes;
    Manager::IConfigManager::ConfigProc proc(&CChanges::onChange, &changes);
    ASSERT_TRUE(root.config().attach("RTSP", proc));
    // The same callback can't be attached twice, so a change is not announced to it twice.
    ASSERT_FALSE(root.config().attach("RTSP", proc));
    // Written before the watch starts, so it is the state that later changes are measured against.
    // The check for "2000" below shows that the second write was announced, not this one.
    TestHost::writeJsonFile(root.path("config/RTSP.json"), json(R"({"Port": 1})"));
    root.config().startWatching(20);
    TestHost::writeJsonFile(root.path("config/RTSP.json"), json(R"({"Port": 2000})"));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return changes.count() >= 1; }, 60000));
    root.config().stopWatching();
    EXPECT_NE(std::string::npos, changes.seen[0].find("2000"));
    ASSERT_TRUE(root.config().detach("RTSP", proc));
    EXPECT_FALSE(root.config().detach("RTSP", proc));
    root.config().setConfig("RTSP", json("{}"));
    // Still 1 after setConfig: a detached callback hears nothing, and the change of the file was
    // announced once.
    EXPECT_EQ(1u, changes.count());
}

TEST(ConfigManagerTest, ProgramRunsUntilTerminated)
{
    Orvik::Test::CTempDir dir("hostprogram");
    // The host starts its RTSP server; never on the shared default port.
    mkdir(dir.path("config").c_str(), 0755);
    TestHost::writeJsonFile(dir.path("config/RTSP.json"),
                            json("{\"Enable\": true, \"Port\": " + std::to_string(StreamSvr::Rig::freePort()) + "}"));
    int consolePort = StreamSvr::Rig::freePort();
    StreamSvr::Rig::CChildProcess host({RTSP_TEST_HOST, "--root", dir.root(), "--console", std::to_string(consolePort)},
                                       dir.path("out"), dir.path("err"));
    ASSERT_TRUE(host.started());
    // The ready line has to be there before the output is read for the console port.
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] { return Orvik::Test::readFile(dir.path("out")).find("rtsp-test-host ready") != std::string::npos; }, 60000));
    // The console listens from the port given on (the next ones when that one was taken meanwhile).
    std::string out = Orvik::Test::readFile(dir.path("out"));
    // 13 is the length of "console port "; atoi then stops at the first character that is not a
    // digit.
    int listening = atoi(out.substr(out.find("console port ") + 13).c_str());
    EXPECT_GE(listening, consolePort);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listening));
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    close(fd);
    // Termination by signal has to be an orderly exit with code 0.
    EXPECT_EQ(0, host.stop(SIGTERM)) << Orvik::Test::readFile(dir.path("err"));
    // A root folder that doesn't exist makes the program end by itself with code 2. It gets its
    // own output files, so those of the first run stay readable.
    StreamSvr::Rig::CChildProcess refused({RTSP_TEST_HOST, "--root", dir.path("missing")}, dir.path("out2"),
                                          dir.path("err2"));
    EXPECT_EQ(2, refused.wait());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
