// The file threads: blocking file work (CNFile fills, flushes and closes) and
// the delivery of the reactor's second message queue run here, so that
// handlers on the reactor threads never wait for the disk. They exist only
// while the reactor pool runs with its file-thread flag.
#pragma once

namespace Orvik {
namespace NetFramework {

class CNFile;

// Any thread posts; the file threads take jobs, and Stop's caller the last
// ones. The queue lock guards the job list and the per-file counts, the
// free-list lock the spare records, the pool lock the threads.
class FileThreadPool {
public:
    enum JobKind { jobFlush = 0, jobFill = 1, jobClose = 3, jobMessage = 4 };

    // 2 x processors threads; 0, or -1 when none could be started.
    static int Start(int processors);
    static bool IsRunning();
    // Nothing is queued while no file thread runs; 0.
    static int PostJob(CNFile* file, int kind, int argument, void* object);
    static int PostMessageJob();
    // Waits for the threads to end, then runs the file jobs still queued
    // (the files' bytes reach their devices, closed files close); jobs posted
    // from then on are not queued.
    static void Stop();
    // Jobs queued for the file (tests, diagnostics).
    static int QueuedJobs(const CNFile* file);
    // The file threads' own: runs a flush, fill or close of the file.
    static void runFileJob(CNFile* file, int kind, int argument, void* object);
};

} // namespace NetFramework
} // namespace Orvik
