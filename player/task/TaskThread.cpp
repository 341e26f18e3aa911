/*
 * Serves several keys on one thread while keeping the tasks of each key in order. Posted tasks
 * wait in a queue per key; each pass takes the front task of every non-empty queue under the lock,
 * then runs and deletes them without it. Passes that find nothing are counted as idle time, by
 * which the pool decides when to retire the thread. Wherever keys are dropped, the pool's binding
 * is dropped with them, so the pool's lock must be held there.
 */
#include "player/task/TaskThread.h"

#include <vector>

#include "player/task/Task.h"
#include "player/task/TaskThreadPool.h"

namespace Orvik {
namespace Player {

namespace {

// Sleep of an empty pass, and so the unit of idle time.
const int passMs = 10;

} // namespace

TaskThread::TaskThread(CTaskThreadPool* pool, int number, int idleLimitMs)
    : Infra::CThread("Phone Task Thread"), m_number(number), m_pool(pool),
      m_idleLimit(idleLimitMs == -1 ? -1 : idleLimitMs / passMs)
{
    CreateThread();
}

TaskThread::~TaskThread()
{
    // Ends the body before the queues are emptied. It comes before the guard because the body
    // needs m_lock to finish its pass.
    DestroyThread();
    Infra::CGuard guard(m_lock);
    for (auto& queue : m_queues) {
        for (Task* task : queue.second) {
            delete task;
        }
        m_pool->forgetKey(queue.first);
    }
    m_queues.clear();
}

void TaskThread::postTask(Task* task)
{
    Infra::CGuard guard(m_lock);
    // Creates the queue if the key is new, which also raises getKeyCount.
    std::list<Task*>& queue = m_queues[task->getKey()];
    if (dynamic_cast<SeekTask*>(task) != nullptr) {
        // Only the same player's seek is superseded: another window's waiting seek would be lost, its state left at 3.
        for (auto it = queue.begin(); it != queue.end();) {
            // Only waiting seeks are found here; one already taken into a batch still runs.
            if (dynamic_cast<SeekTask*>(*it) != nullptr && (*it)->getPlayer() == task->getPlayer()) {
                delete *it;
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    queue.push_back(task);
}

int TaskThread::getKeyCount()
{
    Infra::CGuard guard(m_lock);
    return static_cast<int>(m_queues.size());
}

bool TaskThread::isIdleFor(int ms)
{
    Infra::CGuard guard(m_lock);
    if (m_idleLimit == -1 || getIdleTime() < ms) {
        return false;
    }
    for (const auto& queue : m_queues) {
        if (!queue.second.empty()) {
            return false;
        }
    }
    return true;
}

void TaskThread::forgetEmptyKeys()
{
    Infra::CGuard guard(m_lock);
    for (auto it = m_queues.begin(); it != m_queues.end();) {
        if (it->second.empty()) {
            // Comes before the erase, which would destroy the key string being passed.
            m_pool->forgetKey(it->first);
            it = m_queues.erase(it);
        } else {
            ++it;
        }
    }
}

// Counted sleeps, not clock time: 25 empty passes give 250 ms.
int TaskThread::getIdleTime() const { return m_idlePasses.load() * passMs; }

void TaskThread::threadProc()
{
    std::vector<Task*> batch;
    while (looping()) {
        {
            Infra::CGuard guard(m_lock);
            // With tasks 1 and 2 under key a and 3 under key b, this pass takes 1 and 3 and the
            // next takes 2. A slow task therefore delays the thread's other keys too.
            for (auto& queue : m_queues) {
                if (!queue.second.empty()) {
                    batch.push_back(queue.second.front());
                    queue.second.pop_front();
                }
            }
            // Reset while the queues are locked: the pool, which checks the
            // idle time and the queues under this lock, then never retires a
            // thread that has just taken work.
            if (!batch.empty()) {
                m_idlePasses = 0;
            }
        }
        if (batch.empty()) {
            sleepMs(passMs);
            if (m_idleLimit != -1) {
                ++m_idlePasses;
            }
            continue;
        }
        for (Task* task : batch) {
            // Once the thread is told to stop, the rest of the batch is deleted unrun.
            if (looping()) {
                task->execute();
            }
            delete task;
        }
        m_idlePasses = 0;
        batch.clear();
    }
}

} // namespace Player
} // namespace Orvik
