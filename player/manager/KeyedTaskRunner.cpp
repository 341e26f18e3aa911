#include "player/manager/KeyedTaskRunner.h"

#include <new>

#include "player/PlayerLog.h"
#include "player/task/Task.h"
#include "player/task/TaskThreadPool.h"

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

struct KeyedTaskRunner::StartBlock {
    KeyedTaskRunner* runner;
    TaskRecord* record;
};

KeyedTaskRunner::KeyedTaskRunner(size_t stackSize) : m_stackSize(stackSize) {}

KeyedTaskRunner::~KeyedTaskRunner()
{
    std::unique_lock<std::recursive_mutex> lock(m_lock);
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
    record->setRunning();
    if (startThread(record)) {
        return;
    }
    // Marked running with no thread, the key would never run again.
    PLAYER_LOG(logTag, "no thread for %s, its tasks go to the pool\n", record->getKey().c_str());
    std::list<Task*> tasks = record->takeTasks();
    removeRecord(record->getKey());
    for (Task* task : tasks) {
        postToPool(task);
    }
}

bool KeyedTaskRunner::startThread(TaskRecord* record)
{
    auto* block = new (std::nothrow) StartBlock{this, record};
    if (block == nullptr) {
        return false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    ++m_threadCount;
    const bool started = pthread_attr_setstacksize(&attributes, m_stackSize) == 0 &&
                         pthread_create(&thread, &attributes, &KeyedTaskRunner::recordThreadMain, block) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        --m_threadCount;
        delete block;
        return false;
    }
    return true;
}

void KeyedTaskRunner::postToPool(Task* task) { CTaskThreadPool::instance()->postTask(task); }

void* KeyedTaskRunner::recordThreadMain(void* parameter)
{
    auto* block = static_cast<StartBlock*>(parameter);
    KeyedTaskRunner* runner = block->runner;
    runner->runRecord(block->record);
    delete block;
    std::lock_guard<std::recursive_mutex> lock(runner->m_lock);
    --runner->m_threadCount;
    runner->m_threadEnded.notify_all();
    return nullptr;
}

void KeyedTaskRunner::runRecord(TaskRecord* record)
{
    for (;;) {
        Task* task = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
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
