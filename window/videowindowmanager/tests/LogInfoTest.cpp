/*
 * Checks how log settings are corrected and what they do once applied. The first test compares
 * correctLogInfo with a table; the second goes through applyLogInfo to real files, writes lines
 * with writeLog and reads the files back. The sink and the level are process-wide, so each round
 * installs its own and drops the sink before reading.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/Mobile/LogManager.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "window/videowindowmanager/LogInfo.h"

using Orvik::Test::CTempDir;
using Orvik::Window::correctLogInfo;
using Orvik::Window::LogInfo;

namespace {

TEST(LogInfoTest, CorrectsSettings)
{
    struct Case {
        int level;
        const char* name;
        int size;
        int mode;
        LogInfo expected;
    };
    // Levels 0 to 5 are kept, while -1 and 6 become 0 and clear levelValid. An empty name becomes
    // "TV", a size of 0 becomes 10485760 (10 * 1024 * 1024), and modes other than 1 and 2 become
    // 0.
    const Case cases[] = {
        {3, "", 0, 7, {3, "TV", 10485760u, 0, true}},
        {-1, "x", 4096, 1, {0, "x", 4096u, 1, false}},
        {6, "x", 1, 2, {0, "x", 1u, 2, false}},
        {5, "/tmp/a", 1, -1, {5, "/tmp/a", 1u, 0, true}},
        {0, "a", 0, 3, {0, "a", 10485760u, 0, true}},
    };
    for (const Case& c : cases) {
        LogInfo info = correctLogInfo(c.level, c.name, c.size, c.mode);
        EXPECT_EQ(info.level, c.expected.level) << c.level;
        EXPECT_EQ(info.fileName, c.expected.fileName);
        EXPECT_EQ(info.maxSize, c.expected.maxSize);
        EXPECT_EQ(info.fileMode, c.expected.fileMode);
        EXPECT_EQ(info.levelValid, c.expected.levelValid);
    }
}

std::string logsIn(const std::string& folder)
{
    std::string text;
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.find(".log") != std::string::npos) {
                text += Orvik::Test::readFile(folder + "/" + name);
            }
        }
        closedir(dir);
    }
    return text;
}

// Guards against the wrong-level line dropped by a level, the one it sets
// or the one before it: the installed sink and level, a wrong level logged
// and then only fatal lines passing.
TEST(LogInfoTest, InstallsSinkAndLevel)
{
    for (int before : {5, 0}) {
        SCOPED_TRACE(before);
        CTempDir scratch("loginfo");
        // The earlier sink writes to a folder of its own, so a line that lands there cannot
        // satisfy the search in dir.
        Orvik::Window::applyLogInfo(before, scratch.path("old"), 0, 1);
        CTempDir dir("loginfo");
        // Level -1 is corrected to 0, so the level 1 line below is dropped and the level 0 line
        // passes.
        Orvik::Window::applyLogInfo(-1, dir.path("tv"), 0, 9);
        Orvik::Mobile::writeLog(nullptr, 0, "", 1, "videoWindowManager", "an error line\n");
        Orvik::Mobile::writeLog(nullptr, 0, "", 0, "videoWindowManager", "a fatal line\n");
        // Dropping the sink closes its file.
        Orvik::Mobile::setLogFile(nullptr, 0, 2);
        std::string text = logsIn(dir.root());
        EXPECT_NE(text.find("set Log Level error!"), std::string::npos) << text;
        EXPECT_EQ(text.find("an error line"), std::string::npos);
        EXPECT_NE(text.find("a fatal line"), std::string::npos);
    }

    CTempDir other("loginfo");
    // Level 3 is itself let through: the level 3 line is written and the level 4 line is not.
    Orvik::Window::applyLogInfo(3, other.path("x"), 0, 1);
    Orvik::Mobile::writeLog(nullptr, 0, "", 3, "videoWindowManager", "an info line\n");
    Orvik::Mobile::writeLog(nullptr, 0, "", 4, "videoWindowManager", "a debug line\n");
    Orvik::Mobile::setLogFile(nullptr, 0, 2);
    EXPECT_NE(Orvik::Test::readFile(other.path("x_0.log")).find("an info line"), std::string::npos);
    EXPECT_EQ(logsIn(other.root()).find("a debug line"), std::string::npos);
}

} // namespace
