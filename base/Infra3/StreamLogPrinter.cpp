/*
 * Turns a log call into one text line and delivers it to the outputs that are switched on. A line
 * is first checked against the levels, then formatted into a stack buffer and written to the file
 * under the printer's mutex; standard output, standard error and the callback follow after the
 * mutex is released. The log file is opened by the first line that needs it, not when the prefix
 * is set. Running callbacks are counted under a second lock, which lets removal wait for them
 * without blocking their own logging.
 */
#include "base/Infra3/StreamLogPrinter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Utils.h"

namespace Orvik {

using Infra::CGuard;
using Infra::CTime;

namespace {

// Indexed by level number; 1 and 7 have no name in the Level enum and print as empty brackets.
const char* const s_levelNames[8] = {"CIRCUIT", "[]", "DEBUG", "NOTE", "INFO", "WARN", "ERR", "[]"};

const size_t prefixCapacity = 1000;
const size_t folderPathLimit = 4095;
const int moduleSlots = 64;
const size_t moduleNameCapacity = 32;
const size_t fileFilterCapacity = 256;
// The line buffer holds at most 4093 characters.
const size_t lineBufferSize = 4094;

const char* levelName(int level)
{
    return level >= 0 && level < 8 ? s_levelNames[level] : "[]";
}

// Creates every folder of the prefix; the part after the last '/' names files.
bool makeFolders(const char* prefix)
{
    char path[folderPathLimit + 1];
    Infra::boundedStrncpy(path, sizeof(path), prefix, folderPathLimit);
    // Needs a non-empty prefix. Starting at 1 skips the leading slash of an absolute path:
    // "/var/log/app" creates "/var" and "/var/log" and leaves "app" for the file name.
    for (size_t i = 1; path[i] != '\0'; ++i) {
        if (path[i] != '/') {
            continue;
        }
        path[i] = '\0';
        struct stat st;
        // EEXIST counts as success because another process may create the folder between stat and
        // mkdir.
        bool ok = stat(path, &st) == 0 || mkdir(path, 0777) == 0 || errno == EEXIST;
        path[i] = '/';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Depth of log callbacks running on this thread.
thread_local int t_inCallback = 0;

} // namespace

struct CStreamLogPrinter::Internal {
    struct Module {
        char name[moduleNameCapacity];
        int level;
    };

    std::atomic<bool> console{true};
    std::atomic<bool> debugger{false};
    std::atomic<int> level{levelInfo};
    // Read without the mutex so that lines of modules without a level are
    // filtered without locking.
    std::atomic<int> moduleCount{0};
    // Read without the mutex so that the per-frame question costs no lock
    // while no file is named.
    std::atomic<bool> fileFilterSet{false};

    // The mutex guards everything below.
    Infra::CSimpleMutex mutex;
    long long sizeLimit = 0; // bytes, 0 = no limit
    // Date in the name of the last file opened; a zero year means none has been opened since the
    // prefix was set.
    int year = 0;
    int month = 0;
    int day = 0;
    char prefix[prefixCapacity] = {};
    int fd = -1;
    Module modules[moduleSlots] = {};
    char fileFilter[fileFilterCapacity] = {};
    bool callbackOn = false;
    LogCallback callback;
    ClockProc clock;

    // Callbacks called and not yet returned, so that removeCallback can wait
    // for them: its caller may free what they use once it returns.
    std::mutex runningLock;
    std::condition_variable runningDone;
    int running = 0;

    // The module's level, or -1 when it has none.
    int moduleLevel(const char* module)
    {
        CGuard guard(mutex);
        for (int i = 0; i < moduleCount; ++i) {
            if (strcmp(modules[i].name, module) == 0) {
                return modules[i].level;
            }
        }
        // Free to mean "none", since setModuleLevel never stores a negative level.
        return -1;
    }

    // A module's own level can loosen or tighten the global one. With global level 4, a module set
    // to 2 prints its debug lines, while one set to 6 drops its warnings. The exemption for
    // levelCircuit belongs to the global test only, so a module level above 0 stops those lines
    // too.
    bool passes(const char* module, int lineLevel)
    {
        if (module[0] != '\0' && moduleCount > 0) {
            int own = moduleLevel(module);
            if (own >= 0) {
                return lineLevel >= own;
            }
        }
        return lineLevel >= level || lineLevel == levelCircuit;
    }

    void fileName(char* name, size_t size) const
    {
        Infra::boundedPrintf(name, size, "%s-%04d-%02d-%02d.log", prefix, year, month, day);
    }

    // The mutex is held by the callers of the file operations below.
    void closeFile()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Removes the file by the name built from the stored date, so it must run before openFile
    // changes that date.
    void deleteCurrentFile()
    {
        if (fd < 0 && year == 0) {
            return;
        }
        char name[prefixCapacity + 32];
        fileName(name, sizeof(name));
        closeFile();
        unlink(name);
    }

    void openFile(const CTime& date)
    {
        if (fd >= 0 && year == date.year && month == date.month && day == date.day) {
            return;
        }
        char name[prefixCapacity + 32];
        Infra::boundedPrintf(name, sizeof(name), "%s-%04d-%02d-%02d.log", prefix, date.year, date.month, date.day);
        int opened = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // The old file is closed even when the new one failed to open. fd is then -1 and the
        // stored date unchanged, so the next line tries again.
        closeFile();
        if (opened >= 0) {
            fd = opened;
            year = date.year;
            month = date.month;
            day = date.day;
        }
    }

    // Date rotation, size limit and the write of one line.
    void writeFile(const CTime& now, const char* text, size_t length)
    {
        if (prefix[0] == '\0') {
            return;
        }
        if (fd < 0 || year != now.year || month != now.month || day != now.day) {
            // With a size limit only the current file is kept: a change of day deletes the
            // previous day's file. Without a limit the daily files pile up.
            if (sizeLimit > 0) {
                deleteCurrentFile();
            }
            openFile(now);
        }
        if (fd < 0) {
            return;
        }
        struct stat st;
        // Tested before the write, so the last line may carry the file past the limit. With a
        // limit of 1024 bytes, a file of exactly 1024 still gets the line; one of 1025 is deleted
        // and started afresh.
        if (sizeLimit > 0 && fstat(fd, &st) == 0 && st.st_size > sizeLimit) {
            deleteCurrentFile();
            openFile(now);
            if (fd < 0) {
                return;
            }
        }
        // A failed write loses the line and nothing else.
        ssize_t written = ::write(fd, text, length);
        (void)written;
    }
};

CStreamLogPrinter::CStreamLogPrinter() : m_internal(new Internal) {}

// Lives as long as the process: any thread may still print during exit.
CStreamLogPrinter* CStreamLogPrinter::instance()
{
    static CStreamLogPrinter* printer = new CStreamLogPrinter;
    return printer;
}

int CStreamLogPrinter::setLogFile(const char* prefix, int sizeLimitKB)
{
    Internal& m = *m_internal;
    CGuard guard(m.mutex);
    // File output is fully reset before anything can fail, so when a folder cannot be created the
    // printer is left without a file instead of going on with the old one.
    m.closeFile();
    m.prefix[0] = '\0';
    m.year = m.month = m.day = 0;
    if (prefix == nullptr || prefix[0] == '\0') {
        return 0;
    }
    if (!makeFolders(prefix)) {
        return -1;
    }
    Infra::boundedStrncpy(m.prefix, sizeof(m.prefix), prefix, prefixCapacity - 1);
    if (sizeLimitKB >= 0) {
        // Widened before multiplying, because from 2097152 KB upwards the product no longer fits a
        // 32-bit int.
        m.sizeLimit = static_cast<long long>(sizeLimitKB) * 1024;
    }
    return 0;
}

int CStreamLogPrinter::setLogSize(int sizeLimitKB)
{
    if (sizeLimitKB < 0) {
        return -1;
    }
    CGuard guard(m_internal->mutex);
    m_internal->sizeLimit = static_cast<long long>(sizeLimitKB) * 1024;
    return 0;
}

int CStreamLogPrinter::setConsoleOutput(bool on)
{
    m_internal->console = on;
    return 0;
}

int CStreamLogPrinter::setDebuggerOutput(bool on)
{
    m_internal->debugger = on;
    return 0;
}

int CStreamLogPrinter::setLevel(int level)
{
    m_internal->level = level;
    return 0;
}

int CStreamLogPrinter::setModuleLevel(const char* module, int level)
{
    Internal& m = *m_internal;
    CGuard guard(m.mutex);
    if (module == nullptr) {
        memset(m.modules, 0, sizeof(m.modules));
        m.moduleCount = 0;
        return 0;
    }
    if (module[0] == '\0') {
        return 0;
    }
    int count = m.moduleCount;
    for (int i = 0; i < count; ++i) {
        if (strcmp(m.modules[i].name, module) != 0) {
            continue;
        }
        if (level >= 0) {
            m.modules[i].level = level;
            return 0;
        }
        // Keep the table packed: the last entry takes the removed one's place.
        m.modules[i] = m.modules[count - 1];
        memset(&m.modules[count - 1], 0, sizeof(Internal::Module));
        m.moduleCount = count - 1;
        return 0;
    }
    // A new module that finds the table full is ignored though the result is still 0, and its
    // lines keep to the global level. A negative level for an unknown module also ends here
    // without effect.
    if (level >= 0 && count < moduleSlots) {
        Infra::boundedStrncpy(m.modules[count].name, moduleNameCapacity, module, moduleNameCapacity - 1);
        m.modules[count].level = level;
        m.moduleCount = count + 1;
    }
    return 0;
}

int CStreamLogPrinter::setCallback(const LogCallback& callback)
{
    CGuard guard(m_internal->mutex);
    // Lines that already copied the previous callback still deliver to it after this returns.
    m_internal->callback = callback;
    m_internal->callbackOn = true;
    return 0;
}

int CStreamLogPrinter::removeCallback(const LogCallback& callback)
{
    {
        CGuard guard(m_internal->mutex);
        // Cleared whichever callback is passed in; a different installed one stays stored but
        // silent until setCallback is called again.
        m_internal->callbackOn = false;
        if (m_internal->callback == callback) {
            m_internal->callback = LogCallback();
        }
    }
    // From inside a callback it cannot wait for itself.
    if (t_inCallback == 0) {
        // The printer's mutex is already released here, since a running callback may need it to
        // log before it can finish. The count covers all running callbacks, not just the one being
        // removed.
        std::unique_lock<std::mutex> running(m_internal->runningLock);
        m_internal->runningDone.wait(running, [this] { return m_internal->running == 0; });
    }
    return 0;
}

void CStreamLogPrinter::setClock(const ClockProc& clock)
{
    CGuard guard(m_internal->mutex);
    m_internal->clock = clock;
}

int CStreamLogPrinter::setFileFilter(const char* file)
{
    Internal& m = *m_internal;
    CGuard guard(m.mutex);
    const char* name = file != nullptr ? Infra::baseName(file) : "";
    Infra::boundedStrncpy(m.fileFilter, sizeof(m.fileFilter), name, fileFilterCapacity - 1);
    // Set after the name is stored, and cleared by an empty name, so fileFilterNames can answer
    // without locking while no file is named.
    m.fileFilterSet = m.fileFilter[0] != '\0';
    return 0;
}

bool CStreamLogPrinter::fileFilterNames(const char* file) const
{
    Internal& m = *m_internal;
    if (!m.fileFilterSet || file == nullptr) {
        return false;
    }
    CGuard guard(m.mutex);
    // Only the last path component is compared, so files of the same name in different folders all
    // match.
    return strcmp(m.fileFilter, Infra::baseName(file)) == 0;
}

int CStreamLogPrinter::print(const char* file, int line, const char* module, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A null object and thread 0 make printLine leave out the object part.
    int result = printLine(nullptr, 0, file, line, module, level, format, args);
    va_end(args);
    return result;
}

int CStreamLogPrinter::printWithObject(const void* object, int threadId, const char* file, int line,
                                       const char* module, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = printLine(object, threadId, file, line, module, level, format, args);
    va_end(args);
    return result;
}

int CStreamLogPrinter::printLine(const void* object, int threadId, const char* file, int line, const char* module,
                                 int level, const char* format, va_list args)
{
    Internal& m = *m_internal;
    if (module == nullptr) {
        module = "";
    }
    // Filtering comes before formatting, so a rejected line costs no clock call, buffer work or
    // file access.
    if (!m.passes(module, level)) {
        return 0;
    }

    char text[lineBufferSize];
    size_t length;
    LogCallback callback;
    {
        CGuard guard(m.mutex);
        // The clock runs with the mutex held, so it must not wait for another thread that is
        // printing or configuring.
        CTime now = m.clock.empty() ? CTime::currentLocalTime() : m.clock();
        // Gives, for example, "|09:05:07|[net][a.cpp:12]|WARN " before the caller's text. No
        // newline is added, so the format has to bring its own.
        length = static_cast<size_t>(Infra::boundedPrintf(text, sizeof(text), "|%02d:%02d:%02d|[%s][%s:%d]|%s ",
                                                          now.hour, now.minute, now.second, module,
                                                          Infra::baseName(file != nullptr ? file : ""), line,
                                                          levelName(level)));
        if (object != nullptr && threadId > 0) {
            length += static_cast<size_t>(
                Infra::boundedPrintf(text + length, sizeof(text) - length, "[%p], tid:%d, ", object, threadId));
        }
        // Appends into the room that is left. The sums rely on the bounded printers returning the
        // characters stored; a would-be length, as snprintf returns, would carry length past the
        // buffer.
        length += static_cast<size_t>(Infra::boundedVprintf(text + length, sizeof(text) - length, format, args));

        m.writeFile(now, text, length);
        // With console and debugger off and no file open, the line ends here and the callback is
        // not called either.
        if (!m.console && !m.debugger && m.fd < 0) {
            return 0;
        }
        if (m.callbackOn && !m.callback.empty()) {
            callback = m.callback;
            std::lock_guard<std::mutex> running(m.runningLock);
            // Counted while the mutex is still held: removeCallback either switches the callback
            // off before this copy is made or finds it in the count. Counting later would let it
            // return with a call still to come.
            ++m.running;
        }
    }
    if (m.console) {
        // Written outside the mutex, so lines of different threads may appear here in another
        // order than in the file.
        fwrite(text, 1, length, stdout);
    }
    if (m.debugger) {
        fwrite(text, 1, length, stderr);
    }
    // Outside the mutex: the callback may log again or take locks of its own.
    if (!callback.empty()) {
        // A depth and not a flag, because a callback that logs a passing line can be called again
        // for that line on the same thread.
        ++t_inCallback;
        callback(text);
        --t_inCallback;
        std::lock_guard<std::mutex> running(m.runningLock);
        if (--m.running == 0) {
            // Wakes all waiters, since several threads may be in removeCallback at once.
            m.runningDone.notify_all();
        }
    }
    return 0;
}

} // namespace Orvik
