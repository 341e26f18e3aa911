// The task thread pool: binds each key (a camera's URL) to one task thread
// for that thread's life, so the tasks of one stream run one after another
// and different streams run in parallel. Four permanent threads; more are
// started on demand, up to 64, and retired after an idle time-out.
//
// Threads: postTask from the page's thread (and any other); the pool's own
// thread retires idle threads. m_lock guards both maps and thread creation
// and is taken before any task thread's lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"
#include "base/Memory/SharedPtr.h"
#include "player/task/TaskThread.h"

namespace Orvik {
namespace Player {

class Task;

class CTaskThreadPool : public Infra::CThread {
public:
    enum { defaultIdleTimeoutMs = 15000, initialThreadCount = 4, maxThreadCount = 64 };

    // The process's pool, made on first use; it lives until the process ends.
    static CTaskThreadPool* instance();

    // A pool of its own (the process uses instance()); idleTimeoutMs is how
    // long an on-demand thread may stay without work.
    explicit CTaskThreadPool(int idleTimeoutMs = defaultIdleTimeoutMs);
    ~CTaskThreadPool() override;

    // Takes the task over; it runs on the thread of its key.
    void postTask(Task* task);
    // The caller holds the lock.
    void forgetKey(const std::string& key);
    // The lock over the key binding, which the callers of forgetKey and
    // TaskThread::forgetEmptyKeys hold.
    Infra::CSimpleMutex& lock() { return m_lock; }

    // The thread number a key is bound to, -1 when unbound.
    int getThreadOfKey(const std::string& key);
    // The numbers of the threads alive, ascending.
    std::vector<int> getThreadNumbers();

    void threadProc() override;

private:
    int addThread(int idleLimitMs);
    TaskThread* pickThread(const std::string& key);

    int m_nextThreadNumber = 0;
    const int m_initialThreads = initialThreadCount;
    const int m_maxThreads = maxThreadCount;
    const int m_idleTimeoutMs;
    Infra::CSimpleMutex m_lock;
    std::map<int, Memory::TSharedPtr<TaskThread>> m_threads;
    std::map<std::string, int> m_keys;
};

} // namespace Player
} // namespace Orvik
