/*
 * Drives the process-wide log printer with a settable clock and a line-collecting callback, then
 * checks both the collected lines and the files written. The StreamLog fixture points the printer
 * at a fresh folder in SetUp, and TearDown puts the shared settings back because the printer
 * outlives each test. A typical test sets levels, time or size limit, prints, and empties the
 * collector to see what came through. The last two tests put the printer under threads: one
 * switches files while others write, the other removes a callback while it runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Infra3/StreamLogPrinter.h"
#include "base/tests/TestSupport.h"

using Orvik::CStreamLogPrinter;
using Orvik::Infra::CTime;
using Orvik::Test::CTempDir;
using Orvik::Test::readFile;

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Lines {
public:
    // May be called from whichever thread prints, hence the lock. The text is copied into a
    // string, so nothing depends on the pointer after the call.
    int onLine(const char* line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
        return 0;
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> lines;
        // The swap leaves m_lines empty, so each call returns only the lines that came since the
        // previous one. Tests also call take() just to discard old lines.
        lines.swap(m_lines);
        return lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

class Clock {
public:
    // The lock lets a test move the time while other threads print; the mutex is mutable because
    // this method is const.
    CTime now() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_time;
    }
    void set(const CTime& time)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_time = time;
    }

private:
    mutable std::mutex m_lock;
    // Expected file names and line prefixes in the tests below rely on this start time: 2024-03-09
    // and 10:11:12.
    CTime m_time{2024, 3, 9, 10, 11, 12};
};

// The printer writes to files in a fresh folder on a set clock; the console is off.
class StreamLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock goes in before the log file is set, so the file cannot be named after the real
        // date.
        m_printer->setClock(CStreamLogPrinter::ClockProc(&Clock::now, &m_clock));
        m_printer->setCallback(CStreamLogPrinter::LogCallback(&Lines::onLine, &m_lines));
        m_printer->setConsoleOutput(false);
        ASSERT_EQ(m_printer->setLogFile(prefix().c_str(), 0), 0);
    }
    void TearDown() override
    {
        // The printer still refers to m_clock and m_lines here. Both links must be cut before the
        // fixture's members are destroyed, or a later print would reach dead objects.
        m_printer->setLogFile("", 0);
        m_printer->removeCallback(CStreamLogPrinter::LogCallback(&Lines::onLine, &m_lines));
        m_printer->setClock(CStreamLogPrinter::ClockProc());
        m_printer->setConsoleOutput(true);
        m_printer->setLevel(CStreamLogPrinter::levelInfo);
        m_printer->setModuleLevel(nullptr, 0);
    }

    std::string prefix() const { return m_dir.path("rtsp"); }
    // With the date "2024-03-09" this gives the folder's path followed by rtsp-2024-03-09.log.
    std::string fileOf(const char* date) const { return prefix() + "-" + date + ".log"; }

    // True when a line of that module and level reaches the printer's outputs.
    bool printed(const char* module, int level)
    {
        // Drops lines left from earlier prints, so that only the probe can make the result true.
        m_lines.take();
        m_printer->print(__FILE__, __LINE__, module, level, "probe\n");
        return !m_lines.take().empty();
    }

    CStreamLogPrinter* m_printer = CStreamLogPrinter::instance();
    CTempDir m_dir;
    Clock m_clock;
    Lines m_lines;
};

} // namespace

// A line passes when its level is not below the threshold, which is the module's own level if it
// has one and the global level otherwise. With "rtsp" set to 6, an info line from rtsp is dropped
// even though the global level lets debug through, while a warning from "rtp" still passes.
// Circuit lines get past the global level but not past a module's own.
TEST_F(StreamLog, LevelFilters)
{
    struct Module {
        const char* name;
        int level;
    };
    struct Case {
        const char* what;
        int global;
        std::vector<Module> modules;
        const char* module;
        int level;
        bool printed;
    } cases[] = {
        {"debug below the default", CStreamLogPrinter::levelInfo, {}, "", CStreamLogPrinter::levelDebug, false},
        {"info at the default", CStreamLogPrinter::levelInfo, {}, "", CStreamLogPrinter::levelInfo, true},
        {"circuit passes any global level", CStreamLogPrinter::levelError, {}, "", CStreamLogPrinter::levelCircuit,
         true},
        {"module level replaces a lower global", CStreamLogPrinter::levelDebug, {{"rtsp", 6}}, "rtsp",
         CStreamLogPrinter::levelInfo, false},
        {"other modules use the global level", CStreamLogPrinter::levelDebug, {{"rtsp", 6}}, "rtp",
         CStreamLogPrinter::levelWarn, true},
        {"module level replaces a higher global", CStreamLogPrinter::levelError, {{"rtsp", 3}}, "rtsp",
         CStreamLogPrinter::levelNote, true},
        {"a module's own level filters circuit lines too", CStreamLogPrinter::levelInfo, {{"rtsp", 6}}, "rtsp",
         CStreamLogPrinter::levelCircuit, false},
        {"a null module is the empty one", CStreamLogPrinter::levelWarn, {{"rtsp", 2}}, nullptr,
         CStreamLogPrinter::levelInfo, false},
    };
    for (const Case& c : cases) {
        // A null name clears the whole module table, so no module from the previous case affects
        // this one.
        m_printer->setModuleLevel(nullptr, 0);
        m_printer->setLevel(c.global);
        for (const Module& m : c.modules) {
            m_printer->setModuleLevel(m.name, m.level);
        }
        EXPECT_EQ(printed(c.module, c.level), c.printed) << c.what;
    }
}

// Both the filter and the file are reduced to the part after the last slash or backslash, then
// compared whole. So "other/src/Adapter.cpp" names "src\Adapter.cpp", but "Adapter.cpp" does not
// name "MediaAdapter.cpp". A null or empty filter names nothing.
TEST_F(StreamLog, FileFilterNamesOneSourceFileByItsName)
{
    struct Case {
        const char* filter;
        const char* file;
        bool named;
    } cases[] = {
        {nullptr, "src/Adapter.cpp", false},
        {"", "", false},
        {"Adapter.cpp", "src/media/Adapter.cpp", true},
        {"other/src/Adapter.cpp", "src\\Adapter.cpp", true},
        {"Adapter.cpp", "src/Adapter.h", false},
        {"Adapter.cpp", "src/MediaAdapter.cpp", false},
        {"Adapter.cpp", nullptr, false},
    };
    for (const Case& c : cases) {
        m_printer->setFileFilter(c.filter);
        EXPECT_EQ(m_printer->fileFilterNames(c.file), c.named)
            << (c.filter != nullptr ? c.filter : "null") << " / " << (c.file != nullptr ? c.file : "null");
    }
    // TearDown does not reset the file filter, so it has to be cleared here or it would stay set
    // for the next test.
    m_printer->setFileFilter(nullptr);
}

TEST_F(StreamLog, ModuleTableStaysPacked)
{
    const int info = CStreamLogPrinter::levelInfo;
    for (int i = 0; i < 5; ++i) {
        m_printer->setModuleLevel(("m" + std::to_string(i)).c_str(), 6);
    }
    // A negative level removes the entry, and m2 falls back to the global level. The entries
    // stored after it, m3 and m4, must still be found.
    m_printer->setModuleLevel("m2", -1);
    EXPECT_TRUE(printed("m2", info)) << "removed";
    for (const char* kept : {"m0", "m1", "m3", "m4"}) {
        EXPECT_FALSE(printed(kept, info)) << kept << " must still be found after the removal";
    }
    // Setting a known module again must overwrite its level. If the old entry with 6 were still
    // found, this info line would be dropped.
    m_printer->setModuleLevel("m4", 2);
    EXPECT_TRUE(printed("m4", info)) << "level replaced";
    // Had the empty name been stored with level 6, the info line of the empty module would not
    // appear.
    m_printer->setModuleLevel("", 6);
    EXPECT_TRUE(printed("", info)) << "an empty name is never stored";

    m_printer->setModuleLevel(nullptr, 0);
    // These 64 names fill the table. The next one is ignored, so its info lines follow the global
    // level and print, while full63 shows that the last slot was really used.
    for (int i = 0; i < 64; ++i) {
        m_printer->setModuleLevel(("full" + std::to_string(i)).c_str(), 6);
    }
    m_printer->setModuleLevel("extra", 6);
    EXPECT_TRUE(printed("extra", info)) << "a 65th module is ignored";
    EXPECT_FALSE(printed("full63", info));
    m_printer->setModuleLevel(nullptr, 0);
    EXPECT_TRUE(printed("full63", info)) << "cleared";
}

TEST_F(StreamLog, LineFormat)
{
    int object = 0;
    char pointer[32];
    // The expected text is made with the same %p conversion, so it does not depend on how the
    // platform writes pointers.
    snprintf(pointer, sizeof(pointer), "%p", static_cast<void*>(&object));
    struct Case {
        // Object and thread id show up only when both are given: an object with thread 0, or
        // thread 77 with a null object, leaves the line without either. A level without a name,
        // such as 7, is written as [].
        const void* object;
        int threadId;
        const char* file;
        const char* module;
        int level;
        std::string expected;
    } cases[] = {
        {nullptr, 0, "src\\rtsp/RtspClient.cpp", "rtsp", 6, "|10:11:12|[rtsp][RtspClient.cpp:42]|ERR text 5\n"},
        {&object, 0, "Session.cpp", "", 4, "|10:11:12|[][Session.cpp:42]|INFO text 5\n"},
        {&object, 77, "a\\b\\Sink.cpp", "", 5,
         std::string("|10:11:12|[][Sink.cpp:42]|WARN [") + pointer + "], tid:77, text 5\n"},
        {nullptr, 77, "x.cpp", "", 0, "|10:11:12|[][x.cpp:42]|CIRCUIT text 5\n"},
        {nullptr, 0, "x.cpp", "", 7, "|10:11:12|[][x.cpp:42]|[] text 5\n"},
    };
    // Collects the expected lines in order, to be compared with the whole file at the end.
    std::string all;
    for (const Case& c : cases) {
        m_printer->printWithObject(c.object, c.threadId, c.file, 42, c.module, c.level, "text %d\n", 5);
        std::vector<std::string> lines = m_lines.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.expected);
        all += c.expected;
    }

    // The limit covers the whole line including its prefix, so fewer than 4093 of the 5000
    // characters survive.
    std::string longText(5000, 'x');
    m_printer->print("x.cpp", 1, "", 6, "%s", longText.c_str());
    std::vector<std::string> lines = m_lines.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 4093u) << "cut";
    EXPECT_TRUE(readFile(fileOf("2024-03-09")) == all + lines[0]) << "the file gets the same lines";
}

// The first line is printed two seconds before the second, on the other side of midnight, so the
// second must open a new dated file. Without a limit the previous day's file stays; with a limit
// of 1 KB it is removed at the change.
TEST_F(StreamLog, DailyFilesAndSizeLimit)
{
    struct Case {
        int limitKB;
        bool previousDayKept;
    } cases[] = {{0, true}, {1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limitKB);
        m_clock.set(CTime(2024, 3, 9, 23, 59, 59));
        ASSERT_EQ(m_printer->setLogFile(prefix().c_str(), c.limitKB), 0);
        m_printer->print("a.cpp", 1, "", 6, "before midnight\n");
        EXPECT_NE(readFile(fileOf("2024-03-09")).find("before midnight"), std::string::npos);

        m_clock.set(CTime(2024, 3, 10, 0, 0, 1));
        m_printer->print("a.cpp", 2, "", 6, "after midnight\n");
        // Comparing the whole content shows that nothing of the previous day was carried into the
        // new file.
        EXPECT_EQ(readFile(fileOf("2024-03-10")), "|00:00:01|[][a.cpp:2]|ERR after midnight\n");
        EXPECT_EQ(exists(fileOf("2024-03-09")), c.previousDayKept);
        // Both files are removed so that the next case starts without them. In the second case the
        // first one is already gone, and the failing unlink does no harm.
        unlink(fileOf("2024-03-09").c_str());
        unlink(fileOf("2024-03-10").c_str());
    }
}

TEST_F(StreamLog, FileAboveTheLimitStartsAgain)
{
    // A negative size is refused with -1.
    ASSERT_EQ(m_printer->setLogSize(-1), -1);
    ASSERT_EQ(m_printer->setLogSize(1), 0);
    std::string file = fileOf("2024-03-09");
    const std::string padding(80, '.');
    off_t previous = 0;
    // Each line takes 111 bytes: 26 of prefix and 85 of text. Nine lines make 999 bytes, the tenth
    // brings the file to 1110, and the eleventh finds it above 1024 and starts it again with 111.
    for (int i = 0; i < 40; ++i) {
        m_printer->print("a.cpp", 1, "", 6, "%03d %s\n", i, padding.c_str());
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // A file smaller than after the previous print is the sign that it was started again.
        if (st.st_size < previous) {
            EXPECT_GT(previous, 1024);
            char first[8];
            snprintf(first, sizeof(first), "%03d ", i);
            std::string content = readFile(file);
            EXPECT_EQ(content.find('\n'), content.size() - 1) << "one line only";
            EXPECT_NE(content.find(first), std::string::npos) << "the line that found the file too big";
            return;
        }
        // One line may carry the file over the limit, but the next print must not add to a file
        // that is already above it.
        EXPECT_LE(previous, 1024) << "grew past the limit at line " << i;
        previous = st.st_size;
    }
    FAIL() << "the file never started again";
}

TEST_F(StreamLog, SetLogFileCreatesFoldersOrFails)
{
    std::string nested = m_dir.path("a/b/rtsp");
    ASSERT_EQ(m_printer->setLogFile(nested.c_str(), 0), 0);
    m_printer->print("a.cpp", 1, "", 6, "nested\n");
    EXPECT_NE(readFile(nested + "-2024-03-09.log").find("nested"), std::string::npos);

    // An ordinary file stands where a folder would be needed, so the folder cannot be created and
    // setLogFile fails. The printer is then left without a log file.
    std::string blocker = m_dir.path("plain");
    std::ofstream(blocker) << "x";
    EXPECT_EQ(m_printer->setLogFile((blocker + "/sub/rtsp").c_str(), 0), -1);
    m_lines.take();
    m_printer->print("a.cpp", 1, "", 6, "nowhere\n");
    EXPECT_TRUE(m_lines.take().empty()) << "no console, no debugger and no file: nothing more happens";

    m_printer->setConsoleOutput(true);
    // Removing with an empty callback takes off the installed one. The console is on now, so the
    // following line has an output and would otherwise reach m_lines.
    EXPECT_EQ(m_printer->removeCallback(CStreamLogPrinter::LogCallback()), 0);
    m_printer->print("a.cpp", 1, "", 6, "switched off\n");
    EXPECT_TRUE(m_lines.take().empty());
}

// Writers never reach a descriptor that another thread closed: with the
// descriptor number reused at once, such a line would land in a stranger's file.
TEST_F(StreamLog, LinesNeverLandInReusedDescriptors)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // w is captured by value because the loop variable changes while the threads run; the rest
        // is shared by reference.
        writers.emplace_back([&, w] {
            while (!stop) {
                m_printer->print("w.cpp", w, "", 6, "LOGLINE %d\n", w);
            }
        });
    }
    std::thread switcher([&] {
        for (int i = 0; i < 400 && !stop; ++i) {
            // Alternating between two prefixes makes the printer change its file on every call
            // while the writers keep printing.
            m_printer->setLogFile((prefix() + std::to_string(i % 2)).c_str(), 0);
        }
    });
    const std::string own = "stranger's own bytes\n";
    std::string strangers = m_dir.path("stranger");
    for (int i = 0; i < 400; ++i) {
        // The system hands out the lowest free descriptor number, so this open is likely to get
        // one the printer has just given up. Append mode gathers all rounds in one file.
        int fd = open(strangers.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, own.data(), own.size()), static_cast<ssize_t>(own.size()));
        close(fd);
    }
    // The switcher is joined before stop is set, so it completes its 400 changes with the writers
    // still running.
    switcher.join();
    stop = true;
    for (std::thread& t : writers) {
        t.join();
    }
    std::string content = readFile(strangers);
    EXPECT_EQ(content.find("LOGLINE"), std::string::npos);
    // The size also reveals foreign bytes that do not contain the searched word: 21 bytes times
    // 400 rounds must give exactly 8400.
    EXPECT_EQ(content.size(), own.size() * 400);
}

namespace {

// A callback that takes its time, and one that removes itself.
class SlowLines {
public:
    int onLine(const char*)
    {
        // The two flags enclose the sleep, so a test can tell whether the callback has begun and
        // whether it has finished.
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        left = true;
        return 0;
    }
    int removeItself(const char*)
    {
        CStreamLogPrinter::instance()->removeCallback(CStreamLogPrinter::LogCallback(&SlowLines::removeItself, this));
        // Reached only if the removal returned; waiting for the running callback here would mean
        // waiting for itself.
        removed = true;
        return 0;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::atomic<bool> removed{false};
};

} // namespace

// Whoever removes the callback may free what it uses once removeCallback
// returns: a callback still running on another thread is waited for, one
// removing itself is not.
TEST(StreamLogCallback, RemovalWaitsForARunningCallback)
{
    CStreamLogPrinter* printer = CStreamLogPrinter::instance();
    SlowLines slow;
    CStreamLogPrinter::LogCallback callback(&SlowLines::onLine, &slow);
    printer->setCallback(callback);
    std::thread logger([printer] { printer->print(__FILE__, __LINE__, "Test", CStreamLogPrinter::levelError, "slow\n"); });
    // The removal has to come while the callback is running. Without this wait it could come
    // before the call and prove nothing.
    ASSERT_TRUE(Orvik::Test::eventually([&] { return slow.entered.load(); }));
    printer->removeCallback(callback);
    // False here would mean that removeCallback returned during the 300 ms sleep.
    EXPECT_TRUE(slow.left);
    logger.join();

    printer->setCallback(CStreamLogPrinter::LogCallback(&SlowLines::removeItself, &slow));
    // This print runs the callback on the test's own thread, so a removal that waited for it would
    // hang the test here.
    printer->print(__FILE__, __LINE__, "Test", CStreamLogPrinter::levelError, "once\n");
    EXPECT_TRUE(slow.removed);
}
