/*
 * Filters log lines by level, formats them and writes them to the console and, once one is set, to
 * a log file. The free functions forward to one process-wide manager, where writeLogV does the
 * work: it checks the level, builds the line without the lock, then passes it to both sinks under
 * the lock. The file sink picks file names from a small counter file in the log folder and starts
 * another file when the size limit is reached.
 */
#include "base/Mobile/LogManager.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/Infra3/File.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "base/Infra3/Utils.h"
#include "base/Memory/SharedPtr.h"

namespace Orvik {
namespace Mobile {

using Infra::CGuard;
using Infra::CLfsFile;
using Infra::CTime;
using Memory::TSharedPtr;

namespace {

// Indexed by level, so the order must match the level constants; writeLogV rejects values outside
// logFatal to logDebug before the lookup.
const char* const s_levelNames[5] = {"FATAL", "ERROR", "WARNF", "INFOF", "DEBUG"};
const size_t textLimit = 1024;
const size_t lineLimit = 2048;
const char* const defaultFolder = "./log";

// No buffer size is passed, so the caller must supply room for the whole formatted pattern.
void formatNow(char* buf, const char* pattern, int flags)
{
    CTime::currentLocalTime().format(buf, pattern, CTime::formatKeepSeparators | flags);
}

// The number stored as decimal text in the counter file; 0 when missing or unreadable.
int readCounter(const std::string& path)
{
    CLfsFile file;
    const unsigned char* bytes = file.load(path.c_str());
    if (bytes == nullptr) {
        return 0;
    }
    // Copied with its length because strtoll needs a terminated string.
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(file.getLength()));
    long long value = strtoll(text.c_str(), nullptr, 10);
    // "41" gives 41, while "-3" and 2147483647 give 0. Staying below INT_MAX leaves room for the n
    // + 1 in openNext.
    return value > 0 && value < INT_MAX ? static_cast<int>(value) : 0;
}

void writeCounter(const std::string& path, int value)
{
    CLfsFile file;
    if (!file.open(path.c_str(), Infra::fileWrite)) {
        return;
    }
    char text[16];
    int length = Infra::boundedPrintf(text, sizeof(text), "%d", value);
    file.write(text, length);
}

} // namespace

// Console sink.
class CStdLogInfo {
public:
    void write(const char* module, const char* line)
    {
        // No newline is added here or in writeLogV, so the caller's format has to bring its own.
        fprintf(stdout, "%s|%s", module, line);
        fflush(stdout);
    }
};

// File sink: one open file at a time, named by the sink's mode. Used under the log lock.
class CFileLogInfo {
public:
    CFileLogInfo(const char* prefix, unsigned int sizeLimit, int mode)
        : m_sizeLimit(sizeLimit), m_prefix(prefix != nullptr ? prefix : ""), m_mode(mode)
    {
        openNext();
    }

    void write(const char* module, const char* line)
    {
        // After a failed open the sink stays in place and drops its lines.
        if (!m_file.isOpen()) {
            return;
        }
        // Checked before the write, so a file can pass the limit by part of a line: at position 99
        // with a limit of 100 the next line is still written whole. A limit of 0 starts a new file
        // for each line.
        if (static_cast<uint64_t>(m_file.getPosition()) >= m_sizeLimit) {
            m_file.flush();
            m_file.close();
            if (!openNext()) {
                return;
            }
        }
        char text[lineLimit + 64];
        int length = Infra::boundedPrintf(text, sizeof(text), "%s|%s", module, line);
        m_file.write(text, length);
    }

private:
    bool openNext()
    {
        if (m_mode != logFileNumbered && m_mode != logFileAlternating) {
            return false;
        }
        // A prefix with a folder keeps its files there; a bare name goes to "./log".
        size_t slash = m_prefix.rfind('/');
        // "logs/app" has its last slash at 4, which gives the folder "logs"; "app" has none and
        // uses the default folder.
        bool ownFolder = slash != std::string::npos && slash >= 1;
        std::string folder = ownFolder ? m_prefix.substr(0, slash) : defaultFolder;
        if (!CLfsFile::access(folder.c_str(), 0)) {
            CLfsFile::makeDirectory(folder.c_str());
        }

        // One counter per folder, so prefixes that share a folder also share its numbers.
        std::string counter = folder + "/logNo";
        int n = readCounter(counter);
        char name[1024];
        if (m_mode == logFileNumbered) {
            // With 4 stored, 5 is written back and the name becomes app_5(time).log. The time
            // keeps names apart when the counter starts again from 0.
            writeCounter(counter, n + 1);
            char time[32];
            formatNow(time, "yyyy-MM-dd_HH-mm-ss", CTime::formatOrderFromPattern);
            if (ownFolder) {
                Infra::boundedPrintf(name, sizeof(name), "%s_%d(%s).log", m_prefix.c_str(), n + 1, time);
            } else {
                Infra::boundedPrintf(name, sizeof(name), "%s/%s_%d(%s).log", defaultFolder, m_prefix.c_str(), n + 1,
                                     time);
            }
        } else {
            // The stored value names this file and its opposite is kept for the next, so app_0.log
            // and app_1.log take turns. Any other number, such as 7 left by numbered mode, counts
            // as 0.
            int v = n == 0 || n == 1 ? n : 0;
            writeCounter(counter, 1 - v);
            if (ownFolder) {
                Infra::boundedPrintf(name, sizeof(name), "%s_%d.log", m_prefix.c_str(), v);
            } else {
                Infra::boundedPrintf(name, sizeof(name), "%s/%s_%d.log", defaultFolder, m_prefix.c_str(), v);
            }
        }
        return m_file.open(name, Infra::fileWrite);
    }

    uint64_t m_sizeLimit;
    std::string m_prefix;
    CLfsFile m_file;
    int m_mode;
};

struct CLogManager::Internal {
    // Guards the sinks, their writes and the level table.
    Infra::CSimpleMutex logLock;
    TSharedPtr<CFileLogInfo> file;
    TSharedPtr<CStdLogInfo> console{new CStdLogInfo};
    std::map<std::string, int> moduleLevels;
    // Read without the lock while no module has its own level, so that a
    // filtered line costs no lock.
    std::atomic<int> moduleCount{0};
    // Starts at the highest int, so every level passes until setLogLevel is called.
    std::atomic<int> allLevel{INT_MAX};

    // A module's own level replaces the general one in both directions. With a general level of 1
    // and "net" at 4, a line of level 3 passes from "net" and is dropped from modules without an
    // entry. The lock is released on return, before writeLogV takes it for the sinks.
    bool passes(int level, const char* module)
    {
        if (moduleCount > 0) {
            CGuard guard(logLock);
            auto it = moduleLevels.find(module);
            if (it != moduleLevels.end()) {
                return level <= it->second;
            }
        }
        return level <= allLevel;
    }
};

CLogManager::CLogManager() : m_internal(new Internal) {}

// Lives as long as the process: any thread may still log during exit.
CLogManager* CLogManager::instance()
{
    static CLogManager* manager = new CLogManager;
    return manager;
}

void CLogManager::setLogFile(const char* prefix, unsigned int sizeLimit, int mode)
{
    // Declared before the guard so that it is destroyed after the unlock; the old sink's file is
    // then closed without holding up other threads' logging.
    TSharedPtr<CFileLogInfo> previous;
    CGuard guard(m_internal->logLock);
    // Made under the lock too: two sinks opening at once would share a counter value.
    TSharedPtr<CFileLogInfo> sink(new CFileLogInfo(prefix, sizeLimit, mode));
    previous = m_internal->file;
    m_internal->file = sink;
}

void CLogManager::setLogLevel(int level, const char* module)
{
    Internal& m = *m_internal;
    CGuard guard(m.logLock);
    // A null or empty module sets the general level and wipes all module levels, so set the
    // general level first and the modules' own afterwards.
    if (module == nullptr || module[0] == '\0') {
        m.moduleLevels.clear();
        m.allLevel = level;
    } else {
        m.moduleLevels[module] = level;
    }
    // Updated under the lock after the map, since passes() reads this count to decide whether it
    // must look there.
    m.moduleCount = static_cast<int>(m.moduleLevels.size());
}

void CLogManager::writeLog(const char* file, int line, const char* function, int level, const char* module,
                           const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeLogV(file, line, function, level, module, format, args);
    va_end(args);
}

void CLogManager::writeLogV(const char* file, int line, const char*, int level, const char* module,
                            const char* format, va_list args)
{
    if (level < logFatal || level > logDebug) {
        return;
    }
    if (module == nullptr) {
        module = "";
    }
    Internal& m = *m_internal;
    if (!m.passes(level, module)) {
        return;
    }

    // The line is built before the lock is taken, so threads do not wait for each other's
    // formatting; lines close together may therefore appear slightly out of time order.
    char time[32];
    formatNow(time, "MM-dd HH:mm:ss", 0);
    char text[textLimit];
    Infra::boundedVprintf(text, sizeof(text), format, args);
    char entry[lineLimit];
    int tid = Infra::CThread::getCurrentThreadID();
    if (file != nullptr) {
        Infra::boundedPrintf(entry, sizeof(entry), "%s|%s|%d|<%s:%d>%s", s_levelNames[level], time, tid,
                             Infra::baseName(file), line, text);
    } else {
        Infra::boundedPrintf(entry, sizeof(entry), "%s|%s|%d|%s", s_levelNames[level], time, tid, text);
    }

    // One lock covers both sinks, so lines from different threads do not mix and console and file
    // receive them in the same order.
    CGuard guard(m.logLock);
    if (m.console) {
        m.console->write(module, entry);
    }
    if (m.file) {
        m.file->write(module, entry);
    }
}

void setLogFile(const char* prefix, unsigned int sizeLimit, int mode)
{
    CLogManager::instance()->setLogFile(prefix, sizeLimit, mode);
}

void setLogLevel(int level, const char* module)
{
    CLogManager::instance()->setLogLevel(level, module);
}

void writeLog(const char* file, int line, const char* function, int level, const char* module, const char* format,
              ...)
{
    va_list args;
    va_start(args, format);
    // Calls the va_list form, because arguments already gathered in a va_list cannot be passed on
    // through "...".
    CLogManager::instance()->writeLogV(file, line, function, level, module, format, args);
    va_end(args);
}

} // namespace Mobile
} // namespace Orvik
