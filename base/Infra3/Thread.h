// Worker threads: the base every worker of the system derives from, the
// process-wide registry that lists running threads with their watchdog
// deadlines, a thread whose body is a function object, and the loading
// controller.
#pragma once

#include <cstdint>
#include <memory>

#include "base/Infra3/FlexString.h"
#include "base/Infra3/Function.h"

namespace Orvik {
namespace Infra {

struct ThreadRecord;
struct ThreadManagerInternal;

// Called from any thread; the body runs on its own pthread. Each thread's
// flags are guarded by its record's lock, except the loop, running and id
// flags and the deadline, which are atomics read without it.
class CThread {
public:
    enum { policyNormal = 0, policyRealtime = 1 };
    enum { priorityTop = 1, priorityDefault = 64, priorityBottom = 127 };

    // A null name gives "Nonamed"; names keep at most 31 characters (the OS
    // name at most 15). A stack size of 0 takes the platform default.
    CThread(const char* name, int priority = priorityDefault, int policy = policyNormal, int stackSize = 0);
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Bodies loop while looping() answers true.
    virtual void threadProc() = 0;

    bool CreateThread();
    // Asks the body to stop and waits until it has left (not when called
    // from the body itself).
    bool DestroyThread();
    // Asks the body to stop without waiting.
    bool cancelThread();
    // There is no forced termination: stops as DestroyThread does and waits
    // for the body to leave.
    bool terminateThread();

    bool looping() const;
    bool isThreadOver() const;
    int getThreadID() const;
    void setName(const char* name);

    // Watchdog deadline in monotonic milliseconds; 0 clears it.
    void setTimeout(int milliseconds);
    void setTimeout(int milliseconds, uint64_t now);
    bool hasTimedOut();
    // False when the calling thread is not a registered CThread.
    static bool setCallingThreadTimeout(unsigned int milliseconds);

    static void sleepMs(int milliseconds);
    static int getCurrentThreadID();
    // percent must lie in 1..100; it has no further effect.
    static void load(int percent);

private:
    static void* body(void* record);

    ThreadRecord* m_internal;
};

// A thread whose body calls a function object with the thread itself.
class CThreadLite : public CThread {
public:
    typedef TFunction1<void, CThreadLite*> ThreadProc;

    CThreadLite(const ThreadProc& proc, const char* name, int priority = priorityDefault, int policy = policyNormal,
                int stackSize = 0);
    ~CThreadLite() override;

    void threadProc() override;

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

// The registry of running threads. Any thread; the registry lock guards the
// list and is taken before any thread's own lock.
class CThreadManager {
public:
    static CThreadManager* instance();

    // Records the calling thread as the main thread of the table.
    void setMainThread();
    bool hasThread(int threadId);
    bool getThreadNameByID(int threadId, flex_string& name);
    // Names and ids ("name(id)") of the threads past their deadline.
    bool getTimeoutThreads(flex_string& names);
    void printThreads();

private:
    CThreadManager();
    ~CThreadManager() = default;

    ThreadManagerInternal* m_registry;
};

// A real-time thread that paces weighted entries in 1 ms steps. Any thread
// adds and removes entries; its lock guards the entry map.
class CThreadLoadingController : public CThread {
public:
    static CThreadLoadingController* instance();

    void addEntry(int key, int weightA, int weightB);
    void removeEntry(int key);

    void threadProc() override;

private:
    CThreadLoadingController();
    ~CThreadLoadingController() override;

    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace Infra
} // namespace Orvik
