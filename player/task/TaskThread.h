// A task thread of the pool: one first-in-first-out queue per key, and per
// pass the oldest task of every key it serves, keys in ascending order.
//
// Threads: postTask and the counts come from the pool's callers (under the
// pool's lock); the body runs the tasks on its own thread without any lock.
// m_lock guards the queues; the idle count is an atomic.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <string>

#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"

namespace Orvik {
namespace Player {

class CTaskThreadPool;
class Task;

class TaskThread : public Infra::CThread {
public:
    // idleLimitMs -1: a permanent thread that never counts idle passes.
    TaskThread(CTaskThreadPool* pool, int number, int idleLimitMs);
    // Stops the thread, deletes the queued tasks unrun and forgets its keys
    // in the pool (the caller holds the pool's lock).
    ~TaskThread() override;

    // Takes the task over. A seek drops the waiting seeks of the same player
    // under its key; other players' seeks on the same key stay.
    void postTask(Task* task);
    // Keys stay counted, with empty queues, until the thread goes.
    int getKeyCount();
    // True for an on-demand thread idle for ms or more with no task waiting;
    // read in one look under the queues' lock.
    bool isIdleFor(int ms);
    // Milliseconds without work.
    int getIdleTime() const;
    int getNumber() const { return m_number; }
    // Drops every key whose queue is empty, here and in the pool's binding,
    // so the key's next task is bound afresh. The caller holds the pool's
    // lock.
    void forgetEmptyKeys();

    void threadProc() override;

private:
    const int m_number;
    CTaskThreadPool* const m_pool;
    std::atomic<int> m_idlePasses{0};
    // -1, or the idle limit in 10 ms passes.
    const int m_idleLimit;
    Infra::CSimpleMutex m_lock;
    std::map<std::string, std::list<Task*>> m_queues;
};

} // namespace Player
} // namespace Orvik
