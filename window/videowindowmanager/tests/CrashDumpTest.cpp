/*
 * Runs the CrashChild program in a temporary folder, lets it fail in a chosen way and inspects the
 * report it leaves. The crash happens in a separate process, so the test process survives it and
 * can read the files afterwards. Tests go through runChild to spawn and wait, then locate the
 * report by listing the folder or by a known name, and hand its path to expectReport.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"

extern char** environ;

using Orvik::Test::CTempDir;
using Orvik::Test::readFile;

namespace {

// The child copies this text to its heap and its stack before it crashes. expectReport then
// searches the report for it, so a report that copied raw memory would be caught.
const char heldKey[] = "KEY-5f1d9a7c3b2e4d6f8091a2b3c4d5e6f7";

// Names come in the order readdir gives them, which is unspecified, and subfolders are listed too.
// A folder that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& folder)
{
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
    return names;
}

// The status is the raw value from waitpid, to be read with WIFEXITED and its relatives, not an
// exit code. It stays -1 when the spawn fails.
struct Outcome {
    int status = -1;
    long long milliseconds = 0;
};

// Runs the child in the folder with the zone pinned and the sanitizers'
// own signal handling off, waiting for it with a deadline only a hang meets.
Outcome runChild(const std::string& folder, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv = {})
{
    std::vector<std::string> argv{CRASH_CHILD};
    argv.insert(argv.end(), args.begin(), args.end());
    // This list replaces the inherited environment, so XDG_STATE_HOME is absent unless extraEnv
    // brings it. CET-1 is a POSIX zone one hour east of UTC without summer time, which turns the
    // child's fixed 08:05:07 UTC into 09:05:07 in the report name.
    std::vector<std::string> env{"TZ=CET-1", std::string("CRASH_KEY=") + heldKey,
                                 "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
                                 "handle_abort=0:abort_on_error=1:detect_leaks=0",
                                 "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
                                 "handle_abort=0",
                                 "TSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
                                 "handle_abort=0:abort_on_error=1",
                                 "HOME=" + folder + "/home"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These arrays point into the strings of argv and env, so neither vector may change from here
    // until the spawn. Both need the closing null pointer that posix_spawn looks for.
    std::vector<char*> argp, envp;
    for (std::string& a : argv) {
        argp.push_back(&a[0]);
    }
    argp.push_back(nullptr);
    for (std::string& e : env) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder change applies to the child alone and leaves the test's own directory as it is.
    // It happens before the program is started, so a relative CRASH_CHILD would be looked up from
    // that folder.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    Outcome outcome;
    auto start = std::chrono::steady_clock::now();
    int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "spawn failed";
        return outcome;
    }
    // With WNOHANG waitpid answers 0 while the child still runs, so the polling goes on until it
    // returns the pid.
    bool ended = Orvik::Test::eventually([&] { return waitpid(pid, &outcome.status, WNOHANG) == pid; }, 60000);
    outcome.milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!ended) {
        // The killed child is still waited for, so that no zombie stays behind. The null pointer
        // keeps this forced end out of outcome.status.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "the child hangs";
    }
    return outcome;
}

void expectReport(const std::string& path, const char* signal, const char* function)
{
    // lstat looks at the entry itself, so a symbolic link left under the report's name fails the
    // regular-file check instead of passing through its target.
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask strips the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string report = readFile(path);
    EXPECT_NE(report.find(std::string("(") + signal + ")"), std::string::npos) << report;
    EXPECT_NE(report.find("fault address: 0x"), std::string::npos);
    EXPECT_NE(report.find("thread: "), std::string::npos);
    EXPECT_NE(report.find(function), std::string::npos) << report;
    EXPECT_NE(report.find("modules:\n"), std::string::npos);
    EXPECT_NE(report.find("CrashChild"), std::string::npos);
    EXPECT_EQ(report.find(heldKey), std::string::npos);
}

TEST(CrashDumpTest, EachCrashLeavesOneReport)
{
    struct Case {
        const char* mode;
        const char* signal;
        const char* function;
    };
    // The function is the one that must appear in the report's stack, not always the one main
    // called: "task" crashes in crashByNullWrite on a second thread. A double free ends in SIGABRT
    // because the C library's allocator detects it and aborts.
    const Case cases[] = {
        {"null", "SIGSEGV", "crashByNullWrite"},
        {"task", "SIGSEGV", "crashByNullWrite"},
        {"abort", "SIGABRT", "crashByAbort"},
        {"divide", "SIGFPE", "crashByDivision"},
        {"doublefree", "SIGABRT", "crashByDoubleFree"},
        {"overflow", "SIGSEGV", "crashByStackOverflow"},
    };
    // regex_match needs the whole name to fit, for example 20160203-09_05_07-tv.dmp, so a prefix
    // or a suffix fails.
    const std::regex pattern("[0-9]{8}-[0-9]{2}_[0-9]{2}_[0-9]{2}-tv\\.dmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
#if defined(__SANITIZE_THREAD__)
        // The thread checker's allocator lets a second free pass unnoticed.
        if (std::string(c.mode) == "doublefree") {
            continue;
        }
#endif
        // A new folder per case is what lets the check below demand exactly one file.
        CTempDir dir("crashdump");
        Outcome outcome = runChild(dir.root(), {c.mode});
        RecordProperty(std::string(c.mode) + "Ms", static_cast<int>(outcome.milliseconds));
        EXPECT_TRUE(WIFEXITED(outcome.status) || WIFSIGNALED(outcome.status));
        auto names = filesIn(dir.root());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], pattern)) << names[0];
        expectReport(dir.path(names[0]), c.signal, c.function);
    }
}

// The last installer wins: a handler the process had before is replaced,
// and the crash leaves the report.
TEST(CrashDumpTest, TheLastInstallerWins)
{
    CTempDir dir("crashdump");
    Outcome outcome = runChild(dir.root(), {"null", "foreign"});
    ASSERT_TRUE(WIFEXITED(outcome.status));
    // The child's own handler would have ended it with status 7. On Linux SIGSEGV is 11, so the
    // status expected here is 139.
    EXPECT_EQ(WEXITSTATUS(outcome.status), 128 + SIGSEGV);
    auto names = filesIn(dir.root());
    ASSERT_EQ(names.size(), 1u);
    expectReport(dir.path(names[0]), "SIGSEGV", "crashByNullWrite");
}

// The name is the local time of the zone; a link of that name is replaced,
// not followed.
TEST(CrashDumpTest, NamesReportByLocalTimeAndFollowsNoLink)
{
    CTempDir dir("crashdump");
    CTempDir elsewhere("crashtarget");
    Orvik::Test::writeFile(elsewhere.path("target"), "untouched");
    // The link is planted under the very name the fixed clock will produce. Had the handler
    // written through it, the target's text would change and the entry would still be a link.
    ASSERT_EQ(symlink(elsewhere.path("target").c_str(), dir.path("20160203-09_05_07-tv.dmp").c_str()), 0);
    runChild(dir.root(), {"null", "clock"});
    EXPECT_EQ(filesIn(dir.root()), std::vector<std::string>{"20160203-09_05_07-tv.dmp"});
    expectReport(dir.path("20160203-09_05_07-tv.dmp"), "SIGSEGV", "crashByNullWrite");
    EXPECT_EQ(readFile(elsewhere.path("target")), "untouched");
}

// Without a usable current directory the report goes to the state folder.
TEST(CrashDumpTest, FallsBackToStateFolder)
{
    struct Case {
        const char* name;
        bool xdg;
        const char* folder;
    };
    const Case cases[] = {{"XDG_STATE_HOME", true, "state/tarvelle"}, {"HOME", false, "home/.local/state/tarvelle"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir("crashdump");
        // Just the home folder is made here, so the levels below it have to come from the child.
        // It exists in the XDG case too, which shows that XDG_STATE_HOME is preferred over HOME.
        ASSERT_EQ(mkdir(dir.path("home").c_str(), 0700), 0);
        std::vector<std::string> env;
        if (c.xdg) {
            ASSERT_EQ(mkdir(dir.path("state").c_str(), 0700), 0);
            env.push_back("XDG_STATE_HOME=" + dir.path("state"));
        }
        runChild(dir.root(), {"abort", "clock", "gone"}, env);
        expectReport(dir.path(std::string(c.folder) + "/20160203-09_05_07-tv.dmp"), "SIGABRT", "crashByAbort");
    }
}

} // namespace
