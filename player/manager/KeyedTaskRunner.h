// A second way of running tasks in key order: one record per key with its
// queue, drained by a thread of its own that is started whenever the
// record has work and no thread, and that removes the record when it finds
// the queue empty. A waiting play is replaced by a new play; a stop cancels
// everything still waiting.
//
// Threads: postTask from any thread; each record's tasks run on its own
// thread. m_lock (re-entrant) guards the records and every record's queue;
// tasks run outside it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace Orvik {
namespace Player {

class Task;

// One key's queue; its runner's lock guards it.
class TaskRecord {
public:
    explicit TaskRecord(const std::string& key) : m_key(key) {}
    // Deletes the tasks still queued, unrun.
    ~TaskRecord();
    TaskRecord(const TaskRecord&) = delete;
    TaskRecord& operator=(const TaskRecord&) = delete;

    const std::string& getKey() const { return m_key; }
    bool isRunning() const { return m_running; }
    void setRunning() { m_running = true; }
    // Takes the task over.
    void addTask(Task* task);
    // Drops what the new task supersedes; always accepts it.
    bool acceptTask(Task* task);
    // The oldest task, left in the queue; the queue must not be empty.
    Task* getFrontTask() const;
    // The oldest task, taken out of the queue.
    Task* takeFrontTask();
    // Every queued task, taken out of the queue, oldest first.
    std::list<Task*> takeTasks();
    int getTaskCount() const { return static_cast<int>(m_tasks.size()); }

private:
    const std::string m_key;
    bool m_running = false;
    std::list<Task*> m_tasks;
};

class KeyedTaskRunner {
public:
    enum : size_t { recordStackSize = 2 * 1024 * 1024 };

    explicit KeyedTaskRunner(size_t stackSize = recordStackSize);
    // Waits for every record thread to drain its queue and end: left running, one would use the runner once gone.
    ~KeyedTaskRunner();
    KeyedTaskRunner(const KeyedTaskRunner&) = delete;
    KeyedTaskRunner& operator=(const KeyedTaskRunner&) = delete;

    // Takes the task over: queues it on its key's record and starts the
    // record's thread unless it runs. When no thread can be started the
    // record's tasks go to the task thread pool instead.
    void postTask(Task* task);
    bool hasRecord(const std::string& key);

private:
    struct StartBlock;

    // The caller holds the lock.
    TaskRecord* getOrCreateRecord(const std::string& key);
    void removeRecord(const std::string& key);
    void startRecordThread(TaskRecord* record);
    static void postToPool(Task* task);

    static unsigned long recordThreadMain(void* block);
    void runRecord(TaskRecord* record);
    bool startThread(TaskRecord* record);

    std::map<std::string, TaskRecord*> m_records;
    std::recursive_mutex m_lock;
    std::condition_variable_any m_threadEnded;
    int m_threadCount = 0;
    const size_t m_stackSize;
};

} // namespace Player
} // namespace Orvik
