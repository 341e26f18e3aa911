// What this process did itself, for the benchmarks' per-frame counters: the
// thread switches of all its threads, ended ones included (getrusage), and
// its system calls, counted by a tracepoint counter that every thread made
// after it inherits and child processes do not (so a benchmark's client
// processes stay out of the figure). Counting system calls needs the right
// to open the tracepoint (root, or a low perf_event_paranoid); without it
// countsSyscalls() is false. Make it first thing in main, before any thread:
// threads made earlier are not counted.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace Orvik {
namespace Bench {

class CProcessCounters {
public:
    static CProcessCounters& instance()
    {
        static CProcessCounters counters;
        return counters;
    }

    bool countsSyscalls() const { return m_syscalls >= 0; }

    // Thread switches so far, voluntary and not.
    double switches() const
    {
        rusage usage = {};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
    }

    // System calls entered so far; 0 when they are not counted.
    double syscalls() const
    {
        uint64_t count = 0;
        if (m_syscalls < 0 || ::read(m_syscalls, &count, sizeof(count)) != sizeof(count)) {
            return 0;
        }
        return static_cast<double>(count);
    }

    CProcessCounters(const CProcessCounters&) = delete;
    CProcessCounters& operator=(const CProcessCounters&) = delete;

private:
    CProcessCounters()
    {
        FILE* file = std::fopen("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", "r");
        if (file == nullptr) {
            file = std::fopen("/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id", "r");
        }
        unsigned long long id = 0;
        bool known = file != nullptr && std::fscanf(file, "%llu", &id) == 1;
        if (file != nullptr) {
            std::fclose(file);
        }
        if (!known) {
            return;
        }
        perf_event_attr attr = {};
        attr.size = sizeof(attr);
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = id;
        attr.inherit = 1;
        attr.inherit_thread = 1;
        attr.exclude_kernel = 0;
        m_syscalls = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~CProcessCounters()
    {
        if (m_syscalls >= 0) {
            ::close(m_syscalls);
        }
    }

    int m_syscalls = -1;
};

} // namespace Bench
} // namespace Orvik
