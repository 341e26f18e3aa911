/*
 * Pins down the print facility from its prefix and threshold through hook, listeners, log file and
 * hex dump to colours and assertion reports. A print that passes the threshold becomes one text,
 * which goes to the hook, or to stdout without one, then to the listeners, and also to the log
 * file when a path is set. The tests catch that text in a Sink and compare it. The settings belong
 * to the whole process, so the fixture puts them back before and after each test. Checks that
 * abort or need a terminal run in a child process.
 */
#include "base/Infra3/Print.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <regex>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"

using namespace Orvik::Infra;
using Orvik::Test::CTempDir;
using Orvik::Test::fileSize;
using Orvik::Test::readFile;
using Orvik::Test::writeFile;

namespace {

// Collects every text it is handed; used as hook or listener through a
// member function bound to the object.
class Sink {
public:
    // Locked because prints on several threads may reach the same sink at once.
    void take(const char* text)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_texts.emplace_back(text);
    }

    // Two procs built from the same sink compare equal, so a fresh one finds the listener added
    // earlier when it is to be removed. The sink has to stay alive until it is removed again.
    PrintProc proc() { return PrintProc(&Sink::take, this); }

    // Returns a copy, so a caller can go through it while later prints still arrive. An entry is
    // one delivered text, which may be only a piece of a line.
    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_texts;
    }

    // Joins the texts without a separator, so a line printed in several calls reads as it would on
    // a console.
    std::string joined() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::string all;
        for (const std::string& t : m_texts) {
            all += t;
        }
        return all;
    }

    size_t count() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_texts.size();
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_texts.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

// Set as a hook, it keeps text off the console while listeners and the log file still get theirs.
void discard(const char*) { }

// Order in which plain-function listeners were called.
std::vector<std::string> g_order;
// Plain functions carry no object, so they record into the global g_order. It has no lock, so they
// may only be used where the prints come from one thread.
void orderA(const char*) { g_order.push_back("A"); }
void orderB(const char*) { g_order.push_back("B"); }
void orderC(const char*) { g_order.push_back("C"); }

// A death test matches its pattern against the child's stderr, so a text has to be sent there to
// become visible to it.
void toStderr(const char* text)
{
    fputs(text, stderr);
    fflush(stderr);
}

void logFilterArgs(std::initializer_list<const char*> args)
{
    // Copies only the pointers. The strings behind them belong to the caller's expression and live
    // until the call has returned.
    std::vector<const char*> v(args);
    logFilter(static_cast<int>(v.size()), v.data());
}

// Number of this process's open descriptors that refer to path.
int openDescriptorsFor(const std::string& path)
{
    int count = 0;
    std::error_code ec;
    // The links under /proc/self/fd hold resolved paths, so the wanted one is resolved too. The
    // weak form accepts a file that does not exist yet, which gives a count of 0 before the first
    // print opens it.
    std::filesystem::path wanted = std::filesystem::weakly_canonical(path, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // A link that cannot be read, such as one whose descriptor has been closed since the
        // listing, is skipped instead of ending the count.
        std::error_code linkError;
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && target == wanted) {
            ++count;
        }
    }
    return count;
}

// The kernel's thread id, which is the number the prefix shows, not the value of
// std::thread::get_id().
int threadId() { return static_cast<int>(gettid()); }

std::string tidText() { return "tid:" + std::to_string(threadId()) + " "; }

// True when "HH:MM:SS" is the local time of some second in [before, after].
bool isLocalTimeBetween(const std::string& hhmmss, time_t before, time_t after)
{
    // The clock may tick while the print runs. With before at 12:00:59 and after at 12:01:00,
    // either text is right.
    for (time_t t = before; t <= after; ++t) {
        struct tm local;
        localtime_r(&t, &local);
        char buf[16];
        snprintf(buf, sizeof(buf), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        if (hhmmss == buf) {
            return true;
        }
    }
    return false;
}

// The callers pass four bare truth values, so the order matters when reading them: time, colour,
// module, level. (true, false, false, false) hides only the time.
PrintOptions optionsWith(bool noTime, bool noColour, bool noModule, bool noLevel)
{
    PrintOptions o;
    o.noTime = noTime;
    o.noColour = noColour;
    o.noModule = noModule;
    o.noLevel = noLevel;
    return o;
}

// Listeners added through the fixture; removed again after every test.
std::vector<PrintProc> g_tracked;

void resetPrintState()
{
    for (const PrintProc& p : g_tracked) {
        // The list may name a listener twice, or one that the test has already removed. Removing
        // until the answer is false copes with both.
        while (removePrintListener(p)) { }
    }
    g_tracked.clear();
    // The log file is closed first, so the newline printed below does not end up in a test's file.
    logFilterArgs({ "-logpath", "" });
    // Finish a line a test may have left open, so the next print has a prefix.
    setPrintHook(PrintProc(&discard));
    // A test may have left the threshold at 0, where even printFatal is dropped and the open line
    // would stay open.
    setPrintLevel(6);
    printFatal("\n");
    logFilterArgs({ "-logsize", "0" });
    logFilterArgs({ "-logtime", "on" });
    logFilterArgs({ "-logthread", "on" });
    logFilterArgs({ "-logversion", "off" });
    logFilterArgs({ "-logfunction", "off" });
    // Lets modules print whatever the table says, but does not empty the table. Entries from
    // earlier tests count again as soon as a test adds one of its own, so tests should not reuse a
    // module name that another has switched off.
    logFilterArgs({ "-logmodule", "on" });
    setPrintOptions(PrintOptions());
    setPrintHook(PrintProc());
    setPrintLevel(3);
}

class PrintTest : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        // Clears the log path before the folder goes, so that no log file is still open inside it.
        resetPrintState();
        s_dir.reset();
    }

    // The suite's temporary folder, made on first use (so that death-test
    // children, which never reach TearDownTestSuite, leave none behind).
    static const CTempDir& dir()
    {
        if (!s_dir) {
            s_dir.reset(new CTempDir("PrintTest"));
        }
        return *s_dir;
    }

    void SetUp() override
    {
        resetPrintState();
        // Asked before a test captures stdout, because a capture points the descriptor at a file
        // and the answer would then be no.
        m_stdoutWasTerminal = isatty(STDOUT_FILENO) == 1;
    }

    void TearDown() override { resetPrintState(); }

    bool listen(const PrintProc& p)
    {
        // Tracked before it is added, and even when the add is refused, so that the reset removes
        // it although the test may end early at a failed assertion.
        g_tracked.push_back(p);
        return addPrintListener(p);
    }

    // A fresh path in the suite's temporary folder.
    std::string tempPath(const std::string& name)
    {
        // The test's name becomes part of the file name, so tests that share the folder do not
        // meet in one file. A leftover of the same name is removed, since the log file is appended
        // to.
        std::string path = dir().path(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name);
        unlink(path.c_str());
        return path;
    }

    // Shows only the caller's text: no time, module, level word or thread id.
    void bareLines()
    {
        // The four options do not cover the thread id, which has a switch of its own, so both
        // calls are needed.
        setPrintOptions(optionsWith(true, true, true, true));
        logFilterArgs({ "-logthread", "off" });
    }

    static std::unique_ptr<CTempDir> s_dir;
    bool m_stdoutWasTerminal = false;
    Sink m_sink;
};

std::unique_ptr<CTempDir> PrintTest::s_dir;

// ---------------------------------------------------------------------------
// Prefix layout

TEST_F(PrintTest, FixedLevelPrinterPrefixHasTimeEmptyModuleTwoBlankWordAndThreadId)
{
    setPrintHook(m_sink.proc());
    // Taken on both sides of the print, so that the shown time can be checked without stopping the
    // clock.
    time_t before = time(nullptr);
    int n = printWarn("hello %d\n", 42);
    time_t after = time(nullptr);

    ASSERT_EQ(m_sink.count(), 1u);
    std::string text = m_sink.texts()[0];
    std::smatch m;
    // There are two blanks after the word because the fixed-level printers pad it to five
    // characters before the separating blank: "warn" gets two, "error" gets one.
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((\d\d:\d\d:\d\d)\|\[\] warn  tid:(\d+) hello 42\n)"))) << text;
    EXPECT_TRUE(isLocalTimeBetween(m[1].str(), before, after)) << m[1].str();
    EXPECT_EQ(std::stoi(m[2].str()), threadId());
    EXPECT_EQ(n, static_cast<int>(text.size()));
}

TEST_F(PrintTest, FixedLevelPrintersUseTheirOwnWords)
{
    setPrintLevel(6);
    // With time and thread id hidden nothing in the text varies from run to run, so whole lines
    // can be compared.
    setPrintOptions(optionsWith(true, false, false, false));
    logFilterArgs({ "-logthread", "off" });
    setPrintHook(m_sink.proc());
    printFatal("x\n");
    printError("x\n");
    printWarn("x\n");
    printInfo("x\n");
    printTrace("x\n");
    printDebug("x\n");
    std::vector<std::string> expected
        = { "[] fatal x\n", "[] error x\n", "[] warn  x\n", "[] info  x\n", "[] trace x\n", "[] debug x\n" };
    EXPECT_EQ(m_sink.texts(), expected);
}

TEST_F(PrintTest, PrintByLevelPrefixUsesModuleAndOneBlankWords)
{
    setPrintLevel(6);
    setPrintHook(m_sink.proc());
    time_t before = time(nullptr);
    int n = printByLevel(3, "Net", "value=%s\n", "v");
    time_t after = time(nullptr);
    ASSERT_EQ(m_sink.count(), 1u);
    std::string text = m_sink.texts()[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((\d\d:\d\d:\d\d)\|\[Net\] warn tid:(\d+) value=v\n)"))) << text;
    EXPECT_TRUE(isLocalTimeBetween(m[1].str(), before, after));
    EXPECT_EQ(std::stoi(m[2].str()), threadId());
    EXPECT_EQ(n, static_cast<int>(text.size()));

    m_sink.clear();
    setPrintOptions(optionsWith(true, false, false, false));
    logFilterArgs({ "-logthread", "off" });
    // The numbers 1 to 6 run from fatal to debug. Unlike the fixed-level printers, this one does
    // not pad the shorter words, so a single blank follows each of them.
    for (int level = 1; level <= 6; ++level) {
        printByLevel(level, "M", "x\n");
    }
    std::vector<std::string> expected
        = { "[M] fatal x\n", "[M] error x\n", "[M] warn x\n", "[M] info x\n", "[M] trace x\n", "[M] debug x\n" };
    EXPECT_EQ(m_sink.texts(), expected);
}

TEST_F(PrintTest, PrintLogPrefixHasFileAndLineAndOptionalVersionAndFunction)
{
    setPrintHook(m_sink.proc());
    const std::string tid = tidText();

    int n = printLog(3, "Mod", "/src/deep/dir/Source.cpp", "doWork", 42, "1.2", "text %d\n", 7);
    ASSERT_EQ(m_sink.count(), 1u);
    std::string text = m_sink.texts()[0];
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(text, m, std::regex(R"(\d\d:\d\d:\d\d\|\[Mod\] warn Source\.cpp 42 (tid:\d+ )text 7\n)")))
        << text;
    EXPECT_EQ(m[1].str(), tid);
    EXPECT_EQ(n, static_cast<int>(text.size()));

    setPrintOptions(optionsWith(true, false, false, false));
    m_sink.clear();
    // The lines a, b and c step through version alone, version with function, and function alone.
    // The version goes before the level word and the function name between file and line number.
    logFilterArgs({ "-logversion", "on" });
    printLog(3, "Mod", "/src/Source.cpp", "doWork", 42, "1.2", "a\n");
    logFilterArgs({ "-logfunction", "on" });
    printLog(3, "Mod", "/src/Source.cpp", "doWork", 42, "1.2", "b\n");
    logFilterArgs({ "-logversion", "off" });
    printLog(3, "Mod", "/src/Source.cpp", "doWork", 42, "1.2", "c\n");
    // Line 0: neither file nor line.
    printLog(3, "Mod", "/src/Source.cpp", "doWork", 0, "1.2", "d\n");
    logFilterArgs({ "-logfunction", "off" });
    printLog(3, "Mod", "/src/Source.cpp", "doWork", 0, "1.2", "e\n");
    // A name without '/' stays whole.
    printLog(3, "Mod", "Plain.cpp", "doWork", 9, "1.2", "f\n");
    logFilterArgs({ "-logthread", "off" });
    printLog(1, "Mod", "a/b.cpp", "fn", 1, "v", "g\n");

    std::vector<std::string> expected = {
        "[Mod] [ver:1.2] warn Source.cpp 42 " + tid + "a\n",
        "[Mod] [ver:1.2] warn Source.cpp doWork 42 " + tid + "b\n",
        "[Mod] warn Source.cpp doWork 42 " + tid + "c\n",
        "[Mod] warn doWork " + tid + "d\n",
        "[Mod] warn " + tid + "e\n",
        "[Mod] warn Plain.cpp 9 " + tid + "f\n",
        "[Mod] fatal b.cpp 1 g\n",
    };
    EXPECT_EQ(m_sink.texts(), expected);
}

TEST_F(PrintTest, VersionAndFunctionSwitchesShowEmptyFieldsInOtherPrinters)
{
    setPrintOptions(optionsWith(true, false, false, false));
    setPrintHook(m_sink.proc());
    const std::string tid = tidText();
    logFilterArgs({ "-logversion", "on" });
    printWarn("a\n");
    printByLevel(2, "M", "b\n");
    logFilterArgs({ "-logversion", "off" });
    logFilterArgs({ "-logfunction", "on" });
    printWarn("c\n");
    printByLevel(2, "M", "d\n");
    // These printers have no version or function to show, but the switched-on field still takes
    // its place: an empty "[ver:]", or one more blank. So "warn" is followed by three blanks, two
    // from the padding and one from the empty function field.
    std::vector<std::string> expected = {
        "[] [ver:] warn  " + tid + "a\n",
        "[M] [ver:] error " + tid + "b\n",
        "[] warn   " + tid + "c\n",
        "[M] error  " + tid + "d\n",
    };
    EXPECT_EQ(m_sink.texts(), expected);
}

TEST_F(PrintTest, PrintOptionsHidePrefixPartsOneByOne)
{
    setPrintHook(m_sink.proc());
    const std::string tid = tidText();

    setPrintOptions(optionsWith(true, false, false, false));
    printWarn("a\n");
    setPrintOptions(optionsWith(true, false, true, false));
    printWarn("b\n");
    setPrintOptions(optionsWith(true, false, true, true));
    printWarn("c\n");
    logFilterArgs({ "-logthread", "off" });
    printWarn("d\n");
    setPrintOptions(optionsWith(false, true, true, true));
    printWarn("e\n");
    logFilterArgs({ "-logthread", "on" });
    // The level word is hidden, yet file and line stay, as they are not part of the level field.
    setPrintOptions(optionsWith(true, false, false, true));
    printLog(3, "M", "/x/F.cpp", "fn", 5, "v", "f\n");

    std::vector<std::string> texts = m_sink.texts();
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "[] warn  " + tid + "a\n");
    EXPECT_EQ(texts[1], "warn  " + tid + "b\n");
    EXPECT_EQ(texts[2], tid + "c\n");
    EXPECT_EQ(texts[3], "d\n");
    // The bar belongs to the time: it stays when the other parts are hidden, and it goes when the
    // time does.
    EXPECT_TRUE(std::regex_match(texts[4], std::regex(R"(\d\d:\d\d:\d\d\|e\n)"))) << texts[4];
    EXPECT_EQ(texts[5], "[M] F.cpp 5 " + tid + "f\n");
}

TEST_F(PrintTest, ThreadIdIsTheCallingThreads)
{
    setPrintOptions(optionsWith(true, false, true, true));
    setPrintHook(m_sink.proc());
    int otherId = 0;
    std::thread t([&] {
        otherId = threadId();
        printWarn("other\n");
    });
    // Joining first fixes the order of the two texts and makes otherId readable here without a
    // lock.
    t.join();
    printWarn("main\n");
    std::vector<std::string> expected = { "tid:" + std::to_string(otherId) + " other\n", tidText() + "main\n" };
    EXPECT_NE(otherId, threadId());
    EXPECT_EQ(m_sink.texts(), expected);
}

// ---------------------------------------------------------------------------
// Threshold and return values

TEST_F(PrintTest, ThresholdFiltersAndFilteredPrintsReturnZero)
{
    setPrintHook(m_sink.proc());
    // A level prints when its number is not above the threshold, so at 3 the levels 1 to 3 pass
    // and 4 to 6 do not.
    EXPECT_EQ(getPrintLevel(), 3);
    EXPECT_EQ(printInfo("info\n"), 0);
    EXPECT_EQ(printTrace("trace\n"), 0);
    EXPECT_EQ(printDebug("debug\n"), 0);
    EXPECT_EQ(printByLevel(4, "M", "x\n"), 0);
    EXPECT_EQ(printLog(4, "M", "f.cpp", "fn", 1, "v", "x\n"), 0);
    EXPECT_EQ(m_sink.count(), 0u);

    EXPECT_GT(printFatal("f\n"), 0);
    EXPECT_GT(printError("e\n"), 0);
    EXPECT_GT(printWarn("w\n"), 0);
    EXPECT_EQ(m_sink.count(), 3u);

    setPrintLevel(6);
    EXPECT_GT(printDebug("d\n"), 0);
    EXPECT_EQ(m_sink.count(), 4u);

    // 0 lies below the lowest level, so even fatal texts are dropped.
    setPrintLevel(0);
    EXPECT_EQ(printFatal("f\n"), 0);
    EXPECT_EQ(printByLevel(1, "M", "x\n"), 0);
    EXPECT_EQ(printLog(1, "M", "f.cpp", "fn", 1, "v", "x\n"), 0);
    EXPECT_EQ(m_sink.count(), 4u);
}

TEST_F(PrintTest, ReturnValueIsPrefixPlusTextLength)
{
    setPrintLevel(6);
    setPrintHook(m_sink.proc());
    std::vector<int> results;
    results.push_back(printFatal("%s-%d\n", "abc", 12345));
    // "%05d" gives 00007 without a newline, so the line stays open and the printLog after it is
    // delivered without a prefix. The lengths still agree, because each result is compared with
    // the text of its own call.
    results.push_back(printByLevel(5, "Module", "%05d", 7));
    results.push_back(printLog(2, "Mod", "/p/q.cpp", "fn", 77, "ver", "%s\n", "tail"));
    std::vector<std::string> texts = m_sink.texts();
    ASSERT_EQ(texts.size(), results.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(results[i], static_cast<int>(texts[i].size())) << texts[i];
    }
    // The bare text alone, with every prefix part hidden.
    bareLines();
    EXPECT_EQ(printWarn("12345"), 5);
    // An empty text returns 0 just as a filtered print does, so a result of 0 does not prove that
    // a print was dropped.
    EXPECT_EQ(printWarn("%s", ""), 0);
    EXPECT_EQ(printWarn("\n"), 1);
}

TEST_F(PrintTest, LevelsOutsideOneToSixNeverPrint)
{
    // A threshold above 6 opens no further levels. The range of 1 to 6 is checked apart from the
    // threshold, so 7 stays silent even at 100.
    setPrintLevel(7);
    setPrintHook(m_sink.proc());
    EXPECT_EQ(printByLevel(7, "M", "seven\n"), 0);
    EXPECT_EQ(printByLevel(0, "M", "zero\n"), 0);
    EXPECT_EQ(printByLevel(-1, "M", "negative\n"), 0);
    EXPECT_EQ(printLog(7, "M", "f.cpp", "fn", 1, "v", "seven\n"), 0);
    EXPECT_EQ(printLog(0, "M", "f.cpp", "fn", 1, "v", "zero\n"), 0);
    setPrintLevel(100);
    EXPECT_EQ(printByLevel(7, "M", "seven\n"), 0);
    EXPECT_EQ(printLog(8, "M", "f.cpp", "fn", 1, "v", "eight\n"), 0);
    EXPECT_EQ(m_sink.count(), 0u);
    EXPECT_GT(printByLevel(6, "M", "six\n"), 0);
    EXPECT_EQ(m_sink.count(), 1u);
}

// ---------------------------------------------------------------------------
// Line continuation and the 8191-character cut

TEST_F(PrintTest, TextWithoutNewlineIsContinuedWithoutASecondPrefix)
{
    setPrintOptions(optionsWith(true, false, false, false));
    setPrintHook(m_sink.proc());
    const std::string tid = tidText();
    int first = printWarn("abc");
    // The open line began as a warning, and a text that continues it goes out bare. The word for
    // error is therefore not shown, and the result counts only the three letters.
    int second = printError("def");
    int third = printWarn("ghi\n");
    int fourth = printWarn("next\n");
    EXPECT_EQ(fourth, static_cast<int>(("[] warn  " + tid + "next\n").size()));
    std::vector<std::string> expected = { "[] warn  " + tid + "abc", "def", "ghi\n", "[] warn  " + tid + "next\n" };
    EXPECT_EQ(m_sink.texts(), expected);
    EXPECT_EQ(first, static_cast<int>(expected[0].size()));
    EXPECT_EQ(second, 3);
    EXPECT_EQ(third, 4);
    EXPECT_EQ(m_sink.joined(), "[] warn  " + tid + "abcdefghi\n[] warn  " + tid + "next\n");
}

TEST_F(PrintTest, AFilteredPrintDoesNotEndTheOpenLine)
{
    bareLines();
    // Replaces the options set by bareLines but not its thread switch, so the level word is back
    // while the thread id stays hidden.
    setPrintOptions(optionsWith(true, false, true, false));
    setPrintHook(m_sink.proc());
    printWarn("open");
    // The filtered text does end in a newline, but it must not close the line that is open;
    // otherwise the next piece would get a prefix of its own.
    EXPECT_EQ(printInfo("filtered\n"), 0);
    printWarn(" closed\n");
    EXPECT_EQ(m_sink.joined(), "warn  open closed\n");
}

TEST_F(PrintTest, LongTextIsCutAt8191CharactersAndCountsAsComplete)
{
    setPrintHook(m_sink.proc());
    std::string big(9000, 'a');
    int n = printWarn("%s", big.c_str());
    // The limit covers prefix and text together, so a longer prefix leaves room for fewer of the
    // 9000 letters.
    EXPECT_EQ(n, 8191);
    int next = printWarn("next\n");
    std::vector<std::string> texts = m_sink.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].size(), 8191u);
    EXPECT_TRUE(std::regex_match(texts[0].substr(0, 40), std::regex(R"(\d\d:\d\d:\d\d\|\[\] warn  tid:\d+ a+)")));
    // Finds the blank that ends the thread id field; the caller's text starts right behind it.
    size_t textStart = texts[0].find(' ', texts[0].find("tid:")) + 1;
    EXPECT_EQ(texts[0].find_first_not_of('a', textStart), std::string::npos);
    EXPECT_EQ(texts[0].size() - textStart, 8191 - textStart);
    // The cut line counts as complete: the next print has its own prefix.
    EXPECT_TRUE(std::regex_match(texts[1], std::regex(R"(\d\d:\d\d:\d\d\|\[\] warn  tid:\d+ next\n)"))) << texts[1];
    EXPECT_EQ(next, static_cast<int>(texts[1].size()));
}

TEST_F(PrintTest, ExactlyFullBufferCountsAsCompleteOneLessDoesNot)
{
    bareLines();
    setPrintOptions(optionsWith(true, true, true, false));
    setPrintHook(m_sink.proc());
    std::string fill(8191 - 6, 'b'); // "warn  " is six characters
    // 6 + 8185 characters fill the line exactly, which counts as complete, so the next print has a
    // prefix and returns 6 + 2 = 8. With 8184 letters the total is 8190, the line stays open and
    // "y\n" returns just 2.
    EXPECT_EQ(printWarn("%s", fill.c_str()), 8191);
    EXPECT_EQ(printWarn("x\n"), 8);
    std::string almost(8190 - 6, 'c');
    EXPECT_EQ(printWarn("%s", almost.c_str()), 8190);
    EXPECT_EQ(printWarn("y\n"), 2);
    std::vector<std::string> texts = m_sink.texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[1], "warn  x\n");
    EXPECT_EQ(texts[3], "y\n");
}

TEST_F(PrintTest, PrefixAloneCanFillTheLine)
{
    setPrintHook(m_sink.proc());
    setPrintOptions(optionsWith(true, false, false, false));
    std::string module(9000, 'm');
    EXPECT_EQ(printByLevel(3, module.c_str(), "lost text\n"), 8191);
    std::vector<std::string> texts = m_sink.texts();
    ASSERT_EQ(texts.size(), 1u);
    // The bracket takes one character and leaves 8190 for the name. The closing bracket, the level
    // word and the text with its newline are lost, yet the line counts as complete and the next
    // print starts with a prefix.
    EXPECT_EQ(texts[0], "[" + std::string(8190, 'm'));
    EXPECT_GT(printWarn("after\n"), 0);
    EXPECT_EQ(m_sink.texts()[1], "[] warn  " + tidText() + "after\n");
}

// ---------------------------------------------------------------------------
// Hook, listeners and standard output

TEST_F(PrintTest, WithoutHookTextGoesToStdoutWithoutEscapesWhenNotATerminal)
{
    // The capture is no help here: the decision rests on what stdout was when the test began.
    if (m_stdoutWasTerminal) {
        GTEST_SKIP() << "stdout is a terminal: colours would be written";
    }
    testing::internal::CaptureStdout();
    int n = printWarn("to stdout %d\n", 1);
    printByLevel(2, "M", "second\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out,
        std::regex(R"(\d\d:\d\d:\d\d\|\[\] warn  tid:\d+ to stdout 1\n)"
                   R"(\d\d:\d\d:\d\d\|\[M\] error tid:\d+ second\n)")))
        << out;
    EXPECT_EQ(out.find('\033'), std::string::npos);
    // The result covers the first line only, up to and including its newline; the second print has
    // a result of its own.
    EXPECT_EQ(n, static_cast<int>(out.find('\n') + 1));
}

TEST_F(PrintTest, HookReplacesStdoutAndEmptyHookRestoresIt)
{
    setPrintHook(m_sink.proc());
    // The capture shows that a hook takes the place of stdout and is not served in addition to it.
    testing::internal::CaptureStdout();
    printWarn("hooked\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    ASSERT_EQ(m_sink.count(), 1u);
    EXPECT_NE(m_sink.texts()[0].find("hooked\n"), std::string::npos);

    // Replacing the hook: only the new one receives.
    Sink second;
    setPrintHook(second.proc());
    printWarn("second\n");
    EXPECT_EQ(m_sink.count(), 1u);
    EXPECT_EQ(second.count(), 1u);

    setPrintHook(PrintProc());
    testing::internal::CaptureStdout();
    printWarn("unhooked\n");
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("unhooked\n"), std::string::npos);
    EXPECT_EQ(m_sink.count(), 1u);
    EXPECT_EQ(second.count(), 1u);
}

TEST_F(PrintTest, ListenersReceiveTextAfterHookAndBesideStdout)
{
    Sink listener;
    EXPECT_TRUE(listen(listener.proc()));

    testing::internal::CaptureStdout();
    printWarn("both\n");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(listener.count(), 1u);
    // Same text as stdout (colours aside, which are only written on a terminal).
    if (!m_stdoutWasTerminal) {
        EXPECT_EQ(listener.texts()[0], out);
    }

    // A hook replaces only stdout. The listener goes on receiving, and gets the same text as the
    // hook.
    setPrintHook(m_sink.proc());
    printError("hooked\n");
    ASSERT_EQ(listener.count(), 2u);
    ASSERT_EQ(m_sink.count(), 1u);
    EXPECT_EQ(listener.texts()[1], m_sink.texts()[0]);
}

TEST_F(PrintTest, HookIsCalledBeforeListenersAndListenersInListOrder)
{
    g_order.clear();
    struct Hook {
        void take(const char*) { g_order.push_back("hook"); }
    } hook;
    setPrintHook(PrintProc(&Hook::take, &hook));
    EXPECT_TRUE(listen(PrintProc(&orderB)));
    EXPECT_TRUE(listen(PrintProc(&orderA)));
    EXPECT_TRUE(listen(PrintProc(&orderC)));
    printWarn("x\n");
    EXPECT_EQ(g_order, (std::vector<std::string> { "hook", "B", "A", "C" }));

    g_order.clear();
    // Listeners are called in the order they were added. Removing A and adding it again therefore
    // moves it from the middle to the end.
    EXPECT_TRUE(removePrintListener(PrintProc(&orderA)));
    EXPECT_TRUE(listen(PrintProc(&orderA)));
    printWarn("y\n");
    EXPECT_EQ(g_order, (std::vector<std::string> { "hook", "B", "C", "A" }));

    // Filtered lines reach nobody.
    g_order.clear();
    printDebug("z\n");
    EXPECT_TRUE(g_order.empty());
}

TEST_F(PrintTest, DuplicateListenersAreRefusedByEquality)
{
    Sink a;
    Sink b;
    setPrintHook(PrintProc(&discard));
    EXPECT_TRUE(listen(a.proc()));
    EXPECT_FALSE(listen(a.proc())); // same member, same object
    EXPECT_FALSE(listen(PrintProc(&Sink::take, &a))); // equal copy built anew
    EXPECT_TRUE(listen(b.proc())); // same member, other object
    EXPECT_TRUE(listen(PrintProc(&orderA)));
    EXPECT_FALSE(listen(PrintProc(&orderA))); // same plain function
    EXPECT_TRUE(listen(PrintProc(&orderB))); // other plain function

    g_order.clear();
    // One print then shows that the refused adds left no second entry behind: each listener is
    // called once.
    printWarn("once\n");
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(b.count(), 1u);
    EXPECT_EQ(g_order, (std::vector<std::string> { "A", "B" }));
}

TEST_F(PrintTest, RemovedListenersStopReceiving)
{
    Sink a;
    Sink b;
    setPrintHook(PrintProc(&discard));
    EXPECT_FALSE(removePrintListener(a.proc()));
    EXPECT_TRUE(listen(a.proc()));
    EXPECT_TRUE(listen(b.proc()));
    printWarn("1\n");
    EXPECT_TRUE(removePrintListener(PrintProc(&Sink::take, &a)));
    EXPECT_FALSE(removePrintListener(a.proc()));
    EXPECT_FALSE(removePrintListener(PrintProc(&orderA)));
    EXPECT_FALSE(removePrintListener(PrintProc()));
    printWarn("2\n");
    EXPECT_TRUE(removePrintListener(b.proc()));
    printWarn("3\n");
    // Text 1 reached both, text 2 only b, and text 3 neither of them.
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(b.count(), 2u);
    // A removed listener can be added again.
    EXPECT_TRUE(listen(a.proc()));
    printWarn("4\n");
    EXPECT_EQ(a.count(), 2u);
}

// A listener that prints from another thread and waits for it: it would
// block if listeners were called while the print lock is held.
class CrossThreadPrinter {
public:
    void take(const char* text)
    {
        // The inner print calls this method again on the new thread. Its text does not contain
        // "outer", so it returns at once instead of starting another thread.
        if (std::string(text).find("outer") == std::string::npos || m_started) {
            return;
        }
        m_started = true;
        std::promise<int> done;
        std::future<int> result = done.get_future();
        m_thread = std::thread([p = std::move(done)]() mutable { p.set_value(printWarn("inner\n")); });
        // Waits inside the callback until the inner print has finished. If a lock were held during
        // callbacks, the inner print could not go on; the time limit turns that into a failed
        // check instead of a test that hangs.
        m_finishedInTime = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (m_finishedInTime) {
            m_innerResult = result.get();
        }
    }
    // Called once the outer print has returned, when an inner print that was blocked can finish.
    // The thread has to be joined before this object goes, since destroying a joinable std::thread
    // ends the program.
    void join()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    bool m_started = false;
    bool m_finishedInTime = false;
    int m_innerResult = 0;
    std::thread m_thread;
};

TEST_F(PrintTest, ListenerMayPrintFromAnotherThread)
{
    CrossThreadPrinter printer;
    EXPECT_TRUE(listen(PrintProc(&CrossThreadPrinter::take, &printer)));
    setPrintHook(m_sink.proc());
    printWarn("outer\n");
    printer.join();
    EXPECT_TRUE(printer.m_finishedInTime);
    EXPECT_GT(printer.m_innerResult, 0);
    std::string all = m_sink.joined();
    EXPECT_NE(all.find("outer\n"), std::string::npos);
    EXPECT_NE(all.find("inner\n"), std::string::npos);
}

TEST_F(PrintTest, HookMayPrintFromAnotherThread)
{
    CrossThreadPrinter printer;
    EXPECT_TRUE(listen(m_sink.proc()));
    // The same check with the roles swapped: now the hook prints from another thread, and the
    // listener shows that the text came through.
    setPrintHook(PrintProc(&CrossThreadPrinter::take, &printer));
    printWarn("outer\n");
    printer.join();
    EXPECT_TRUE(printer.m_finishedInTime);
    EXPECT_GT(printer.m_innerResult, 0);
    EXPECT_NE(m_sink.joined().find("inner\n"), std::string::npos);
}

// A listener that prints on its own thread (once), and configures.
class ReentrantListener {
public:
    void take(const char*)
    {
        if (m_inside) {
            return;
        }
        // The print below leads back to this listener on the same thread. The flag ends the
        // recursion after one step.
        m_inside = true;
        m_result = printError("from listener\n");
        // Changes the list of listeners while a text is being handed out to it, which must neither
        // block nor disturb the delivery under way.
        m_added = addPrintListener(PrintProc(&orderA));
        setPrintLevel(3);
        m_inside = false;
    }
    bool m_inside = false;
    int m_result = 0;
    bool m_added = false;
};

TEST_F(PrintTest, ListenerMayPrintAndConfigureOnItsOwnThread)
{
    ReentrantListener reentrant;
    // The listener adds orderA itself and not through listen(), so it is tracked by hand for the
    // reset to remove.
    g_tracked.push_back(PrintProc(&orderA));
    EXPECT_TRUE(listen(PrintProc(&ReentrantListener::take, &reentrant)));
    setPrintHook(m_sink.proc());
    g_order.clear();
    printWarn("outer\n");
    EXPECT_GT(reentrant.m_result, 0);
    EXPECT_TRUE(reentrant.m_added);
    std::vector<std::string> texts = m_sink.texts();
    // The hook gets a text before the listeners do, so "outer" has already arrived when the
    // listener prints its own line.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("outer\n"), std::string::npos);
    EXPECT_NE(texts[1].find("error tid:"), std::string::npos) << texts[1];
}

// ---------------------------------------------------------------------------
// logFilter

TEST_F(PrintTest, LogFilterWithoutArgumentsPrintsUsage)
{
    // Compared to the letter, blanks and line breaks included, so a change to the usage text needs
    // the same change here.
    const std::string usage
        = "logfilter command usage:\n"
          "logfilter -loglevel [levelnum](0-no printlevel, 1-fatal, 2-error, 3-warn, 4-info, 5-trace, 6-debug): set "
          "log level\n"
          "logfilter -logmodule [modulename] [on/off] #turn module's log on/off\n"
          "logfilter -logmodule [on/off] #turn ALL module's log on/off\n"
          "logfilter -logtime [on/off] #turn log's time on/off\n"
          "logfilter -logthread [on/off] #turn log's thread on/off\n"
          "logfilter -logversion [on/off] #turn module svn version on/off\n"
          "logfilter -logpath [logpath/] #logger module's log to logpath or cancel logger(by set path to )\n"
          "logfiter -logsize [logsize] #log file max size limited to logsize Kbytes\n";

    testing::internal::CaptureStdout();
    EXPECT_EQ(logFilter(0, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usage);

    const char* help[] = { "-h" };
    testing::internal::CaptureStdout();
    logFilter(1, help);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usage);

    // Usage goes to stdout even while a hook is set, and not to the hook.
    setPrintHook(m_sink.proc());
    testing::internal::CaptureStdout();
    logFilter(0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usage);
    EXPECT_EQ(m_sink.count(), 0u);

    // "-h" with more arguments is an unknown option: ignored, no output.
    const char* helpMore[] = { "-h", "x" };
    testing::internal::CaptureStdout();
    logFilter(2, helpMore);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PrintTest, LogFilterIgnoresUnknownOrIncompleteOptions)
{
    testing::internal::CaptureStdout();
    logFilterArgs({ "-loglevel" });
    // Option names are matched exactly, with their dash and in small letters, whereas the values
    // on and off may be written in either case.
    logFilterArgs({ "-LOGLEVEL", "6" });
    logFilterArgs({ "loglevel", "6" });
    logFilterArgs({ "-unknown", "1", "2" });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(getPrintLevel(), 3);
}

TEST_F(PrintTest, LogFilterSetsLevel)
{
    setPrintHook(m_sink.proc());
    logFilterArgs({ "-loglevel", "5" });
    EXPECT_EQ(getPrintLevel(), 5);
    EXPECT_GT(printTrace("t\n"), 0);
    EXPECT_EQ(printDebug("d\n"), 0);
    logFilterArgs({ "-loglevel", "0" });
    EXPECT_EQ(getPrintLevel(), 0);
    EXPECT_EQ(printFatal("f\n"), 0);
    logFilterArgs({ "-loglevel", "6" });
    EXPECT_GT(printDebug("d\n"), 0);
    // The trace text at 5 and the debug text at 6 are the two that came through.
    EXPECT_EQ(m_sink.count(), 2u);
}

TEST_F(PrintTest, LogModuleOffSilencesOnlyThatModulesPrintLog)
{
    setPrintHook(m_sink.proc());
    // The table silences only names entered as off; a module without an entry, such as Loud,
    // prints.
    logFilterArgs({ "-logmodule", "Quiet", "off" });
    EXPECT_EQ(printLog(3, "Quiet", "f.cpp", "fn", 1, "v", "hidden\n"), 0);
    EXPECT_GT(printLog(3, "Loud", "f.cpp", "fn", 1, "v", "shown\n"), 0);
    EXPECT_GT(printLog(3, "quiet", "f.cpp", "fn", 1, "v", "names are exact\n"), 0);
    // Only printLog consults the module table.
    EXPECT_GT(printByLevel(3, "Quiet", "by level\n"), 0);
    EXPECT_GT(printWarn("fixed\n"), 0);
    std::string all = m_sink.joined();
    EXPECT_EQ(all.find("hidden"), std::string::npos);
    EXPECT_NE(all.find("shown"), std::string::npos);
    EXPECT_NE(all.find("names are exact"), std::string::npos);
    EXPECT_NE(all.find("by level"), std::string::npos);

    // Values are case-insensitive.
    logFilterArgs({ "-logmodule", "Quiet", "ON" });
    EXPECT_GT(printLog(3, "Quiet", "f.cpp", "fn", 1, "v", "back\n"), 0);
    logFilterArgs({ "-logmodule", "Quiet", "Off" });
    EXPECT_EQ(printLog(3, "Quiet", "f.cpp", "fn", 1, "v", "again hidden\n"), 0);
    // A value other than "on" is off.
    logFilterArgs({ "-logmodule", "Other", "maybe" });
    EXPECT_EQ(printLog(3, "Other", "f.cpp", "fn", 1, "v", "maybe\n"), 0);
}

TEST_F(PrintTest, LogModuleOnOffAloneSwitchesEveryModule)
{
    setPrintHook(m_sink.proc());
    logFilterArgs({ "-logmodule", "TableOff", "off" });
    // With a single value, on or off is the switch for the modules as a whole. With two, the first
    // is a module's name and the second its state.
    logFilterArgs({ "-logmodule", "off" });
    EXPECT_EQ(printLog(1, "Any", "f.cpp", "fn", 1, "v", "x\n"), 0);
    EXPECT_EQ(printLog(3, "TableOff", "f.cpp", "fn", 1, "v", "x\n"), 0);
    // The fixed-level printers and printByLevel still print.
    EXPECT_GT(printWarn("fixed\n"), 0);
    EXPECT_GT(printFatal("fatal\n"), 0);
    EXPECT_GT(printByLevel(3, "Any", "by level\n"), 0);
    EXPECT_EQ(m_sink.count(), 3u);

    // "on" lets every module print, the table notwithstanding.
    logFilterArgs({ "-logmodule", "On" });
    EXPECT_GT(printLog(3, "Any", "f.cpp", "fn", 1, "v", "x\n"), 0);
    EXPECT_GT(printLog(3, "TableOff", "f.cpp", "fn", 1, "v", "x\n"), 0);

    // A new table entry brings the table (and its older entries) back.
    logFilterArgs({ "-logmodule", "SomethingElse", "on" });
    EXPECT_EQ(printLog(3, "TableOff", "f.cpp", "fn", 1, "v", "x\n"), 0);
    EXPECT_GT(printLog(3, "Any", "f.cpp", "fn", 1, "v", "x\n"), 0);
    // Null module names are not looked up.
    EXPECT_GT(printLog(3, nullptr, "f.cpp", "fn", 1, "v", "x\n"), 0);
}

TEST_F(PrintTest, LogtimeOffHidesTimeAfterOnePrintLogAndOnShowsItAgain)
{
    setPrintHook(m_sink.proc());
    const std::regex timed(R"(\d\d:\d\d:\d\d\|.*\n)");
    // The switch is only noted here and takes effect with the next printLog that passes the
    // threshold. The two warnings that come before that one still show the time.
    logFilterArgs({ "-logtime", "off" });
    printWarn("before\n");
    // A printLog filtered by level does not apply the switch.
    EXPECT_EQ(printLog(5, "M", "f.cpp", "fn", 1, "v", "filtered\n"), 0);
    printWarn("still timed\n");
    printLog(3, "M", "f.cpp", "fn", 1, "v", "log\n");
    printWarn("after\n");
    printByLevel(2, "M", "by level\n");
    printLog(3, "M", "f.cpp", "fn", 1, "v", "log again\n");
    // Switching back on does not wait for a printLog: the warning right after it already shows the
    // time.
    logFilterArgs({ "-logtime", "on" });
    printWarn("on again\n");
    printLog(3, "M", "f.cpp", "fn", 1, "v", "log on\n");

    std::vector<std::string> texts = m_sink.texts();
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_TRUE(std::regex_match(texts[0], timed)) << texts[0];
    EXPECT_TRUE(std::regex_match(texts[1], timed)) << texts[1];
    // rfind with position 0 looks only at the start of the string, so a result of 0 means that the
    // text begins with this prefix.
    EXPECT_EQ(texts[2].rfind("[M] warn f.cpp 1 tid:", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3].rfind("[] warn  tid:", 0), 0u) << texts[3];
    EXPECT_EQ(texts[4].rfind("[M] error tid:", 0), 0u) << texts[4];
    EXPECT_EQ(texts[5].rfind("[M] warn f.cpp 1 tid:", 0), 0u) << texts[5];
    EXPECT_TRUE(std::regex_match(texts[6], timed)) << texts[6];
    EXPECT_TRUE(std::regex_match(texts[7], timed)) << texts[7];
}

TEST_F(PrintTest, LogthreadSwitchesTheThreadId)
{
    setPrintOptions(optionsWith(true, false, true, true));
    setPrintHook(m_sink.proc());
    logFilterArgs({ "-logthread", "OFF" });
    printWarn("a\n");
    logFilterArgs({ "-logthread", "on" });
    printWarn("b\n");
    // As with modules, a value that is not "on" switches off.
    logFilterArgs({ "-logthread", "no" });
    printWarn("c\n");
    std::vector<std::string> expected = { "a\n", tidText() + "b\n", "c\n" };
    EXPECT_EQ(m_sink.texts(), expected);
}

// ---------------------------------------------------------------------------
// Log file

TEST_F(PrintTest, LogFileReceivesEveryTextAppendedToExistingContent)
{
    std::string path = tempPath("log.txt");
    writeFile(path, "old\n");
    setPrintHook(m_sink.proc());
    logFilterArgs({ "-logpath", path.c_str() });
    printWarn("one ");
    printWarn("two\n");
    printByLevel(2, "M", "three\n");
    printInfo("filtered\n");
    // The file is still open while it is read, so a print must not leave its text behind in a
    // buffer. The filtered line is in neither the file nor the sink.
    EXPECT_EQ(readFile(path), "old\n" + m_sink.joined());
    EXPECT_EQ(m_sink.count(), 3u);
}

TEST_F(PrintTest, ChangingOrClearingThePathClosesTheOldFile)
{
    std::string first = tempPath("first.txt");
    std::string second = tempPath("second.txt");
    bareLines();
    setPrintHook(m_sink.proc());

    logFilterArgs({ "-logpath", first.c_str() });
    EXPECT_EQ(openDescriptorsFor(first), 0); // opened on first use
    printWarn("a\n");
    EXPECT_EQ(openDescriptorsFor(first), 1);

    logFilterArgs({ "-logpath", second.c_str() });
    EXPECT_EQ(openDescriptorsFor(first), 0);
    printWarn("b\n");
    EXPECT_EQ(openDescriptorsFor(second), 1);

    // Setting the same path again keeps the file open.
    logFilterArgs({ "-logpath", second.c_str() });
    EXPECT_EQ(openDescriptorsFor(second), 1);
    printWarn("c\n");

    // An empty path closes the file and ends the file copy, so the next line reaches the hook but
    // neither of the two files.
    logFilterArgs({ "-logpath", "" });
    EXPECT_EQ(openDescriptorsFor(second), 0);
    printWarn("d\n");

    EXPECT_EQ(readFile(first), "a\n");
    EXPECT_EQ(readFile(second), "b\nc\n");
    EXPECT_EQ(m_sink.joined(), "a\nb\nc\nd\n");

    // Back to the first path: appends to what it holds.
    logFilterArgs({ "-logpath", first.c_str() });
    printWarn("e\n");
    EXPECT_EQ(readFile(first), "a\ne\n");
}

TEST_F(PrintTest, CloseLogFileClosesAndTheNextWriteReopens)
{
    std::string path = tempPath("close.txt");
    bareLines();
    setPrintHook(m_sink.proc());
    closeLogFile(); // nothing open: harmless
    logFilterArgs({ "-logpath", path.c_str() });
    printWarn("a\n");
    EXPECT_EQ(openDescriptorsFor(path), 1);
    // Only the file is closed. The path stays set, so the next print opens the file again and
    // appends to it.
    closeLogFile();
    EXPECT_EQ(openDescriptorsFor(path), 0);
    closeLogFile();
    printWarn("b\n");
    EXPECT_EQ(openDescriptorsFor(path), 1);
    EXPECT_EQ(readFile(path), "a\nb\n");
}

TEST_F(PrintTest, SizeLimitStartsANewFileOnceReached)
{
    std::string path = tempPath("limit.txt");
    bareLines();
    setPrintHook(m_sink.proc());
    // The limit is given in KB, so 1 stands for 1024 bytes.
    logFilterArgs({ "-logsize", "1" });
    logFilterArgs({ "-logpath", path.c_str() });
    const std::string line = std::string(99, 'x') + "\n"; // 100 bytes
    for (int i = 0; i < 10; ++i) {
        printWarn("%s", line.c_str());
    }
    EXPECT_EQ(fileSize(path), 1000);
    // The size is checked before writing and the new text is not counted in, so a file may pass
    // the limit by one text. Only the print after that finds it reached and starts afresh.
    printWarn("%s", line.c_str()); // 1000 < 1024: appended
    EXPECT_EQ(fileSize(path), 1100);
    printWarn("new %s", "file\n"); // 1100 >= 1024: new, empty file first
    EXPECT_EQ(readFile(path), "new file\n");
    printWarn("more\n");
    EXPECT_EQ(readFile(path), "new file\nmore\n");
    // Every text still reached the hook.
    EXPECT_EQ(m_sink.count(), 13u);
}

TEST_F(PrintTest, SizeLimitCountsExactlyAndAppliesToExistingContent)
{
    std::string path = tempPath("exact.txt");
    writeFile(path, std::string(1023, 'o'));
    bareLines();
    setPrintHook(m_sink.proc());
    logFilterArgs({ "-logsize", "1" });
    logFilterArgs({ "-logpath", path.c_str() });
    printWarn("a"); // 1023 < 1024: appended, reaching 1024
    EXPECT_EQ(fileSize(path), 1024);
    printWarn("b"); // reached: starts afresh
    EXPECT_EQ(readFile(path), "b");

    std::string big = tempPath("big.txt");
    writeFile(big, std::string(5000, 'o'));
    logFilterArgs({ "-logpath", big.c_str() });
    // What the file holds when it is opened counts towards the limit: with 5000 bytes against
    // 1024, the first print already replaces the old content.
    printWarn("c\n");
    EXPECT_EQ(readFile(big), "c\n");

    // A larger limit: 2 KB.
    logFilterArgs({ "-logsize", "2" });
    for (int i = 0; i < 20; ++i) {
        printWarn("%s", (std::string(99, 'y') + "\n").c_str());
    }
    // 2 + 20 * 100 = 2002 < 2048: everything kept.
    EXPECT_EQ(fileSize(big), 2002);
    // 2002 is still below 2048, so this line is added and makes 2102. Only then does the next
    // print empty the file.
    printWarn("%s", (std::string(99, 'y') + "\n").c_str());
    EXPECT_EQ(fileSize(big), 2102);
    printWarn("z\n");
    EXPECT_EQ(readFile(big), "z\n");
}

TEST_F(PrintTest, SizeLimitZeroOrNegativeMeansNoLimit)
{
    std::string path = tempPath("nolimit.txt");
    writeFile(path, "kept\n");
    bareLines();
    setPrintHook(m_sink.proc());
    logFilterArgs({ "-logpath", path.c_str() }); // start value of the limit: 0
    const std::string line = std::string(99, 'n') + "\n";
    for (int i = 0; i < 1000; ++i) {
        printWarn("%s", line.c_str());
    }
    EXPECT_EQ(fileSize(path), 5 + 100000);
    std::string content = readFile(path);
    EXPECT_EQ(content.rfind("kept\n", 0), 0u);

    logFilterArgs({ "-logsize", "-4" });
    printWarn("%s", line.c_str());
    logFilterArgs({ "-logsize", "0" });
    printWarn("%s", line.c_str());
    // Neither a negative value nor 0 nor a word in place of a number leads to a limit, so these
    // three lines add 300 bytes to the file.
    logFilterArgs({ "-logsize", "junk" });
    printWarn("%s", line.c_str());
    EXPECT_EQ(fileSize(path), 5 + 100300);
}

TEST_F(PrintTest, HugeSizeLimitDoesNotOverflow)
{
    std::string path = tempPath("huge.txt");
    bareLines();
    setPrintHook(m_sink.proc());
    logFilterArgs({ "-logpath", path.c_str() });
    const std::string line = std::string(99, 'h') + "\n";
    // The first two values fit into a signed 64-bit number but not once they are multiplied by
    // 1024; the third does not fit at all. None of them may make the file start afresh, so 3 * 2
    // lines of 100 bytes have to add up to 600.
    for (const char* kb : { "9007199254740993", "9223372036854775807", "99999999999999999999999" }) {
        logFilterArgs({ "-logsize", kb });
        printWarn("%s", line.c_str());
        printWarn("%s", line.c_str());
    }
    EXPECT_EQ(fileSize(path), 600);
}

TEST_F(PrintTest, UnopenableLogFileCostsOnlyTheFileCopy)
{
    // The folder in the middle of this path is not created, so opening the file has to fail.
    std::string path = dir().path("no-such-folder/log.txt");
    setPrintHook(m_sink.proc());
    logFilterArgs({ "-logpath", path.c_str() });
    testing::internal::CaptureStderr();
    int n = printWarn("still hooked\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("fopen:"), std::string::npos) << err;
    ASSERT_EQ(m_sink.count(), 1u);
    // The result is the length of the text, so it does not tell the caller that the file copy was
    // lost. The failure shows only on stderr.
    EXPECT_EQ(n, static_cast<int>(m_sink.texts()[0].size()));
    EXPECT_EQ(fileSize(path), -1);
}

// ---------------------------------------------------------------------------
// dumpHex

std::string pointerText(const void* p)
{
    // Addresses are built with %p here as well, so the expectation does not depend on how the C
    // library writes a pointer.
    char buf[64];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

TEST_F(PrintTest, DumpHexLayout)
{
    setPrintLevel(5);
    setPrintOptions(optionsWith(true, false, false, false));
    setPrintHook(m_sink.proc());
    const std::string prefix = "[] trace " + tidText();
    const unsigned char data[20]
        = { '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', ' ', '%', 0x01, 0x7f, '{', 'z' };
    dumpHex(data, sizeof(data));
    // 20 bytes make a row of 16 and a row of 4, with a blank line after the first. Bytes 0x01 and
    // 0x7f appear as dots, and so does '{' (0x7b), while 'z', the blank and '%' stay as they are;
    // a '%' in the data must not be read as a format.
    std::string expected = prefix + pointerText(data)
        + ": 30 31 32 33 34 35 36 37 38 39 41 42 43 44 20 25   0123456789ABCD %\n" + prefix + "\n" + prefix
        + pointerText(data + 16) + ": 01 7f 7b 7a   ...z\n";
    EXPECT_EQ(m_sink.joined(), expected);
}

TEST_F(PrintTest, DumpHexAddsABlankLineAfterEvery512ByteRow)
{
    setPrintLevel(5);
    bareLines();
    setPrintHook(m_sink.proc());
    std::vector<unsigned char> data(1040, 'a');
    dumpHex(data.data(), static_cast<int>(data.size()));
    std::string all = m_sink.joined();
    std::vector<std::string> lines;
    std::stringstream ss(all);
    // getline adds no empty entry for the final newline, so the number of entries is the number of
    // lines printed.
    for (std::string l; std::getline(ss, l);) {
        lines.push_back(l);
    }
    // 65 rows and a blank line after the rows at offsets 0, 512 and 1024.
    ASSERT_EQ(lines.size(), 68u);
    size_t index = 0;
    for (int offset = 0; offset < 1040; offset += 16) {
        int row = offset + 16 <= 1040 ? 16 : 1040 - offset;
        std::string hex;
        for (int i = 0; i < row; ++i) {
            hex += "61 ";
        }
        // Each byte is two digits and a blank. Two further blanks separate the last of them from
        // the characters.
        EXPECT_EQ(lines[index], pointerText(data.data() + offset) + ": " + hex + "  " + std::string(row, 'a'))
            << offset;
        ++index;
        if (offset % 512 == 0) {
            EXPECT_EQ(lines[index], "") << offset;
            ++index;
        }
    }
}

TEST_F(PrintTest, DumpHexGoesThroughTraceLevel)
{
    setPrintHook(m_sink.proc());
    const char data[4] = { 1, 2, 3, 4 };
    dumpHex(data, 4);
    EXPECT_EQ(m_sink.count(), 0u);
    dumpHex(data, 0);
    setPrintLevel(5);
    // A length of 0 prints nothing even when trace is visible, not so much as an address or a
    // newline.
    dumpHex(data, 0);
    EXPECT_EQ(m_sink.count(), 0u);
    dumpHex(data, 4);
    EXPECT_GT(m_sink.count(), 0u);
}

// ---------------------------------------------------------------------------
// Console colours (in a child process whose stdout is a pseudo-terminal)

// Child: puts a pseudo-terminal on stdout, prints, reads what arrived and
// exits with 0 when it matches the expectation.
void colourChild(bool withHook, bool noColour, bool expectEscapes)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fprintf(stderr, "no pty\n");
        _exit(2);
    }
    fflush(stdout); // what the child's stdout holds so far is not ours
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    // From here on stdout is the terminal side of the pair, and what is printed can be read from
    // the master side.
    if (slave < 0 || dup2(slave, STDOUT_FILENO) < 0) {
        fprintf(stderr, "no pty slave\n");
        _exit(2);
    }
    if (withHook) {
        setPrintHook(PrintProc(&discard));
    }
    if (noColour) {
        setPrintOptions(optionsWith(false, true, false, false));
    }
    // The first line is printed in two pieces, to show that the colour is opened once at its start
    // and closed only after its newline.
    printWarn("coloured ");
    printWarn("line\n");
    printError("second\n");
    fflush(stdout);
    // The terminal side stays open, so a read with nothing to fetch would wait without end. Now it
    // fails at once, and the loop sleeps 10 ms before it tries again, for at most 50 rounds.
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[4096];
    for (int tries = 0; tries < 50; ++tries) {
        ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        // With a hook nothing is expected to arrive, so the first empty read is enough to stop.
        if (got.find("second") != std::string::npos || withHook) {
            break;
        }
        usleep(10000);
    }
    std::string shown;
    for (char c : got) {
        // Makes control characters visible in the report. A carriage return can appear because a
        // terminal turns a newline into a pair of both, which is also why the pattern below has an
        // optional one.
        shown += c == '\033' ? std::string("<ESC>")
            : c == '\r'      ? std::string("<CR>")
            : c == '\n'      ? "<LF>"
                             : std::string(1, c);
    }
    fprintf(stderr, "pty got: %s\n", shown.c_str());
    bool ok;
    if (expectEscapes) {
        // The codes are 33, yellow, for the warning and 31, red, for the error, each line closed
        // by a reset. The anchors at both ends make sure that nothing else was written around the
        // two lines.
        ok = std::regex_search(got,
            std::regex("^\033\\[33m\\d\\d:\\d\\d:\\d\\d\\|\\[\\] warn  tid:\\d+ coloured "
                       "line\r?\n\033\\[0m\033\\[31m[^\033]*second\r?\n\033\\[0m$"));
    } else if (withHook) {
        ok = got.empty();
    } else {
        ok = got.find('\033') == std::string::npos && got.find("second") != std::string::npos;
    }
    fprintf(stderr, ok ? "COLOUR-CHECK-OK\n" : "COLOUR-CHECK-FAILED\n");
    // Leaves without running exit handlers, so the child does not go on with the parent's
    // clean-up. EXPECT_EXIT checks both this code and the line on stderr.
    _exit(ok ? 0 : 1);
}

class PrintColourDeathTest : public PrintTest { };

TEST_F(PrintColourDeathTest, TerminalStdoutGetsAnsiColoursPerLine)
{
    // In this style the child is started as a new run of the test program and not merely forked,
    // so it does not inherit threads or print settings from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(colourChild(false, false, true), testing::ExitedWithCode(0), "COLOUR-CHECK-OK");
}

TEST_F(PrintColourDeathTest, NoColourOptionOrHookSuppressesEscapes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(colourChild(false, true, false), testing::ExitedWithCode(0), "COLOUR-CHECK-OK");
    EXPECT_EXIT(colourChild(true, false, false), testing::ExitedWithCode(0), "COLOUR-CHECK-OK");
}

// ---------------------------------------------------------------------------
// Concurrency: configuration and listener changes racing prints

class CountingListener {
public:
    void take(const char* text)
    {
        // Relaxed order is enough, because the totals are read only after the printing threads
        // have been joined.
        m_calls.fetch_add(1, std::memory_order_relaxed);
        size_t n = strlen(text);
        // The prints of the stress test that pass the threshold end in a newline, so a text that
        // is empty or lacks one was cut or mixed up on its way.
        if (n == 0 || text[n - 1] != '\n') {
            m_broken.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::atomic<long> m_calls { 0 };
    std::atomic<long> m_broken { 0 };
};

TEST_F(PrintTest, StressListenersAndConfigurationRacingPrints)
{
    const int printers = 4;
    const int printsPerThread = 1500;
    const int churners = 2;
    const int churnRounds = 1500;

    CountingListener permanent;
    CountingListener hookA;
    CountingListener hookB;
    std::vector<std::unique_ptr<CountingListener>> churned;
    // Three listeners for each churning thread, which uses the entries c * 3 to c * 3 + 2. The two
    // threads therefore never touch the same listener, and a removal cannot take away what the
    // other has added.
    for (int i = 0; i < churners * 3; ++i) {
        churned.push_back(std::make_unique<CountingListener>());
    }
    std::atomic<long> printed { 0 };
    std::atomic<long> reentrantPrinted { 0 };

    struct Reentrant {
        std::atomic<long>* printed;
        void take(const char* text)
        {
            // One flag for each thread, because several printers may be inside this listener at
            // once. A shared flag would make them skip each other's triggers and spoil the exact
            // count.
            static thread_local bool inside = false;
            if (inside || strstr(text, "trigger") == nullptr) {
                return;
            }
            inside = true;
            if (printByLevel(3, "Reentrant", "from listener\n") > 0) {
                printed->fetch_add(1, std::memory_order_relaxed);
            }
            inside = false;
        }
    } reentrant { &reentrantPrinted };

    std::string pathA = tempPath("stressA.txt");
    std::string pathB = tempPath("stressB.txt");
    logFilterArgs({ "-logsize", "4" });
    logFilterArgs({ "-logpath", pathA.c_str() });
    setPrintHook(PrintProc(&CountingListener::take, &hookA));
    EXPECT_TRUE(listen(PrintProc(&CountingListener::take, &permanent)));
    EXPECT_TRUE(listen(PrintProc(&Reentrant::take, &reentrant)));
    for (auto& c : churned) {
        g_tracked.push_back(PrintProc(&CountingListener::take, c.get()));
    }

    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < printers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < printsPerThread; ++i) {
                int n = 0;
                switch (i % 4) {
                // The four kinds of print use levels 2 and 3 only, so with the threshold at 3 none
                // is filtered and the totals are known beforehand.
                case 0:
                    n = printWarn("warn %d %d\n", t, i);
                    break;
                case 1:
                    n = printByLevel(2, "Stress", "by level %d %d\n", t, i);
                    break;
                case 2:
                    n = printLog(3, "Stress", "/x/Stress.cpp", "run", i, "v1", "log %d %d\n", t, i);
                    break;
                default:
                    n = printError("trigger %d %d\n", t, i);
                    break;
                }
                if (n > 0) {
                    printed.fetch_add(1, std::memory_order_relaxed);
                }
                if (i % 100 == 0) {
                    dumpHex(&i, static_cast<int>(sizeof(i))); // filtered at level 3
                }
            }
        });
    }
    for (int c = 0; c < churners; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < churnRounds; ++i) {
                CountingListener* l = churned[static_cast<size_t>(c * 3 + i % 3)].get();
                PrintProc p(&CountingListener::take, l);
                addPrintListener(p);
                if (i % 2 == 0) {
                    // Since the duplicate is refused, the single removal below is enough. If it
                    // were kept, the last checks of this test would still find the listener in the
                    // list.
                    addPrintListener(p); // refused duplicate
                }
                removePrintListener(p);
                if (i % 5 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    threads.emplace_back([&] {
        int i = 0;
        while (!stop.load()) {
            // Swaps one hook for the other and never sets an empty one, so a print reaches exactly
            // one of them and the two counts add up to the total.
            setPrintHook(
                i % 2 == 0 ? PrintProc(&CountingListener::take, &hookB) : PrintProc(&CountingListener::take, &hookA));
            setPrintOptions(optionsWith(i % 3 == 0, true, i % 5 == 0, i % 7 == 0));
            logFilterArgs({ "-logthread", i % 2 == 0 ? "off" : "on" });
            logFilterArgs({ "-logversion", i % 3 == 0 ? "on" : "off" });
            logFilterArgs({ "-logfunction", i % 4 == 0 ? "on" : "off" });
            logFilterArgs({ "-logtime", i % 6 == 0 ? "off" : "on" });
            // No print here uses this module name, so the table changes under the lookups without
            // silencing a line that is counted.
            logFilterArgs({ "-logmodule", "Elsewhere", i % 2 == 0 ? "off" : "on" });
            logFilterArgs({ "-logpath", i % 2 == 0 ? pathB.c_str() : pathA.c_str() });
            logFilterArgs({ "-logsize", i % 2 == 0 ? "1" : "4" });
            if (i % 10 == 0) {
                closeLogFile();
            }
            // Writes the value that already holds, so the setter takes part in the race while the
            // number of prints stays fixed.
            setPrintLevel(3);
            (void)getPrintLevel();
            ++i;
            std::this_thread::yield();
        }
    });

    // The last thread runs until stop is set, so the others are joined first. Waiting for it here
    // would never end.
    for (size_t i = 0; i + 1 < threads.size(); ++i) {
        threads[i].join();
    }
    stop.store(true);
    threads.back().join();

    long total = printed.load() + reentrantPrinted.load();
    EXPECT_EQ(printed.load(), static_cast<long>(printers) * printsPerThread);
    // One print in four is a trigger: 1500 / 4 = 375 for each thread, and 1500 for the four
    // together.
    EXPECT_EQ(reentrantPrinted.load(), static_cast<long>(printers) * printsPerThread / 4);
    EXPECT_EQ(permanent.m_calls.load(), total);
    EXPECT_EQ(hookA.m_calls.load() + hookB.m_calls.load(), total);
    EXPECT_EQ(permanent.m_broken.load(), 0);
    for (auto& c : churned) {
        // How many texts such a listener hears depends on timing and may be none, so only the
        // upper bound is fixed.
        EXPECT_LE(c->m_calls.load(), total);
        EXPECT_EQ(c->m_broken.load(), 0);
    }
    // The listeners left are exactly the two permanent ones.
    EXPECT_TRUE(removePrintListener(PrintProc(&CountingListener::take, &permanent)));
    EXPECT_TRUE(removePrintListener(PrintProc(&Reentrant::take, &reentrant)));
    for (auto& c : churned) {
        EXPECT_FALSE(removePrintListener(PrintProc(&CountingListener::take, c.get())));
    }
    // The log files respect the limit of the moment: at most 4 KB plus one line.
    EXPECT_LT(fileSize(pathA), 4096 + 200);
    EXPECT_LT(fileSize(pathB), 4096 + 200);
}

// ---------------------------------------------------------------------------
// Assertion reporter

// Owners remove their listener or hook in a destructor: once the removal
// returns, no print on another thread may still call into the freed object.
TEST_F(PrintTest, RemovedListenerAndHookAreNeverCalledAfterRemovalReturns)
{
    setPrintLevel(printLevelDebug);
    std::atomic<bool> stop{false};
    std::vector<std::thread> printers;
    for (int t = 0; t < 4; ++t) {
        printers.emplace_back([&stop] {
            while (!stop) {
                printDebug("racing line\n");
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        std::unique_ptr<Sink> listener(new Sink);
        std::unique_ptr<Sink> hook(new Sink);
        ASSERT_TRUE(addPrintListener(listener->proc()));
        setPrintHook(hook->proc());
        // Gives the printing threads a chance to be in the middle of a call when the removal
        // comes.
        std::this_thread::yield();
        ASSERT_TRUE(removePrintListener(listener->proc()));
        setPrintHook(PrintProc());
        // Freed at once: ASan reports any later call.
        listener.reset();
        hook.reset();
    }
    stop = true;
    for (std::thread& t : printers) {
        t.join();
    }
}

namespace {

struct SelfRemovingListener {
    int calls = 0;
    PrintProc proc() { return PrintProc(&SelfRemovingListener::take, this); }
    void take(const char*)
    {
        ++calls;
        // Runs inside a call that is still being delivered, so a removal that waited for this call
        // too would wait for itself. The proc is built anew and is found because it equals the one
        // added.
        removePrintListener(proc());
    }
};

} // namespace

TEST_F(PrintTest, ListenerMayRemoveItselfWhileCalled)
{
    SelfRemovingListener self;
    ASSERT_TRUE(addPrintListener(self.proc()));
    printWarn("first\n");
    printWarn("second\n");
    // The first text led to the removal, so the second finds no listener.
    EXPECT_EQ(self.calls, 1);
}

class PrintDeathTest : public PrintTest {
protected:
    void SetUp() override
    {
        PrintTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(PrintDeathTest, AssertionFailureReportsToStderrAndAborts)
{
    // Naming the signal is stricter than EXPECT_DEATH, which would also accept an exit with a
    // non-zero code.
    EXPECT_EXIT(reportAssertionFailure("x", "f", "file", 12), testing::KilledBySignal(SIGABRT),
        "\\*\\*\\*\\*\\* Internal Program Error - assertion \\(x\\) failed in f: file\\(12\\)");
    // The pattern is anchored, so the report has to be the first thing on stderr. The long number
    // shows that the line is printed in full.
    EXPECT_DEATH(
        {
            errno = ENOENT;
            reportAssertionFailure("ptr != 0", "void g()", "dir/file.cpp", 123456789L);
        },
        "^\\*\\*\\*\\*\\* Internal Program Error - assertion \\(ptr != 0\\) failed in void g\\(\\): "
        "dir/file.cpp\\(123456789\\)");
}

TEST_F(PrintDeathTest, AssertionFailureReportsTheExpressionThroughPerror)
{
    // errno is set inside the statement because that runs in the child. It gives perror a known
    // error to name, with the failed expression as the text in front of it.
    EXPECT_DEATH(
        {
            errno = ENOENT;
            reportAssertionFailure("x", "f", "file", 12);
        },
        "file\\(12\\)\nx: No such file or directory");
}

TEST_F(PrintDeathTest, AssertionFailureWithTextAppendsTheMessage)
{
    EXPECT_EXIT(reportAssertionFailureWithText("x", "broken message", "f", "file", 12),
        testing::KilledBySignal(SIGABRT),
        "\\*\\*\\*\\*\\* Internal Program Error - assertion \\(x\\) failed in f: file\\(12\\): broken message");
}

TEST_F(PrintDeathTest, CustomAbortPrintsItsInfoLineAndAborts)
{
    // At threshold 3 the info line is filtered. The empty pattern matches whatever stderr holds,
    // so only the signal is checked here.
    EXPECT_EXIT(customAbort(), testing::KilledBySignal(SIGABRT), "");
    // The info line goes through printInfo: visible at level 4 and above.
    EXPECT_EXIT(
        {
            setPrintLevel(4);
            setPrintHook(PrintProc(&toStderr));
            customAbort();
        },
        testing::KilledBySignal(SIGABRT), "\\[\\] info  tid:[0-9]+ custom_abort, line : 31\n");
    // The reporter ends in the same abort routine, so its info line follows the report. The ".*"
    // spans the perror line that stands between the two.
    EXPECT_EXIT(
        {
            setPrintLevel(4);
            setPrintHook(PrintProc(&toStderr));
            reportAssertionFailure("x", "f", "file", 12);
        },
        testing::KilledBySignal(SIGABRT), "file\\(12\\)\n.*\\[\\] info  tid:[0-9]+ custom_abort, line : 31");
}

TEST_F(PrintDeathTest, AssertMacrosReportTheirSourcePosition)
{
    int one = 1;
    // Conditions that hold must let the test run on; if either macro ended the process, the checks
    // below would not be reached.
    INFRA_ASSERT(one == 1);
    INFRA_ASSERT_TEXT(one == 1, "never shown");
    // TestBody is the method that gtest makes out of the test. The line number is left open
    // because it moves with each edit, but the path directly follows the colon, so this holds only
    // if the reported path starts at base/.
    EXPECT_DEATH(INFRA_ASSERT(one == 2),
        "assertion \\(one == 2\\) failed in .*TestBody.*: base/tests/PrintTest\\.cpp\\([0-9]+\\)");
    EXPECT_DEATH(INFRA_ASSERT_TEXT(one == 3, "three"),
        "assertion \\(one == 3\\) failed in .*TestBody.*: base/tests/PrintTest\\.cpp\\([0-9]+\\): three");
}

} // namespace
