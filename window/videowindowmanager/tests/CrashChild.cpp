// A program that installs the crash handler and then fails as asked:
// CrashChild MODE [clock] [gone] [foreign], with the key to hold in
// CRASH_KEY. "clock" names the report by 2016-02-03 08:05:07 UTC; "gone"
// first removes its current directory, so the report cannot be written
// there; "foreign" installs a handler of its own first, which ends the
// process with status 7.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "window/videowindowmanager/CrashDump.h"

// The failing functions are not checked by the undefined-behaviour
// sanitizer: each is to fail by its signal, as in a product build.

// Kept where the report could see it if it copied memory.
char* g_heapKey = nullptr;

extern "C" {

__attribute__((noinline, no_sanitize("undefined"))) void crashByNullWrite()
{
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

__attribute__((noinline, no_sanitize("undefined"))) void crashOnTaskThread()
{
    std::thread task([] { crashByNullWrite(); });
    task.join();
}

// Through a pointer the compiler cannot see as abort, so that the call is
// not the function's last instruction and its return address stays inside.
void (*volatile g_abort)() = abort;

__attribute__((noinline, no_sanitize("undefined"))) void crashByAbort()
{
    g_abort();
}

__attribute__((noinline, no_sanitize("undefined"))) int crashByDivision(int divisor)
{
    volatile int dividend = 7;
    volatile int by = divisor;
    return dividend / by;
}

__attribute__((noinline, no_sanitize("undefined"))) void crashByDoubleFree()
{
    char* volatile block = static_cast<char*>(malloc(64));
    free(block);
    free(block);
}

// Never reached; it keeps the recursion from reading as endless to the compiler.
volatile int g_depthLimit = -1;

__attribute__((noinline, no_sanitize("undefined"))) int crashByStackOverflow(int depth)
{
    if (depth == g_depthLimit) {
        return 0;
    }
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return crashByStackOverflow(depth + 1) + frame[0];
}
}

namespace {

int64_t fixedClock()
{
    return 1454486707;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    const char* key = getenv("CRASH_KEY");
    char stackKey[128] = {};
    if (key != nullptr) {
        g_heapKey = strdup(key);
        snprintf(stackKey, sizeof(stackKey), "%s", key);
    }
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "clock") == 0) {
            Orvik::Window::setCrashClock(fixedClock);
        } else if (strcmp(argv[i], "foreign") == 0) {
            struct sigaction foreign{};
            foreign.sa_handler = [](int) { _exit(7); };
            sigemptyset(&foreign.sa_mask);
            sigaction(SIGSEGV, &foreign, nullptr);
        } else if (strcmp(argv[i], "gone") == 0) {
            char folder[] = "/tmp/crashchild-XXXXXX";
            if (mkdtemp(folder) == nullptr || chdir(folder) != 0 || rmdir(folder) != 0) {
                return 3;
            }
        }
    }
    Orvik::Window::installCrashHandler();
    // Twice: the second install changes nothing.
    Orvik::Window::installCrashHandler();
    const std::string mode = argv[1];
    if (mode == "null") {
        crashByNullWrite();
    } else if (mode == "task") {
        crashOnTaskThread();
    } else if (mode == "abort") {
        crashByAbort();
    } else if (mode == "divide") {
        return crashByDivision(0);
    } else if (mode == "doublefree") {
        crashByDoubleFree();
    } else if (mode == "overflow") {
        return crashByStackOverflow(0);
    }
    return stackKey[0] == '\0' ? 4 : 5;
}
