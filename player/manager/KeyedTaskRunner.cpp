/*
 * Runs tasks of one key in order on one thread, while different keys have threads of their own. A
 * posted task joins its key's record, and the record's thread takes tasks from the front until it
 * finds none, then removes the record and ends. One lock covers the map, the queues and the thread
 * count, and is let go while a task executes. If a record or thread cannot be had, the tasks go to
 * the shared pool. The destructor waits for the thread count to reach zero.
 */
#include "player/manager/KeyedTaskRunner.h"

#include <climits>
#include <new>

#include "player/PlayerLog.h"
#include "player/task/Task.h"
#include "player/task/TaskThreadPool.h"
#include "vistrand/MobileApi.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "KeyedTaskRunner";

} // namespace

TaskRecord::~TaskRecord()
{
    for (Task* task : m_tasks) {
        delete task;
    }
}

void TaskRecord::addTask(Task* task)
{
    if (acceptTask(task)) {
        m_tasks.push_back(task);
    }
}

bool TaskRecord::acceptTask(Task* task)
{
    // With a play and a pause waiting, a new play leaves the pause and then itself; a new stop
    // leaves only itself. Dropped tasks are deleted unexecuted. A task the thread has already
    // taken is no longer in the list, so it runs to its end.
    const bool isStop = dynamic_cast<StopTask*>(task) != nullptr;
    const bool isPlay = dynamic_cast<PlayTask*>(task) != nullptr;
    for (auto it = m_tasks.begin(); it != m_tasks.end();) {
        if (isStop || (isPlay && dynamic_cast<PlayTask*>(*it) != nullptr)) {
            delete *it;
            it = m_tasks.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

Task* TaskRecord::getFrontTask() const { return m_tasks.front(); }

Task* TaskRecord::takeFrontTask()
{
    Task* task = getFrontTask();
    m_tasks.pop_front();
    return task;
}

std::list<Task*> TaskRecord::takeTasks()
{
    std::list<Task*> tasks;
    tasks.swap(m_tasks);
    return tasks;
}

// Handed to a record's thread. The thread handle is stored while the
// starting caller holds the lock, which the thread takes before it reads it.
struct KeyedTaskRunner::StartBlock {
    KeyedTaskRunner* runner;
    TaskRecord* record;
    MobileApi::COSThread thread;
};

KeyedTaskRunner::KeyedTaskRunner(size_t stackSize) : m_stackSize(stackSize) {}

KeyedTaskRunner::~KeyedTaskRunner()
{
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    // Waiting releases the lock, which the threads need to empty their queues and lower the count.
    m_threadEnded.wait(lock, [this] { return m_threadCount == 0; });
    for (auto& entry : m_records) {
        delete entry.second;
    }
}

void KeyedTaskRunner::postTask(Task* task)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    TaskRecord* record = getOrCreateRecord(task->getKey());
    if (record == nullptr) {
        PLAYER_LOG(logTag, "no record for %s\n", task->getKey().c_str());
        postToPool(task);
        return;
    }
    record->addTask(task);
    startRecordThread(record);
}

bool KeyedTaskRunner::hasRecord(const std::string& key)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_records.count(key) != 0;
}

TaskRecord* KeyedTaskRunner::getOrCreateRecord(const std::string& key)
{
    const auto found = m_records.find(key);
    if (found != m_records.end()) {
        return found->second;
    }
    auto* record = new (std::nothrow) TaskRecord(key);
    if (record != nullptr) {
        m_records[key] = record;
    }
    return record;
}

void KeyedTaskRunner::removeRecord(const std::string& key)
{
    // The key may be a reference into the record itself, as both callers pass getKey(), so it must
    // not be read after the delete.
    const auto found = m_records.find(key);
    if (found == m_records.end()) {
        return;
    }
    TaskRecord* record = found->second;
    m_records.erase(found);
    delete record;
}

void KeyedTaskRunner::startRecordThread(TaskRecord* record)
{
    if (record->isRunning()) {
        return;
    }
    // The flag is never cleared: a record ends together with its thread, and later work for the
    // key gets a new record.
    record->setRunning();
    if (startThread(record)) {
        return;
    }
    // Marked running with no thread, the key would never run again.
    PLAYER_LOG(logTag, "no thread for %s, its tasks go to the pool\n", record->getKey().c_str());
    // Taken out first, because the record's destructor deletes whatever is still queued.
    std::list<Task*> tasks = record->takeTasks();
    removeRecord(record->getKey());
    for (Task* task : tasks) {
        postToPool(task);
    }
}

bool KeyedTaskRunner::startThread(TaskRecord* record)
{
    // A stack size the thread call cannot take gives no thread.
    if (m_stackSize > UINT_MAX) {
        return false;
    }
    // Once the thread has started it owns the block and frees it; on failure it is freed here.
    auto* block = new (std::nothrow) StartBlock{this, record, MobileApi::COSThread()};
    if (block == nullptr) {
        return false;
    }
    ++m_threadCount;
    if (CreateThreadEx(&block->thread, static_cast<unsigned int>(m_stackSize), &KeyedTaskRunner::recordThreadMain,
            block, 0, nullptr)
        != 0) {
        --m_threadCount;
        delete block;
        return false;
    }
    return true;
}

void KeyedTaskRunner::postToPool(Task* task) { CTaskThreadPool::instance()->postTask(task); }

unsigned long KeyedTaskRunner::recordThreadMain(void* parameter)
{
    auto* block = static_cast<StartBlock*>(parameter);
    KeyedTaskRunner* runner = block->runner;
    runner->runRecord(block->record);
    // A copy shares the handle, which is closed once the block is freed.
    MobileApi::COSThread thread = block->thread;
    delete block;
    CloseThreadEx(&thread);
    // Lowering the count comes last: at zero the destructor may go on and the runner may be gone,
    // so nothing after this lock may touch it.
    std::lock_guard<std::recursive_mutex> lock(runner->m_lock);
    --runner->m_threadCount;
    runner->m_threadEnded.notify_all();
    return 0;
}

void KeyedTaskRunner::runRecord(TaskRecord* record)
{
    for (;;) {
        Task* task = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            // The empty check and the removal share one hold of the lock. A task posted
            // concurrently is either seen here or finds no record and starts a new one, so it is
            // not left in a queue without a thread.
            if (record->getTaskCount() == 0) {
                removeRecord(record->getKey());
                return;
            }
            task = record->takeFrontTask();
        }
        if (task != nullptr) {
            task->execute();
            delete task;
        }
    }
}

} // namespace Player
} // namespace Orvik
