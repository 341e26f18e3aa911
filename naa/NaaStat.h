// The "naastat" debug shell command and the process-wide switches of the
// adaptive send library that it sets.
#pragma once

#include <atomic>
#include <cstdint>

namespace Orvik {
namespace NetAutoAdaptor {

// onConsole runs on the shell's thread; the switches are atomics read by the
// channel-handler threads and the pushing threads without a lock.
class CNaaStat {
public:
    enum { defaultDumpPeriodMs = 5000 };

    // 0, or -1 after a log line when there is no shell or it refuses.
    static int registerCmd();
    static int unregisterCmd();
    // Arguments after the command name; always 0.
    static int onConsole(int argc, const char* const* argv);
    static void printHelp();
    // The library's version: three numbers and a build text.
    struct Version {
        int major;
        int minor;
        int revision;
        const char* build;
    };
    static const Version& versionNumbers();
    // The library's version and build date texts.
    static const char* version();
    static const char* buildDate();

    static bool opened() { return s_opened; }
    static bool debug() { return s_debug; }
    static bool detailPrint() { return s_detailPrint; }
    static int32_t dumpPeriodMs() { return s_dumpPeriodMs; }

private:
    static std::atomic<bool> s_opened;
    static std::atomic<bool> s_debug;
    static std::atomic<bool> s_detailPrint;
    static std::atomic<int32_t> s_dumpPeriodMs;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
