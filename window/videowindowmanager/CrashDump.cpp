/*
 * Splits crash reporting into a part done ahead and a part done in the signal handler.
 * installCrashHandler reads the time zone and the environment, runs one backtrace and leaves the
 * results in globals before it sets the handler, so onCrash finds them ready. onCrash claims
 * g_handlingThread, opens the report, writes head, backtrace and modules, and leaves through
 * _exit. CLine builds the text in a fixed buffer, since the handler may not allocate.
 */
#include "window/videowindowmanager/CrashDump.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Orvik {
namespace Window {

namespace {

constexpr int handledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Several CLine objects of more than PATH_MAX bytes each and the read buffers of copyModules lie
// on this stack at the same time.
constexpr size_t alternateStackSize = 128 * 1024;
constexpr int backtraceDepth = 64;

// Prepared at install: the handler may not read the zone or the
// environment.
long g_utcOffset = 0;
// The state folder and the folders above it that may be missing, made in
// this order.
char g_stateFolders[3][PATH_MAX];
// 0 without a usable variable, 2 with XDG_STATE_HOME, 3 with HOME. The last folder is the one that
// takes the report.
int g_stateFolderCount = 0;
// Null stands for realClock.
std::atomic<int64_t (*)()> g_clock{nullptr};
// 0 until a thread enters the handler, then that thread's id; it is never set back, as the process
// ends there.
std::atomic<long> g_handlingThread{0};

// Text builders over a fixed buffer, no allocation.
class CLine {
public:
    // Text that does not fit is cut off, and the buffer stays terminated.
    CLine& text(const char* s)
    {
        while (*s != '\0' && m_length < sizeof(m_buffer) - 1) {
            m_buffer[m_length++] = *s++;
        }
        m_buffer[m_length] = '\0';
        return *this;
    }
    CLine& decimal(long long value, int width = 0)
    {
        char digits[24];
        int n = 0;
        // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest long
        // long, which has no positive counterpart.
        unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        // Digits are gathered from the last to the first, so the padding goes at the end: 7 with
        // width 2 is stored as "7", "0" and comes out as "07". The width must not exceed the 24
        // places of digits.
        while (n < width) {
            digits[n++] = '0';
        }
        if (value < 0) {
            text("-");
        }
        while (n > 0) {
            char one[2] = {digits[--n], '\0'};
            text(one);
        }
        return *this;
    }
    CLine& hex(uintptr_t value)
    {
        char digits[2 + 2 * sizeof(value) + 1];
        int n = 0;
        digits[n++] = '0';
        digits[n++] = 'x';
        bool started = false;
        for (int shift = static_cast<int>(sizeof(value) * 8) - 4; shift >= 0; shift -= 4) {
            unsigned nibble = (value >> shift) & 0xf;
            // Leading zeros are skipped but inner ones kept: 0x1a0 gives "0x1a0". The last nibble
            // is written in any case, so 0 gives "0x0".
            if (nibble != 0 || started || shift == 0) {
                digits[n++] = "0123456789abcdef"[nibble];
                started = true;
            }
        }
        digits[n] = '\0';
        return text(digits);
    }
    const char* c_str() const { return m_buffer; }
    size_t size() const { return m_length; }
    void writeTo(int fd) const
    {
        size_t done = 0;
        while (done < m_length) {
            ssize_t n = write(fd, m_buffer + done, m_length - done);
            // A short write goes on with the rest and an interrupted one is repeated; after any
            // other failure the remaining text is given up.
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

private:
    char m_buffer[PATH_MAX + 64] = {};
    size_t m_length = 0;
};

// Literals from a switch, because strsignal is not async-signal-safe.
const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "?";
    }
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civilFromDays(long long days, int& year, int& month, int& day)
{
    // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0
    // becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year,
    // which ends as 1970-01-01.
    days += 719468;
    // Division rounds toward zero, so negative days are shifted first: -1 falls into era -1, not
    // 0.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are counted from March: 0 is March, 10 January and 11 February. The last two belong
    // to the next calendar year, hence the 1 added to year below.
    const long long mp = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

int64_t realClock()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

void reportName(CLine& name)
{
    int64_t (*clock)() = g_clock.load();
    const long long local = static_cast<long long>(clock != nullptr ? clock() : realClock()) + g_utcOffset;
    long long days = local / 86400;
    long long second = local % 86400;
    // The remainder is negative before 1970: a local time of -1 becomes second 86399 of day -1.
    // For 90061, day 1 and second 3661, the name is "19700102-01_01_01-tv.dmp".
    if (second < 0) {
        second += 86400;
        --days;
    }
    int year, month, day;
    civilFromDays(days, year, month, day);
    name.decimal(year, 4).decimal(month, 2).decimal(day, 2).text("-");
    name.decimal(second / 3600, 2).text("_").decimal(second / 60 % 60, 2).text("_").decimal(second % 60, 2);
    name.text("-tv.dmp");
}

// Created anew as a regular file of the user: an old file or a link of
// that name is removed first, never followed.
int createReport(const char* path)
{
    // The second attempt follows the removal of an existing name; if the name is taken again by
    // then, the result is -1. Errors other than EEXIST are returned at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
        unlink(path);
    }
    return -1;
}

int openReport()
{
    CLine name;
    reportName(name);
    // A bare name, so this tries the current directory.
    int fd = createReport(name.c_str());
    if (fd >= 0 || g_stateFolderCount == 0) {
        return fd;
    }
    for (int i = 0; i < g_stateFolderCount; ++i) {
        // The result is not looked at: a folder that exists fails here too, and one that can't be
        // made shows when the report is created.
        mkdir(g_stateFolders[i], 0700);
    }
    CLine fallback;
    fallback.text(g_stateFolders[g_stateFolderCount - 1]).text("/").text(name.c_str());
    return createReport(fallback.c_str());
}

void copyThreadName(CLine& line)
{
    int fd = open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char name[32] = {};
    ssize_t n = read(fd, name, sizeof(name) - 1);
    close(fd);
    // The kernel ends the name with a newline, which would break the head's line.
    if (n > 0 && name[n - 1] == '\n') {
        name[n - 1] = '\0';
    }
    line.text(" (").text(name).text(")");
}

// The executable mappings of /proc/self/maps: the modules and where they lie.
void copyModules(int out)
{
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char block[4096];
    char line[1024];
    size_t length = 0;
    bool overflow = false;
    for (;;) {
        ssize_t n = read(fd, block, sizeof(block));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // A mapping's line may begin in one block and end in the next, so line, length and
        // overflow carry over between reads. A line of more than 1023 characters is left out
        // whole.
        for (ssize_t i = 0; i < n; ++i) {
            if (block[i] != '\n') {
                if (length < sizeof(line) - 1) {
                    line[length++] = block[i];
                } else {
                    overflow = true;
                }
                continue;
            }
            line[length] = '\0';
            // perms points at the space before the permissions: in " r-xp" index 3 is the x.
            const char* perms = strchr(line, ' ');
            if (!overflow && perms != nullptr && strlen(perms) > 4 && perms[3] == 'x') {
                CLine entry;
                entry.text(line).text("\n");
                entry.writeTo(out);
            }
            length = 0;
            overflow = false;
        }
    }
    close(fd);
}

// A text report for the minidump: Linux has none, and a memory copy would store the process's keys in the clear.
void onCrash(int signal, siginfo_t* info, void*)
{
    const long thread = syscall(SYS_gettid);
    long none = 0;
    // When the exchange fails, none receives the id of the thread that came first.
    if (!g_handlingThread.compare_exchange_strong(none, thread)) {
        // A different fault while writing the report can bring the same thread back here; waiting
        // for itself would hang the process, so it ends with what is written.
        if (none == thread) {
            _exit(128 + signal);
        }
        // Another thread writes the report and ends the process.
        for (;;) {
            // pause returns after a signal has been handled, hence the loop.
            pause();
        }
    }
    int fd = openReport();
    if (fd >= 0) {
        CLine head;
        head.text("signal: ").decimal(signal).text(" (").text(signalName(signal)).text(")\n");
        head.text("code: ").decimal(info != nullptr ? info->si_code : 0).text("\n");
        head.text("fault address: ").hex(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr));
        head.text("\nthread: ").decimal(thread);
        copyThreadName(head);
        head.text("\nprocess: ").decimal(getpid()).text("\nbacktrace:\n");
        // Written before the unwinding, so the signal and the address are in the file even if the
        // backtrace fails.
        head.writeTo(fd);
        void* frames[backtraceDepth];
        int count = backtrace(frames, backtraceDepth);
        // Writes straight to the file, where backtrace_symbols would allocate.
        backtrace_symbols_fd(frames, count, fd);
        CLine modules;
        modules.text("modules:\n");
        modules.writeTo(fd);
        copyModules(fd);
        close(fd);
    }
    // Reached without a report too. No exit handlers or destructors run; the status follows the
    // shell's custom, 139 for SIGSEGV (11).
    _exit(128 + signal);
}

void addStateFolder(const CLine& folder)
{
    memcpy(g_stateFolders[g_stateFolderCount++], folder.c_str(), folder.size() + 1);
}

void prepareStateFolder()
{
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    CLine folder;
    // Only absolute paths count. The limit leaves room for the longest ending,
    // "/.local/state/tarvelle" with 22 characters, so each folder fits its PATH_MAX entry with the
    // terminator.
    if (state != nullptr && state[0] == '/' && strlen(state) < PATH_MAX - 32) {
        folder.text(state);
        addStateFolder(folder);
    } else if (home != nullptr && home[0] == '/' && strlen(home) < PATH_MAX - 32) {
        folder.text(home).text("/.local");
        addStateFolder(folder);
        folder.text("/state");
        addStateFolder(folder);
    } else {
        return;
    }
    folder.text("/tarvelle");
    addStateFolder(folder);
}

void giveAlternateStack()
{
    stack_t current;
    // Asks only: a thread that already has an alternate stack keeps it.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    // Kept for the life of the process: the handler may run at any time.
    static void* alternateStack = malloc(alternateStackSize);
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = alternateStackSize;
    if (stack.ss_sp != nullptr) {
        sigaltstack(&stack, nullptr);
    }
}

} // namespace

void installCrashHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        tzset();
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        // Fixed at the first install; a later change of the zone or of summer time does not reach
        // the file names.
        g_utcOffset = local.tm_gmtoff;
        // The first backtrace loads the unwinder; in the handler it must not.
        void* frames[2];
        backtrace(frames, 2);
        prepareStateFolder();
    });
    giveAlternateStack();
    // The last installer wins: every call puts the handler in place of what is there.
    for (int signal : handledSignals) {
        struct sigaction action{};
        action.sa_sigaction = onCrash;
        sigemptyset(&action.sa_mask);
        // Not reset on entry: a second failing thread must wait in the handler
        // rather than end the process before the report is written.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(signal, &action, nullptr);
    }
}

void setCrashClock(int64_t (*clock)())
{
    // Works before or after the install, since the handler loads the pointer when it names the
    // file.
    g_clock.store(clock);
}

} // namespace Window
} // namespace Orvik
