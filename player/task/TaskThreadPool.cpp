/*
 * Spreads tasks over a limited set of threads so that tasks of one key stay on one thread, and so
 * in order. Posting looks up the key's thread or binds the key to the one with the fewest keys,
 * adding an on-demand thread when all are taken. The pool's own thread retires on-demand threads
 * that have been idle long enough. m_lock guards both maps and is taken before a task thread's own
 * lock.
 */
#include "player/task/TaskThreadPool.h"

#include "player/task/Task.h"

namespace Orvik {
namespace Player {

namespace {

const int checkIntervalMs = 1000;
// The wait between checks is cut into steps this long, so stopping the pool need not sit out the
// full second.
const int checkStepMs = 10;

} // namespace

CTaskThreadPool* CTaskThreadPool::instance()
{
    // Never destroyed: tasks may still run while the process ends.
    static CTaskThreadPool* const pool = new CTaskThreadPool();
    return pool;
}

CTaskThreadPool::CTaskThreadPool(int idleTimeoutMs) : Infra::CThread("Task Thread Pool"), m_idleTimeoutMs(idleTimeoutMs)
{
    {
        Infra::CGuard guard(m_lock);
        for (int i = 0; i < m_initialThreads; ++i) {
            // The initial threads are permanent, since -1 keeps them from ever counting as idle.
            addThread(-1);
        }
    }
    CreateThread();
}

CTaskThreadPool::~CTaskThreadPool()
{
    // Stopped before the lock is taken, because the pool's body needs that lock to end its pass.
    DestroyThread();
    Infra::CGuard guard(m_lock);
    // Each thread's destructor calls forgetKey, so m_keys must still be usable here.
    m_threads.clear();
    m_keys.clear();
}

int CTaskThreadPool::addThread(int idleLimitMs)
{
    // Numbers are not reused, so an old number cannot come to mean a newer thread. The caller
    // holds m_lock.
    const int number = m_nextThreadNumber++;
    m_threads[number] = Memory::TSharedPtr<TaskThread>(new TaskThread(this, number, idleLimitMs));
    return number;
}

void CTaskThreadPool::postTask(Task* task)
{
    // Held across picking and posting, so the chosen thread cannot be retired in between.
    Infra::CGuard guard(m_lock);
    pickThread(task->getKey())->postTask(task);
}

// The caller holds m_lock. With key counts 2, 1 and 3 a new key goes to the second thread, but
// only if the pool is full; otherwise it gets a new thread.
TaskThread* CTaskThreadPool::pickThread(const std::string& key)
{
    const auto bound = m_keys.find(key);
    if (bound != m_keys.end()) {
        return m_threads[bound->second].get();
    }
    TaskThread* best = nullptr;
    int bestCount = 0;
    for (auto& entry : m_threads) {
        const int count = entry.second->getKeyCount();
        if (best == nullptr || count < bestCount) {
            best = entry.second.get();
            bestCount = count;
        }
        if (bestCount == 0) {
            // No thread can have fewer than zero keys, so the search ends.
            break;
        }
    }
    if (bestCount > 0 && static_cast<int>(m_threads.size()) < m_maxThreads) {
        best = m_threads[addThread(m_idleTimeoutMs)].get();
    }
    m_keys[key] = best->getNumber();
    return best;
}

// Takes no lock, as it is called back from task threads while the pool already holds m_lock.
void CTaskThreadPool::forgetKey(const std::string& key) { m_keys.erase(key); }

int CTaskThreadPool::getThreadOfKey(const std::string& key)
{
    Infra::CGuard guard(m_lock);
    const auto bound = m_keys.find(key);
    return bound == m_keys.end() ? -1 : bound->second;
}

std::vector<int> CTaskThreadPool::getThreadNumbers()
{
    Infra::CGuard guard(m_lock);
    std::vector<int> numbers;
    for (const auto& entry : m_threads) {
        numbers.push_back(entry.first);
    }
    return numbers;
}

void CTaskThreadPool::threadProc()
{
    while (looping()) {
        {
            Infra::CGuard guard(m_lock);
            for (auto it = m_threads.begin(); it != m_threads.end();) {
                if (it->second->isIdleFor(m_idleTimeoutMs)) {
                    // Its destructor forgets its keys and waits for it.
                    it = m_threads.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Waits outside the lock, so posting goes on between checks.
        for (int slept = 0; slept < checkIntervalMs && looping(); slept += checkStepMs) {
            sleepMs(checkStepMs);
        }
    }
}

} // namespace Player
} // namespace Orvik
