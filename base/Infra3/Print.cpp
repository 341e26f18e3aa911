/*
 * Formats a message with its prefixes into one buffer and sends it to the console or to a hook
 * that replaces it, then to the log file and to the listeners. The fixed printers, printByLevel
 * and printLog each filter by level first and meet in emit, which works on a single process-wide
 * state under its lock. Hook and listeners are called after that lock is released, from copies,
 * and a ticket marks each such delivery so that removing a callback can wait for it. logFilter
 * changes the same state from command words.
 */
#include "base/Infra3/Print.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Infra3/ThreadId.h"
#include "base/Infra3/Utils.h"

namespace Orvik {
namespace Infra {

namespace {

// Bounds the whole text of one emit call, prefixes and terminator included; what goes beyond it is
// cut off.
const size_t lineBufferSize = 8192;

struct LevelInfo {
    const char* word;      // printByLevel and printLog
    const char* fixedWord; // printFatal .. printDebug
    const char* colour;    // ANSI form of the level's console attribute
};

// Indexed by the print level. emit does not check the range, so callers must have rejected other
// levels before. The fixed words are padded to six characters, which keeps the columns aligned.
const LevelInfo s_levels[7] = {
    {"", "", ""},
    {"fatal ", "fatal ", "\033[35m"}, // red + blue
    {"error ", "error ", "\033[31m"}, // red
    {"warn ", "warn  ", "\033[33m"},  // red + green
    {"info ", "info  ", "\033[32m"},  // green
    {"trace ", "trace ", "\033[37m"}, // red + green + blue
    {"debug ", "debug ", "\033[36m"}, // green + blue
};

const char* const colourReset = "\033[0m";

struct PrintState {
    std::recursive_mutex lock;
    // Atomic because printFixed and printByLevel compare against it without taking the lock.
    std::atomic<int> level{printLevelWarn};
    PrintOptions options;
    bool versionSwitch = false;
    bool functionSwitch = false;
    bool threadSwitch = true;
    bool logtimeSwitch = true;
    // 0 silences printLog, 1 makes it consult moduleTable, 2 lets every module through.
    int moduleMode = 2;
    std::map<std::string, bool> moduleTable;
    bool moduleTableInUse = false;
    // False while the last text lacked its newline; the next text then continues that line and
    // gets no prefix, whichever thread prints it.
    bool atLineStart = true;
    bool colourRestored = true;
    PrintProc hook;
    std::vector<PrintProc> listeners;
    // Texts being handed to the hook and listeners outside the lock, by
    // ticket, with the thread doing it; removal waits for older ones.
    uint64_t lastTicket = 0;
    // Ordered by ticket, which lets waitForEarlierDispatches stop at the first newer one.
    std::map<uint64_t, std::thread::id> dispatching;
    // The "any" form is needed because std::condition_variable works only with std::mutex.
    std::condition_variable_any dispatchDone;
    std::string logPath;
    long long sizeLimit = 0; // 0: no limit
    long long logSize = 0;
    // Cleared when the path changes, so that the next write asks the file system for the size of
    // the new file.
    bool logSizeKnown = false;
    FILE* logFile = nullptr;
};

// Never destroyed: objects destroyed at exit may still print.
PrintState& state()
{
    static PrintState* s = new PrintState;
    return *s;
}

bool stdoutIsTerminal()
{
    static const bool tty = isatty(STDOUT_FILENO) == 1;
    return tty;
}

void closeFileLocked(PrintState& s)
{
    if (s.logFile != nullptr) {
        fclose(s.logFile);
        s.logFile = nullptr;
    }
}

// The caller holds the lock. The limit is checked before the write, so the file may pass it by one
// text: with a limit of 1024 and 1000 bytes used, a text of 100 still goes in, and the next one,
// finding 1100, empties the file first.
void writeLogFileLocked(PrintState& s, const char* text, size_t length)
{
    if (s.logPath.empty()) {
        return;
    }
    if (!s.logSizeKnown) {
        struct stat st;
        s.logSize = stat(s.logPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
        s.logSizeKnown = true;
    }
    if (s.logFile == nullptr) {
        // Append mode keeps what earlier runs wrote; only reaching the size limit truncates the
        // file.
        s.logFile = fopen(s.logPath.c_str(), "a+");
        if (s.logFile == nullptr) {
            perror("fopen:");
            return;
        }
    }
    if (s.sizeLimit > 0 && s.logSize >= s.sizeLimit) {
        fclose(s.logFile);
        s.logSize = 0;
        s.logFile = fopen(s.logPath.c_str(), "w+");
        if (s.logFile == nullptr) {
            perror("fopen:");
            return;
        }
    }
    size_t written = fwrite(text, 1, length, s.logFile);
    s.logSize += static_cast<long long>(written);
    // Flushed after each text, so that an abort right afterwards does not lose it.
    fflush(s.logFile);
}

struct LineRequest {
    int level;
    bool fixedWord;
    const char* module;
    const char* file;     // printLog only
    const char* function; // printLog only
    int line;             // printLog only, 0 otherwise
    const char* version;
};

// Returns the length of the built text, prefixes included. args is consumed here once, and the
// caller must still call va_end on it.
int emit(const LineRequest& req, const char* format, va_list args)
{
    PrintState& s = state();
    char buf[lineBufferSize];
    buf[0] = '\0';
    size_t length = 0;
    PrintProc hook;
    std::vector<PrintProc> listeners;
    uint64_t ticket = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        // Appends at the current end of buf and does nothing once only the place of the terminator
        // is left.
        auto add = [&](const char* fmt, auto... values) {
            if (length < lineBufferSize - 1) {
                length += boundedPrintf(buf + length, lineBufferSize - length, fmt, values...);
            }
        };
        // A hook takes the place of the console, while listeners and the log file get the text
        // either way.
        bool toConsole = s.hook.empty();
        bool colour = false;
        if (s.atLineStart) {
            if (!s.options.noColour && toConsole && stdoutIsTerminal()) {
                fflush(stdout);
                fputs(s_levels[req.level].colour, stdout);
                colour = true;
                s.colourRestored = false;
            }
            if (!s.options.noTime) {
                time_t now = time(nullptr);
                struct tm local;
                localtime_r(&now, &local);
                add("%02d:%02d:%02d|", local.tm_hour, local.tm_min, local.tm_sec);
            }
            if (!s.options.noModule) {
                add("[%s] ", req.module != nullptr ? req.module : "");
            }
            if (s.versionSwitch) {
                add("[ver:%s] ", req.version != nullptr ? req.version : "");
            }
            if (!s.options.noLevel) {
                add("%s", req.fixedWord ? s_levels[req.level].fixedWord : s_levels[req.level].word);
            }
            // A positive line number is what marks a request from printLog; the other printers
            // pass 0 and so show neither file nor line.
            if (req.line > 0) {
                add("%s ", req.file != nullptr ? req.file : "");
            }
            if (s.functionSwitch) {
                add("%s ", req.function != nullptr ? req.function : "");
            }
            if (req.line > 0) {
                add("%d ", req.line);
            }
            if (s.threadSwitch) {
                add("tid:%d ", Detail::systemThreadId());
            }
        }
        if (length < lineBufferSize - 1) {
            length += boundedVprintf(buf + length, lineBufferSize - length, format, args);
        }

        if (toConsole) {
            fwrite(buf, 1, length, stdout);
        } else {
            hook = s.hook;
        }
        // Copied under the lock, so that the loop below stays valid when another thread adds or
        // removes a listener meanwhile.
        listeners = s.listeners;
        if (!hook.empty() || !listeners.empty()) {
            // Drawn under the same lock as the copies: a removal that gets the lock later is sure
            // to see this delivery. Tickets start at 1, which leaves 0 to mean that nothing is
            // delivered.
            ticket = ++s.lastTicket;
            s.dispatching.emplace(ticket, std::this_thread::get_id());
        }

        // A full buffer counts as a finished line, because the cut may have taken the newline with
        // it.
        if (length >= lineBufferSize - 1 || (length > 0 && buf[length - 1] == '\n')) {
            s.atLineStart = true;
            // The colour may have been started by an earlier text of the same line, hence the
            // check of the shared flag as well as the local one.
            if (colour || !s.colourRestored) {
                fflush(stdout);
                fputs(colourReset, stdout);
                s.colourRestored = true;
            }
        } else {
            s.atLineStart = false;
        }
        if (toConsole) {
            fflush(stdout);
        }
        // Written before the lock is released, so that the log file keeps the order in which texts
        // were built.
        writeLogFileLocked(s, buf, length);
    }
    // Outside the lock, so that a hook or listener may print or take locks of its own.
    if (!hook.empty()) {
        hook(buf);
    }
    for (const PrintProc& listener : listeners) {
        listener(buf);
    }
    if (ticket != 0) {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        s.dispatching.erase(ticket);
        s.dispatchDone.notify_all();
    }
    return static_cast<int>(length);
}

// Waits until no other thread is still handing out a text it took before
// this call, so that a removed hook or listener is never called afterwards.
// Texts the calling thread is handing out itself (a listener removing
// itself) are not waited for.
void waitForEarlierDispatches(PrintState& s, std::unique_lock<std::recursive_mutex>& lock)
{
    // Later tickets copied the callbacks after the removal and cannot contain the removed one;
    // waiting for them too might never end under steady printing. With last at 7 and tickets 5 and
    // 8 open on other threads, only 5 is waited for. The caller must hold the lock just once,
    // since the wait releases a single level of the recursive mutex.
    const uint64_t last = s.lastTicket;
    const std::thread::id self = std::this_thread::get_id();
    s.dispatchDone.wait(lock, [&] {
        for (const auto& entry : s.dispatching) {
            if (entry.first > last) {
                break;
            }
            if (entry.second != self) {
                return false;
            }
        }
        return true;
    });
}

// Lower numbers are more serious: with the level at info, an info text passes and a trace text
// returns 0 unprinted.
int printFixed(int level, const char* format, va_list args)
{
    if (level > state().level) {
        return 0;
    }
    LineRequest req{level, true, "", nullptr, nullptr, 0, ""};
    return emit(req, format, args);
}

// Any word other than "on", in whatever case, means off.
bool isOn(const char* value)
{
    return strcasecmp(value, "on") == 0;
}

} // namespace

void setPrintLevel(int level)
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    state().level = level;
}

int getPrintLevel()
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    return state().level.load();
}

void setPrintOptions(const PrintOptions& options)
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    state().options = options;
}

// An empty function object gives the output back to the console. Since this waits for deliveries
// on other threads, the caller must not hold a lock that the old hook or a listener may need.
void setPrintHook(const PrintProc& hook)
{
    PrintState& s = state();
    std::unique_lock<std::recursive_mutex> lock(s.lock);
    s.hook = hook;
    waitForEarlierDispatches(s, lock);
}

// Refuses a listener that compares equal to one already present, so that no target gets a text
// twice.
bool addPrintListener(const PrintProc& listener)
{
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    for (const PrintProc& p : s.listeners) {
        if (p == listener) {
            return false;
        }
    }
    s.listeners.push_back(listener);
    return true;
}

bool removePrintListener(const PrintProc& listener)
{
    PrintState& s = state();
    std::unique_lock<std::recursive_mutex> lock(s.lock);
    for (auto it = s.listeners.begin(); it != s.listeners.end(); ++it) {
        if (*it == listener) {
            // Erased before the wait, so that new texts no longer pick it up. The iterator is
            // invalid from here on, which the return below respects.
            s.listeners.erase(it);
            waitForEarlierDispatches(s, lock);
            return true;
        }
    }
    return false;
}

// va_start works only inside the variadic function itself, so each printer is a full function that
// hands its va_list on.
#define ORVIK_FIXED_PRINTER(name, level)         \
    int name(const char* format, ...)            \
    {                                            \
        va_list args;                            \
        va_start(args, format);                  \
        int n = printFixed(level, format, args); \
        va_end(args);                            \
        return n;                                \
    }

ORVIK_FIXED_PRINTER(printFatal, printLevelFatal)
ORVIK_FIXED_PRINTER(printError, printLevelError)
ORVIK_FIXED_PRINTER(printWarn, printLevelWarn)
ORVIK_FIXED_PRINTER(printInfo, printLevelInfo)
ORVIK_FIXED_PRINTER(printTrace, printLevelTrace)
ORVIK_FIXED_PRINTER(printDebug, printLevelDebug)

#undef ORVIK_FIXED_PRINTER

int printByLevel(int level, const char* module, const char* format, ...)
{
    // The range check also protects the lookup in s_levels.
    if (level < printLevelFatal || level > printLevelDebug || level > state().level) {
        return 0;
    }
    LineRequest req{level, false, module, nullptr, nullptr, 0, ""};
    va_list args;
    va_start(args, format);
    int n = emit(req, format, args);
    va_end(args);
    return n;
}

int printLog(int level, const char* module, const char* file, const char* function, int line, const char* version,
             const char* format, ...)
{
    PrintState& s = state();
    {
        // This scope must end before emit is called: the mutex is recursive, so holding it here
        // would keep it locked while the hook and listeners run.
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        if (level < printLevelFatal || level > printLevelDebug || level > s.level || s.moduleMode == 0) {
            return 0;
        }
        // emit looks only at options.noTime, so the switch is carried over into it. The option is
        // shared, which removes the time from the other printers' lines as well until "-logtime
        // on" clears it.
        if (!s.logtimeSwitch) {
            s.options.noTime = true;
        }
        // Only a module listed as off is dropped; one missing from the table, or a null name,
        // still prints.
        if (s.moduleMode == 1 && s.moduleTableInUse && module != nullptr) {
            auto it = s.moduleTable.find(module);
            if (it != s.moduleTable.end() && !it->second) {
                return 0;
            }
        }
    }
    // Keeps the part after the last slash: "base/Infra3/Print.cpp" is shown as "Print.cpp".
    if (file != nullptr) {
        const char* slash = strrchr(file, '/');
        file = slash != nullptr ? slash + 1 : file;
    }
    LineRequest req{level, false, module, file, function, line, version};
    va_list args;
    va_start(args, format);
    int n = emit(req, format, args);
    va_end(args);
    return n;
}

// Prints rows of up to 16 bytes, first as hex and then as characters; 20 bytes give a row of 16
// and one of 4. The pieces of a row have no newline, so only the first gets the line prefix. A
// length of 0 or less prints nothing.
void dumpHex(const void* data, int length)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (int offset = 0; offset < length; offset += 16) {
        int row = length - offset < 16 ? length - offset : 16;
        printTrace("%p: ", static_cast<const void*>(bytes + offset));
        for (int i = 0; i < row; ++i) {
            printTrace("%02x ", bytes[offset + i]);
        }
        printTrace("  ");
        for (int i = 0; i < row; ++i) {
            unsigned char c = bytes[offset + i];
            // Codes below 32 or above 122, the letter z, show as a dot.
            printTrace("%c", (c < 32 || c > 122) ? '.' : static_cast<char>(c));
        }
        printTrace("\n");
        if (offset % 512 == 0) {
            printTrace("\n");
        }
    }
}

// The path is kept, so the next text opens the file again and appends to it.
void closeLogFile()
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    closeFileLocked(state());
}

// argv[0] is the option itself, not a command name. An unknown option, or one without a value,
// changes nothing, and the result is 0 in every case.
int logFilter(int argc, const char* const* argv)
{
    if (argc <= 0 || (argc == 1 && strcmp(argv[0], "-h") == 0)) {
        fputs("logfilter command usage:\n", stdout);
        fputs("logfilter -loglevel [levelnum](0-no printlevel, 1-fatal, 2-error, 3-warn, 4-info, 5-trace, 6-debug): "
              "set log level\n",
              stdout);
        fputs("logfilter -logmodule [modulename] [on/off] #turn module's log on/off\n", stdout);
        fputs("logfilter -logmodule [on/off] #turn ALL module's log on/off\n", stdout);
        fputs("logfilter -logtime [on/off] #turn log's time on/off\n", stdout);
        fputs("logfilter -logthread [on/off] #turn log's thread on/off\n", stdout);
        fputs("logfilter -logversion [on/off] #turn module svn version on/off\n", stdout);
        fputs("logfilter -logpath [logpath/] #logger module's log to logpath or cancel logger(by set path to )\n",
              stdout);
        fputs("logfiter -logsize [logsize] #log file max size limited to logsize Kbytes\n", stdout);
        fflush(stdout);
        return 0;
    }
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    const char* option = argv[0];
    if (argc < 2) {
        return 0;
    }
    if (strcmp(option, "-loglevel") == 0) {
        // A word that is not a number gives 0, which turns off printing at all levels.
        s.level = atoi(argv[1]);
    } else if (strcmp(option, "-logmodule") == 0) {
        if (argc >= 3) {
            // "-logmodule net off" stores net as off and switches to table mode. The two-word form
            // below leaves the table as it is, and its entries count again after the next
            // three-word command.
            s.moduleTable[argv[1]] = isOn(argv[2]);
            s.moduleTableInUse = true;
            s.moduleMode = 1;
        } else {
            s.moduleMode = strcasecmp(argv[1], "off") == 0 ? 0 : 2;
        }
    } else if (strcmp(option, "-logtime") == 0) {
        s.logtimeSwitch = isOn(argv[1]);
        if (s.logtimeSwitch) {
            s.options.noTime = false;
        }
    } else if (strcmp(option, "-logthread") == 0) {
        s.threadSwitch = isOn(argv[1]);
    } else if (strcmp(option, "-logversion") == 0) {
        s.versionSwitch = isOn(argv[1]);
    } else if (strcmp(option, "-logfunction") == 0) {
        s.functionSwitch = isOn(argv[1]);
    } else if (strcmp(option, "-logpath") == 0) {
        // Setting the same path again keeps the open file. For a new one the old file must be
        // closed first, because writeLogFileLocked opens the path only when no file is open.
        if (s.logPath != argv[1]) {
            closeFileLocked(s);
            s.logPath = argv[1];
            s.logSizeKnown = false;
        }
    } else if (strcmp(option, "-logsize") == 0) {
        // strtoll saturates where atoll is undefined; the cap keeps kb * 1024 in range.
        long long kb = strtoll(argv[1], nullptr, 10);
        if (kb <= 0) {
            s.sizeLimit = 0;
        } else if (kb > LLONG_MAX / 1024) {
            s.sizeLimit = LLONG_MAX;
        } else {
            // "-logsize 100" gives a limit of 102400 bytes.
            s.sizeLimit = kb * 1024;
        }
    }
    return 0;
}

// The line appears only when the level admits info texts; the process ends either way.
void customAbort()
{
    printInfo("custom_abort, line : %d\n", 31);
    abort();
}

void reportAssertionFailure(const char* expression, const char* function, const char* file, long line)
{
    // Goes straight to stderr, so that neither the print level nor a hook can suppress it.
    fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld)\n", expression, function,
            file, line);
    perror(expression);
    customAbort();
}

void reportAssertionFailureWithText(const char* expression, const char* message, const char* function,
                                    const char* file, long line)
{
    fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld): %s\n", expression,
            function, file, line, message);
    perror(expression);
    customAbort();
}

namespace Detail {

// Uses printf rather than the printers above: an invalid hook or listener reports from within
// emit, and printing through emit again would call it without end.
void reportInvalidFunction(uint32_t kind, const char* typeName)
{
    printf("FUNCTION_FUNCTION::operator() invalid function type : %u, typeid : %s\n", kind,
           typeName != nullptr ? typeName : "");
}

uint32_t typedKind(const char* typeName)
{
    // FNV-1a over the type's name, folded into 16 .. 0xFFFFFFFE.
    uint32_t hash = 2166136261u;
    for (const char* c = typeName; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    }
    // The remainder is at most 0xFFFFFFEE, so the sum stays clear of the kinds below 16 and of
    // kindAny. Two type names may still share a value; comparing function objects then also checks
    // the object address.
    return 16u + hash % (0xFFFFFFFFu - 16u);
}

} // namespace Detail

} // namespace Infra
} // namespace Orvik
