/*
 * Feeds worker threads from one linked FIFO, with a semaphore posted once for each job pushed.
 * PostJob fills a recycled record, pushes it and posts; a worker pops it, and runJob calls into
 * the file or the message delivery. Per-file counts, raised on push and lowered by Done, hold a
 * close back until it is the file's last job. Stop shuts the queue, ends the workers and then runs
 * the remaining file jobs on its caller's thread.
 */
#include "net/NetFramework/FileThreadPool.h"

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/Infra3/Semaphore.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"
#include "net/NetFramework/NFile.h"
#include "net/NetFramework/NetLog.h"
#include "net/NetFramework/NetThread.h"

namespace Orvik {
namespace NetFramework {

namespace {

// One link serves both lists, since a record is either in the job queue, in the free list or held
// by one thread.
struct Job {
    int kind;
    int argument;
    void* object;
    CNFile* file;
    Job* next;
};

// The FIFO of jobs and how many each file has queued or running. New jobs
// enter only while the pool is open for them; a job put back always does.
class CFileJobQueue {
public:
    bool Push(Job* job, bool counted)
    {
        Infra::CGuard guard(m_lock);
        // Tested under the lock that SetOpen takes, so once SetOpen(false) has returned, no new
        // job can slip in behind Stop's drain.
        if (counted && !m_open) {
            return false;
        }
        job->next = nullptr;
        if (m_tail != nullptr) {
            m_tail->next = job;
        } else {
            m_head = job;
        }
        m_tail = job;
        if (counted && job->file != nullptr) {
            ++m_counts[job->file];
        }
        return true;
    }

    void SetOpen(bool open)
    {
        Infra::CGuard guard(m_lock);
        m_open = open;
    }

    Job* Pop()
    {
        Infra::CGuard guard(m_lock);
        Job* job = m_head;
        if (job != nullptr) {
            m_head = job->next;
            // Without this reset the next Push would link its job to a record already handed out,
            // and Pop would never reach it.
            if (m_head == nullptr) {
                m_tail = nullptr;
            }
        }
        return job;
    }

    void Done(const CNFile* file)
    {
        Infra::CGuard guard(m_lock);
        auto found = m_counts.find(file);
        // Dropping the entry at zero means a later file allocated at the same address starts
        // without an old count.
        if (found != m_counts.end() && --found->second <= 0) {
            m_counts.erase(found);
        }
    }

    int Count(const CNFile* file)
    {
        Infra::CGuard guard(m_lock);
        auto found = m_counts.find(file);
        return found != m_counts.end() ? found->second : 0;
    }

private:
    Infra::CSimpleMutex m_lock;
    Job* m_head = nullptr;
    Job* m_tail = nullptr;
    bool m_open = false;
    std::unordered_map<const CNFile*, int> m_counts;
};

struct PoolState {
    Infra::CSimpleMutex lock;
    std::vector<std::unique_ptr<Infra::CThreadLite>> threads;
    std::atomic<bool> running{false};
    Infra::CSemaphore semaphore{0};
    CFileJobQueue queue;
    Infra::CSimpleMutex freeLock;
    Job* freeList = nullptr;

    static PoolState& instance()
    {
        // Never deleted, so the locks and the queue stay valid for threads still running at
        // process exit.
        static PoolState* state = new PoolState;
        return *state;
    }

    Job* newJob()
    {
        {
            Infra::CGuard guard(freeLock);
            if (freeList != nullptr) {
                // A recycled record keeps its old values: PostJob must set every field but next,
                // which Push sets.
                Job* job = freeList;
                freeList = job->next;
                return job;
            }
        }
        return new Job;
    }

    void freeJob(Job* job)
    {
        Infra::CGuard guard(freeLock);
        job->next = freeList;
        freeList = job;
    }
};

void runJob(PoolState& pool, Job* job)
{
    CNFile* file = job->file;
    switch (job->kind) {
    case FileThreadPool::jobMessage:
        CNetThread::DeliverFileThreadMessage();
        break;
    case FileThreadPool::jobFlush:
    case FileThreadPool::jobFill:
        FileThreadPool::runFileJob(file, job->kind, job->argument, job->object);
        break;
    case FileThreadPool::jobClose:
        // The count includes this close itself. With one flush still running on another thread it
        // is 2, and the close goes back to the tail; after that flush's Done it is 1, and the file
        // closes.
        if (pool.queue.Count(file) > 1) {
            // Waits behind the file's other jobs; a short pause keeps a
            // long fill from making this a busy loop.
            Infra::CThread::sleepMs(1);
            // Pushed uncounted because its first push still counts, and accepted even when the
            // queue is shut, so a close is not lost during Stop.
            pool.queue.Push(job, false);
            pool.semaphore.post();
            return;
        }
        // Counted out first: the file may be gone as soon as it closes.
        pool.queue.Done(file);
        pool.freeJob(job);
        FileThreadPool::runFileJob(file, FileThreadPool::jobClose, 0, nullptr);
        return;
    default:
        break;
    }
    if (file != nullptr) {
        pool.queue.Done(file);
    }
    pool.freeJob(job);
}

void fileThreadProc(Infra::CThreadLite* thread)
{
    PoolState& pool = PoolState::instance();
    while (thread->looping()) {
        pool.semaphore.pend();
        // Stop's wake-up posts carry no job, so the flag is tested again; jobs left behind go to
        // Stop's drain.
        if (!thread->looping()) {
            break;
        }
        Job* job = pool.queue.Pop();
        if (job != nullptr) {
            runJob(pool, job);
        }
    }
}

} // namespace

int FileThreadPool::Start(int processors)
{
    PoolState& pool = PoolState::instance();
    Infra::CGuard guard(pool.lock);
    if (!pool.threads.empty()) {
        return 0;
    }
    // 4 processors give 8 threads; zero or a negative number gives 2.
    int count = 2 * (processors > 0 ? processors : 1);
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<Infra::CThreadLite> thread(
            new Infra::CThreadLite(Infra::CThreadLite::ThreadProc(&fileThreadProc), "NetFramework::FileThread",
                                   Infra::CThread::priorityDefault, Infra::CThread::policyNormal, 0));
        if (!thread->CreateThread()) {
            NETFRAMEWORK_STATIC_ERROR("create file thread %d failed\n", i);
            continue;
        }
        pool.threads.push_back(std::move(thread));
    }
    if (pool.threads.empty()) {
        return -1;
    }
    // Opened before running is set, so a poster that sees a fresh start finds the queue already
    // accepting jobs.
    pool.queue.SetOpen(true);
    pool.running = true;
    return 0;
}

bool FileThreadPool::IsRunning()
{
    return PoolState::instance().running;
}

int FileThreadPool::PostJob(CNFile* file, int kind, int argument, void* object)
{
    PoolState& pool = PoolState::instance();
    // An early exit without a lock; Push makes the binding test.
    if (!pool.running) {
        return 0;
    }
    Job* job = pool.newJob();
    job->kind = kind;
    job->argument = argument;
    job->object = object;
    job->file = file;
    if (!pool.queue.Push(job, true)) {
        // The pool stopped meanwhile.
        pool.freeJob(job);
        return 0;
    }
    pool.semaphore.post();
    return 0;
}

int FileThreadPool::PostMessageJob()
{
    return PostJob(nullptr, jobMessage, 0, nullptr);
}

void FileThreadPool::Stop()
{
    PoolState& pool = PoolState::instance();
    Infra::CGuard guard(pool.lock);
    pool.running = false;
    pool.queue.SetOpen(false);
    for (auto& thread : pool.threads) {
        thread->cancelThread();
    }
    // One post for each thread, after all are cancelled, so that those blocked in pend wake and
    // see the flag.
    for (size_t i = 0; i < pool.threads.size(); ++i) {
        pool.semaphore.post();
    }
    for (auto& thread : pool.threads) {
        thread->DestroyThread();
    }
    pool.threads.clear();
    // Flushes and closes still queued hold bytes written to open files: they
    // run here. The second message queue went with the reactor.
    while (Job* job = pool.queue.Pop()) {
        // Message jobs carry no file; their records are recycled without a delivery.
        if (job->file != nullptr) {
            runJob(pool, job);
        } else {
            pool.freeJob(job);
        }
    }
    // Posts whose jobs were drained above are used up here, so that workers of a later Start don't
    // wake for an empty queue.
    while (pool.semaphore.tryPend() == 0) {
    }
}

void FileThreadPool::runFileJob(CNFile* file, int kind, int argument, void* object)
{
    if (kind == jobFlush) {
        file->flush(argument, object);
    } else if (kind == jobFill) {
        file->fill();
    } else if (kind == jobClose) {
        file->closeNow();
    }
}

int FileThreadPool::QueuedJobs(const CNFile* file)
{
    // Includes a job being run, since Done comes after the flush or fill.
    return PoolState::instance().queue.Count(file);
}

} // namespace NetFramework
} // namespace Orvik
