/*
 * Tests the component log from outside, by comparing what writeLog prints and stores with the
 * files that setLogFile creates. The log's target and levels are process-wide state, so the
 * fixture resets them around each test and gives it a working folder of its own. Console output is
 * caught by redirecting standard output to a file. A test switches the file sink off before it
 * reads a log file, so that buffered lines are on disk.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Infra3/Thread.h"
#include "base/Mobile/LogManager.h"
#include "base/tests/TestSupport.h"

using namespace Orvik::Mobile;
using Orvik::Test::CTempDir;
using Orvik::Test::readFile;

namespace {

// Shell pattern match: '*' and '?' also match '|' and line ends.
bool matches(const std::string& pattern, const std::string& text)
{
    // Without flags, '*' also crosses '/', and the pattern has to cover the whole text.
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

std::vector<std::string> listFolder(const std::string& folder)
{
    // A folder that cannot be opened gives an empty list, the same as an empty one.
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    // readdir has no fixed order; sorting lets callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Sends standard output to a file while it lives.
class StdoutCapture {
public:
    explicit StdoutCapture(const std::string& path) : m_path(path)
    {
        // Text still buffered from before belongs to the old output and must leave before the
        // descriptor changes.
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        // Opening empties the file, so captures can use the same path one after another.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture()
    {
        // Flush first, restore second: the other way round, captured text still in the buffer
        // would land on the real output.
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }
    std::string text()
    {
        // Returns what has been written since the capture began, not since the last call, so
        // callers that want one line compare sizes.
        fflush(stdout);
        return readFile(m_path);
    }

private:
    std::string m_path;
    int m_saved;
};

// Runs in a fresh working folder, so that "./log" is the test's own.
class ComponentLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(getcwd(m_previous, sizeof(m_previous)) != nullptr);
        ASSERT_EQ(chdir(m_dir.root().c_str()), 0);
        // Setting the common level with an empty module name also drops levels left over for
        // single modules.
        setLogLevel(logDebug, "");
    }
    void TearDown() override
    {
        // The sink is closed while the test's folder is still the working folder, before the
        // change back.
        setLogFile("", 0, logFileNone);
        setLogLevel(logDebug, "");
        ASSERT_EQ(chdir(m_previous), 0);
    }

    // The only file in folder whose name matches the shell pattern.
    std::string onlyFile(const std::string& folder, const std::string& pattern)
    {
        std::vector<std::string> found;
        for (const std::string& name : listFolder(folder)) {
            if (matches(pattern, name)) {
                found.push_back(name);
            }
        }
        // A mismatch is recorded but does not stop the test; with no match an empty path is
        // returned, so found[0] is not touched.
        EXPECT_EQ(found.size(), 1u) << pattern;
        return found.empty() ? "" : folder + "/" + found[0];
    }

    CTempDir m_dir{ "componentlog" };
    char m_previous[4096];
};

const std::string digit2 = "[0-9][0-9]";
// Shell patterns have no repeat count, so each digit is spelled out: a four-digit group, then five
// groups of two, in a form that fits into a file name.
const std::string timePattern = digit2 + digit2 + "-" + digit2 + "-" + digit2 + "_" + digit2 + "-" + digit2 + "-" + digit2;
const std::string shortTime = digit2 + "-" + digit2 + " " + digit2 + ":" + digit2 + ":" + digit2;

} // namespace

TEST_F(ComponentLog, NumberedFilesCountInTheFolder)
{
    // No counter file exists yet, which counts as 0. The counter is raised and stored before it
    // names the file, hence "1" and TV_1.
    setLogFile("TV", 1 << 20, logFileNumbered);
    EXPECT_EQ(readFile("./log/logNo"), "1");
    onlyFile("./log", "TV_1(" + timePattern + ").log");
    setLogFile("TV", 1 << 20, logFileNumbered);
    EXPECT_EQ(readFile("./log/logNo"), "2");
    onlyFile("./log", "TV_2(" + timePattern + ").log");

    // A prefix with a folder keeps its files and counter there.
    std::string own = m_dir.path("cams");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    // The temporary stream closes at the end of the statement, so setLogFile finds the 41 on disk
    // and goes on with 42.
    std::ofstream(own + "/logNo") << "41";
    setLogFile((own + "/cam").c_str(), 1 << 20, logFileNumbered);
    EXPECT_EQ(readFile(own + "/logNo"), "42");
    onlyFile(own, "cam_42(" + timePattern + ").log");

    // An unreadable counter counts as 0.
    std::ofstream(own + "/logNo", std::ios::trunc) << "garbage";
    setLogFile((own + "/cam").c_str(), 1 << 20, logFileNumbered);
    EXPECT_EQ(readFile(own + "/logNo"), "1");
}

// The counter names the file to use next: it is read, that file is opened and the other number is
// stored.
TEST_F(ComponentLog, AlternatingFilesTakeTurns)
{
    struct Step {
        const char* counterBefore; // null: leave the counter as it is
        const char* file;
        const char* counterAfter;
    } steps[] = {
        {nullptr, "./log/TV_0.log", "1"},
        {nullptr, "./log/TV_1.log", "0"},
        {nullptr, "./log/TV_0.log", "1"},
        {"7", "./log/TV_0.log", "1"},
    };
    for (const Step& s : steps) {
        if (s.counterBefore != nullptr) {
            // The folder exists by now, because the earlier steps have logged into it.
            std::ofstream("./log/logNo", std::ios::trunc) << s.counterBefore;
        }
        setLogFile("TV", 1 << 20, logFileAlternating);
        writeLog(nullptr, 0, "", logInfo, "Mod", "into %s\n", s.file);
        setLogFile("", 0, logFileNone);
        EXPECT_EQ(readFile(s.file).find("into " + std::string(s.file)) != std::string::npos, true) << s.file;
        EXPECT_EQ(readFile("./log/logNo"), s.counterAfter);
    }
    // Byte order puts the capital T before the small l.
    EXPECT_EQ(listFolder("./log"), (std::vector<std::string>{"TV_0.log", "TV_1.log", "logNo"}));
    // First and last occurrence are the same place, so the text is there once, although three
    // steps wrote to this file.
    EXPECT_EQ(readFile("./log/TV_0.log").find("TV_0.log\n"), readFile("./log/TV_0.log").rfind("TV_0.log\n"))
        << "a file is emptied when it is opened again";
}

TEST_F(ComponentLog, NoFileModes)
{
    // 9 is not a known mode and behaves like logFileNone: not even the log folder is made.
    for (int mode : {static_cast<int>(logFileNone), 9}) {
        setLogFile("TV", 1 << 20, mode);
        writeLog(nullptr, 0, "", logInfo, "Mod", "console only\n");
        EXPECT_TRUE(listFolder(".").empty()) << "mode " << mode;
    }
}

TEST_F(ComponentLog, LineForms)
{
    setLogFile("TV", 1 << 20, logFileNumbered);
    std::string console;
    {
        StdoutCapture capture(m_dir.path("stdout"));
        // Both kinds of slash occur in the path and only the name after the last one is printed.
        // "start" does not show up in the line.
        writeLog("src\\player/PlayerManager.cpp", 12, "start", logInfo, "PlayerManager", "hello %d\n", 5);
        writeLog(nullptr, 0, "start", logDebug, "Task", "short form\n");
        // Levels 5 and -1 write nothing. The comparison below covers the whole console text, so an
        // extra line would fail it.
        writeLog("x.cpp", 1, "", 5, "Task", "level out of range\n");
        writeLog("x.cpp", 1, "", -1, "Task", "level out of range\n");
        console = capture.text();
    }
    std::string tid = std::to_string(Orvik::Infra::CThread::getCurrentThreadID());
    std::string expected = "PlayerManager|INFOF|" + shortTime + "|" + tid + "|<PlayerManager.cpp:12>hello 5\n" +
                           "Task|DEBUG|" + shortTime + "|" + tid + "|short form\n";
    EXPECT_TRUE(matches(expected, console)) << console;
    std::string file = onlyFile("./log", "TV_1(*).log");
    // Closes the file, so its lines can be read back complete.
    setLogFile("", 0, logFileNone);
    EXPECT_EQ(readFile(file), console) << "the file gets the same lines";

    std::string longText(3000, 'y');
    {
        StdoutCapture capture(m_dir.path("stdout"));
        writeLog("x.cpp", 1, "", logError, "M", "%s", longText.c_str());
        console = capture.text();
    }
    size_t text = console.find('y');
    ASSERT_NE(text, std::string::npos);
    // Counting from the first 'y' leaves out the head of the line. Of the 3000 characters 1023
    // remain, with nothing added after the cut.
    EXPECT_EQ(console.size() - text, 1023u) << "the caller's text keeps 1023 characters";
}

TEST_F(ComponentLog, FullFileGivesWayToTheNext)
{
    const unsigned int limit = 300;
    setLogFile("TV", limit, logFileNumbered);
    int i = 0;
    // Three entries mean two log files and the counter. The bound of 20 ends the loop if the file
    // never changes.
    for (; i < 20 && listFolder("./log").size() < 3; ++i) {
        // The capture file lies outside ./log, so it does not disturb the count.
        StdoutCapture quiet(m_dir.path("stdout"));
        writeLog(nullptr, 0, "", logInfo, "M", "line %02d %s\n", i, std::string(40, '.').c_str());
    }
    ASSERT_EQ(listFolder("./log").size(), 3u) << "no second file";
    setLogFile("", 0, logFileNone); // flushes the open file
    std::string first = readFile(onlyFile("./log", "TV_1(*).log"));
    std::string second = readFile(onlyFile("./log", "TV_2(*).log"));
    std::string tag = (i - 1 < 10 ? "line 0" : "line ") + std::to_string(i - 1);
    EXPECT_EQ(second.find('\n'), second.size() - 1) << "the new file holds just the line that found the old one full";
    EXPECT_NE(second.find(tag), std::string::npos) << second;
    // The size is checked before a line is written, so a file may end above the limit by less than
    // one line.
    EXPECT_GE(first.size(), limit);
    // The lines are equally long, so the second file's size stands for one line. With lines of 80
    // bytes the first file would end at 320, and 320 - 80 = 240 is below 300.
    EXPECT_LT(first.size() - second.size(), limit) << "the line before was written below the limit";
}

// A line passes if its level reaches that of its module, or the common level when the module has
// none. The levels of a row are set in the given order, which matters because a common level
// clears the module levels set before it.
TEST_F(ComponentLog, LevelFilters)
{
    struct Level {
        int level;
        const char* module;
    };
    struct Case {
        const char* what;
        std::vector<Level> levels;
        const char* module;
        int level;
        bool written;
    } cases[] = {
        {"no level set writes everything", {}, "Task", logDebug, true},
        {"all modules at info drop debug", {{logInfo, ""}}, "Task", logDebug, false},
        {"all modules at info keep info", {{logInfo, ""}}, "Task", logInfo, true},
        {"a module's own level", {{logInfo, ""}, {logDebug, "RTSPClient"}}, "RTSPClient", logDebug, true},
        {"others keep the common level", {{logInfo, ""}, {logDebug, "RTSPClient"}}, "Infra", logDebug, false},
        {"a module alone", {{logFatal, "Infra"}}, "Infra", logError, false},
        {"modules without a level pass", {{logFatal, "Infra"}}, "Task", logDebug, true},
        {"the common level replaces module levels", {{logDebug, "Infra"}, {logWarn, ""}}, "Infra", logInfo, false},
        {"a null module is the empty one", {{logWarn, ""}, {logDebug, "Infra"}}, nullptr, logInfo, false},
    };
    StdoutCapture capture(m_dir.path("stdout"));
    for (const Case& c : cases) {
        // Clears what the previous row set, so the rows do not depend on each other.
        setLogLevel(logDebug, "");
        for (const Level& l : c.levels) {
            setLogLevel(l.level, l.module);
        }
        size_t before = capture.text().size();
        writeLog(nullptr, 0, "", c.level, c.module, "probe\n");
        // The captured text keeps growing, so a line was written exactly when the size went up.
        EXPECT_EQ(capture.text().size() > before, c.written) << c.what;
    }
}

// The file sink is replaced while other threads write: the old sink is never
// freed under a running write.
TEST_F(ComponentLog, FileSinkReplacedWhileWriting)
{
    std::string prefix = m_dir.path("busy/TV");
    ASSERT_EQ(mkdir(m_dir.path("busy").c_str(), 0755), 0);
    {
        StdoutCapture quiet(m_dir.path("stdout"));
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            // w is copied because the loop goes on changing it, while stop has to be shared by
            // reference to be seen.
            writers.emplace_back([&, w] {
                while (!stop) {
                    writeLog("w.cpp", w, "", logInfo, "W", "writer %d\n", w);
                }
            });
        }
        for (int i = 0; i < 200; ++i) {
            // The small limit lets the writers fill a file as well, so the sink can also change
            // from their side.
            setLogFile(prefix.c_str(), 4096, logFileAlternating);
        }
        // The writers must have ended before stop and the capture go out of scope, and the sink is
        // closed only after the last write.
        stop = true;
        for (std::thread& t : writers) {
            t.join();
        }
        setLogFile("", 0, logFileNone);
    }
    // The thread number is left open except for its last digit, since each writer has its own. w
    // serves as line number and as text, hence 0 to 3 in both places.
    const std::string line = "W|INFOF|" + shortTime + "|*[0-9]|<w.cpp:[0-3]>writer [0-3]";
    int lines = 0;
    for (const char* name : {"/busy/TV_0.log", "/busy/TV_1.log"}) {
        std::istringstream content(readFile(m_dir.root() + name));
        std::string text;
        while (std::getline(content, text)) {
            EXPECT_TRUE(matches(line, text)) << text;
            ++lines;
        }
    }
    // Without this the loop above would pass on two empty or missing files.
    EXPECT_GT(lines, 0);
}
