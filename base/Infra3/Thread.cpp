/*
 * Runs worker bodies on pthreads and tracks each from its start to its join. CreateThread launches
 * body, which publishes its id, enters the process-wide list, calls threadProc, leaves the list
 * and signals its end; DestroyThread clears the loop flag and waits for that signal before it
 * joins. A ThreadRecord carries the state that the starter, the body and the watchdog queries
 * share. Where two locks are needed, the registry's comes first and the record's second. Once
 * threadProc has returned, body no longer takes the record lock, which is what lets other threads
 * join it while they hold that lock.
 */
#include "base/Infra3/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Infra3/Print.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/ThreadId.h"
#include "base/Infra3/Time.h"
#include "base/Infra3/Utils.h"

namespace Orvik {
namespace Infra {

namespace {

const size_t nameCapacity = 32;
// Linux allows a thread name 16 bytes including the terminator and refuses a longer one outright,
// so the name is cut before it is set.
const size_t osNameLength = 15;
const char* const defaultName = "Nonamed";

// Levels of the portable priority scale: time critical, highest, above
// normal, normal, below normal, lowest, idle.
int platformPriority(int priority, int policy)
{
    if (policy == CThread::policyRealtime) {
        return 15;
    }
    // Maps 1..127 linearly onto 15..-15, and the division truncates toward zero. Priority 1 gives
    // 15, 64 gives 15 - 15 = 0 and 127 gives 15 - 30 = -15. The tests below then fold the result
    // into seven levels: 2 to 14 become 2, -2 to -14 become -2. Priorities 64 to 68 all land on 0,
    // and of the documented range only 127 reaches idle.
    int w = 15 + (30 - 30 * priority) / 126;
    if (w >= 15) {
        return 15;
    }
    if (w >= 2) {
        return 2;
    }
    if (w >= -1) {
        return w;
    }
    if (w >= -14) {
        return -2;
    }
    return -15;
}

// Threads stay on SCHED_OTHER; the level becomes a nice value. Raising a
// thread above normal needs privileges and may be refused.
int niceValue(int level)
{
    switch (level) {
    case 15:
        return -20;
    case 2:
        return -10;
    case 1:
        return -5;
    case 0:
        return 0;
    case -1:
        return 5;
    case -2:
        return 10;
    default:
        return 19;
    }
}

// A deadline of 0 means that none is set. The comparison is strict, so a deadline of 5000 is not
// yet past when the clock reads 5000.
bool isPastDeadline(uint64_t deadline)
{
    return deadline != 0 && CTime::monotonicMilliseconds() > deadline;
}

// Zero milliseconds gives the value for no deadline rather than one that expires at once, so a
// timeout of 0 clears the watchdog. Otherwise 1500 ms at a clock of 4000 gives 5500.
uint64_t deadlineFrom(int64_t milliseconds, uint64_t now)
{
    return milliseconds == 0 ? 0 : static_cast<uint64_t>(static_cast<int64_t>(now) + milliseconds);
}

} // namespace

// State shared by a CThread, its running body and the registry. A run ends in stages: looping
// turns false, running drops to 0 after the record has left the list, and ended is set last. Each
// waiter relies on a particular stage, so their order matters.
struct ThreadRecord {
    pthread_t handle{};
    bool hasHandle = false;
    bool joined = false;
    // finishRun compares this with the value it was given, to tell whether CreateThread has since
    // joined that thread and started another.
    unsigned long run = 0; // counts starts, so a late join never meets a newer run
    std::atomic<int> running{0};
    int policy = 0;
    int priority = 64;
    int stackSize = 0;
    std::atomic<int> threadId{-1};
    char name[nameCapacity] = {};
    ThreadRecord* prev = nullptr;
    ThreadRecord* next = nullptr;
    std::atomic<uint64_t> deadline{0};
    std::atomic<bool> looping{false};
    bool destroying = false;
    ThreadManagerInternal* registry = nullptr;
    CThread* owner = nullptr;
    CSimpleMutex lock;

    // Stands in for waiting on the thread handle: set when the body has left.
    std::mutex exitMutex;
    std::condition_variable exitCond;
    // Guarded by exitMutex, not by lock. It starts true, so waiting on a thread that was never
    // started returns at once.
    bool ended = true;

    void setName(const char* text)
    {
        boundedStrncpy(name, sizeof(name), text != nullptr ? text : defaultName, nameCapacity - 1);
    }

    void waitForBodyEnd()
    {
        std::unique_lock<std::mutex> guard(exitMutex);
        // The flag decides, not the wake-up: a spurious wake or an expired half second only leads
        // to another test.
        while (!ended) {
            exitCond.wait_for(guard, std::chrono::milliseconds(500));
        }
    }

    // Releases the platform thread of the last run once its body has left;
    // called with the lock held, never by that thread itself.
    void closeHandle()
    {
        // A pthread may be joined just once. The joined flag makes further calls harmless, so
        // several stoppers can each reach this point for the same run.
        if (hasHandle && !joined) {
            pthread_join(handle, nullptr);
            joined = true;
        }
    }

    // Waits for the body of the given run to leave, then releases its thread.
    void finishRun(unsigned long startedRun)
    {
        // This wait must come before the record lock is taken: a body still at work may need that
        // lock, for instance in setName or hasTimedOut, and would then never get to its end.
        waitForBodyEnd();
        CGuard guard(lock);
        if (run == startedRun) {
            closeHandle();
        }
    }

    // Called with the lock held, which it releases. A thread stopping itself
    // cannot wait for its own end; any other waits for the current run.
    void unlockAndFinish()
    {
        bool self = pthread_equal(handle, pthread_self()) != 0;
        // Read before the unlock, since another thread may restart the record as soon as the lock
        // is free.
        unsigned long startedRun = run;
        lock.unlock();
        if (!self) {
            finishRun(startedRun);
        }
    }
};

// A doubly linked list of running threads, newest first. The links sit inside the records, so
// entering and leaving allocates nothing, and the list owns none of them. A record must be
// unlinked before it is deleted.
struct ThreadManagerInternal {
    CSimpleMutex lock;
    ThreadRecord* head = nullptr;
    int mainThreadId = -1;

    // Lives as long as the process: threads still running at exit unlink themselves from it.
    static ThreadManagerInternal* instance()
    {
        static ThreadManagerInternal* registry = new ThreadManagerInternal;
        return registry;
    }

    void registerThread(ThreadRecord* record)
    {
        CGuard guard(lock);
        record->prev = nullptr;
        record->next = head;
        if (head != nullptr) {
            head->prev = record;
        }
        head = record;
    }

    void unregisterThread(ThreadRecord* record)
    {
        CGuard guard(lock);
        if (record->prev != nullptr) {
            record->prev->next = record->next;
        } else if (head == record) {
            // Tested against head so that a record which is not in the list, with both links null,
            // leaves the list unchanged.
            head = record->next;
        }
        if (record->next != nullptr) {
            record->next->prev = record->prev;
        }
        record->prev = nullptr;
        record->next = nullptr;
    }

    // Callers hold the registry lock.
    ThreadRecord* findThread(int threadId)
    {
        // The returned pointer is good only while the registry lock is held. A body must take that
        // lock to unlink itself, so its record cannot be deleted in the meantime.
        for (ThreadRecord* r = head; r != nullptr; r = r->next) {
            if (r->threadId == threadId) {
                return r;
            }
        }
        return nullptr;
    }
};

CThread::CThread(const char* name, int priority, int policy, int stackSize) : m_internal(new ThreadRecord)
{
    m_internal->setName(name);
    m_internal->priority = priority;
    m_internal->policy = policy;
    m_internal->stackSize = stackSize;
    m_internal->registry = ThreadManagerInternal::instance();
    m_internal->owner = this;
}

// Stops a body that is still looping, then waits until the record is out of use. When this runs
// the derived part of the object is already gone, so a derived class whose threadProc uses its own
// members has to stop the thread in its own destructor, as CThreadLite does.
CThread::~CThread()
{
    ThreadRecord* r = m_internal;
    bool loop;
    {
        CGuard guard(r->lock);
        loop = r->looping;
    }
    if (loop) {
        DestroyThread();
    }
    uint64_t tries = 0;
    // Covers a body that was told to stop earlier, by cancelThread for example, and is still
    // finishing. A zero here means that the record has already been unlinked from the registry.
    while (r->running) {
        sleepMs(1);
        if (++tries % 100 == 0) {
            printDebug("[%s:%d] this:%p tid:%d, CThread::~CThread %s wait for thread over, times : %llu\n", __FILE__,
                       __LINE__, static_cast<void*>(this), getCurrentThreadID(), r->name,
                       static_cast<unsigned long long>(tries));
        }
    }
    {
        CGuard guard(r->lock);
        if (r->hasHandle && !r->joined && pthread_equal(r->handle, pthread_self())) {
            pthread_detach(r->handle);
            r->joined = true;
        }
        // The body still touches exitMutex and exitCond after clearing running. Joining before the
        // delete makes sure that it has finished with them.
        r->closeHandle();
    }
    delete r;
}

// Entry point of the pthread. CreateThread holds the record lock until the handle and run number
// are stored, so the first guard below also waits for that setup to be complete.
void* CThread::body(void* argument)
{
    ThreadRecord* r = static_cast<ThreadRecord*>(argument);
    char name[nameCapacity];
    int priority;
    int policy;
    int id = getCurrentThreadID();
    {
        CGuard guard(r->lock);
        // Copied under the lock because setName may rewrite the name at any time; the log lines
        // below use this copy.
        memcpy(name, r->name, sizeof(name));
        priority = r->priority;
        policy = r->policy;
    }
    // Named before its id is published: a thread seen by its id shows its
    // name.
    char osName[osNameLength + 1];
    boundedStrncpy(osName, sizeof(osName), name, osNameLength);
    pthread_setname_np(pthread_self(), osName);
    {
        CGuard guard(r->lock);
        r->running = 1;
        r->threadId = id;
    }
    // Every body sets its nice value: a new thread inherits its creator's.
    // A refusal leaves the start a success: Linux refuses a raised nice value without privilege, and the timer and reactor pools would stop and delete a running thread whose start failed.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(id), niceValue(platformPriority(priority, policy))) != 0) {
        printDebug("[%s:%d] this:%p tid:%d, thread '%s' keeps its priority, errno=%d\n", __FILE__, __LINE__,
                   static_cast<void*>(r->owner), id, name, errno);
    }

    // Entered only after the id is set, so a lookup by id can find the record from now on. The
    // record lock is not held here, which keeps to the order of registry first.
    r->registry->registerThread(r);
    int stackMarker = 0;
    printDebug("ThreadBody Enter name = %s, id = %d, prior = %s%d, stack = %p \n", name, id,
               policy == policyRealtime ? "R" : "N", priority, static_cast<void*>(&stackMarker));
    r->owner->threadProc();
    printDebug("ThreadBody leave name = %s, id = %d \n", name, id);
    // Must come before running is cleared: after that the destructor may go on to free the record,
    // and a list that still held it would point at freed memory.
    r->registry->unregisterThread(r);

    // Needed for a body that returned by itself without being told to stop. It is cleared before
    // running, so a CreateThread that arrives between the two lines waits for the end instead of
    // refusing.
    r->looping = false;
    r->running = 0;
    std::lock_guard<std::mutex> guard(r->exitMutex);
    r->ended = true;
    // Notified with exitMutex held. A waiter cannot leave its wait until the guard is released on
    // return.
    r->exitCond.notify_all();
    return nullptr;
}

// Starts a new run, also on an object whose earlier run has ended. It returns false while the body
// is still meant to loop, or when the system refuses the thread. A body that has been told to stop
// is waited for by polling, with the lock released for each sleep so that the body can still take
// it.
bool CThread::CreateThread()
{
    ThreadRecord* r = m_internal;
    r->lock.lock();
    // A stopped body may still be on its way out: wait for it to leave.
    for (;;) {
        if (r->looping) {
            r->lock.unlock();
            printWarn("[%s:%d] this:%p tid:%d, CThread::CreateThread() thread '%s' is still running!\n", __FILE__,
                      __LINE__, static_cast<void*>(this), getCurrentThreadID(), r->name);
            return false;
        }
        if (!r->running) {
            break;
        }
        r->lock.unlock();
        sleepMs(1);
        r->lock.lock();
    }
    // The previous body has left; its thread ends right after.
    r->closeHandle();
    r->hasHandle = false;

    r->looping = true;
    r->threadId = -1;
    r->destroying = false;
    // A watchdog deadline left from the previous run would otherwise report the new one as timed
    // out.
    r->deadline = 0;
    {
        std::lock_guard<std::mutex> guard(r->exitMutex);
        r->ended = false;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (r->stackSize > 0) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages, as some systems refuse other sizes: with 4096-byte pages,
        // 100000 becomes 25 pages, or 102400 bytes. The result is then raised to the platform
        // minimum if it is smaller.
        size_t size = (static_cast<size_t>(r->stackSize) + page - 1) / page * page;
        size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
        if (pthread_attr_setstacksize(&attr, size < least ? least : size) != 0) {
            printWarn("[%s:%d] this:%p tid:%d, thread '%s' takes the default stack, size %d refused\n", __FILE__,
                      __LINE__, static_cast<void*>(this), getCurrentThreadID(), r->name, r->stackSize);
        }
    }
    // Returns the error number directly and does not set errno, so rc is what gets logged. On
    // failure looping and ended are put back, so that a later start or wait does not hang on a
    // body that never ran.
    int rc = pthread_create(&r->handle, &attr, &CThread::body, r);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        r->looping = false;
        {
            std::lock_guard<std::mutex> guard(r->exitMutex);
            r->ended = true;
        }
        r->lock.unlock();
        printError("[%s:%d] this:%p tid:%d, create thread failed,errno=%d\n", __FILE__, __LINE__,
                   static_cast<void*>(this), getCurrentThreadID(), rc);
        return false;
    }
    r->hasHandle = true;
    r->joined = false;
    ++r->run;
    // The body waits for this lock before its first step, so it cannot end first.
    r->running = 1;
    r->lock.unlock();
    return true;
}

// The first caller in a run clears the loop flag and waits. A later one gets false at once, even
// if the body is still on its way out. When the body calls this on itself, it returns true without
// waiting and the thread ends once threadProc returns.
bool CThread::DestroyThread()
{
    ThreadRecord* r = m_internal;
    r->lock.lock();
    if (r->destroying) {
        r->lock.unlock();
        printWarn("[%s:%d] this:%p tid:%d, CThread::DestroyThread() thread '%s' has been destroyed!\n", __FILE__,
                  __LINE__, static_cast<void*>(this), getCurrentThreadID(), r->name);
        return false;
    }
    // Testing both flags lets a thread already told to stop by cancelThread still be waited for
    // and joined here.
    if (!r->running && !r->looping) {
        r->lock.unlock();
        printWarn("[%s:%d] this:%p tid:%d, CThread::DestroyThread() thread '%s' has exited!\n", __FILE__, __LINE__,
                  static_cast<void*>(this), getCurrentThreadID(), r->name);
        return false;
    }
    r->looping = false;
    r->destroying = true;
    if (!r->hasHandle) {
        r->lock.unlock();
        printWarn("[%s:%d] this:%p tid:%d, CThread::DestroyThread() thread handle has been invalid!\n", __FILE__,
                  __LINE__, static_cast<void*>(this), getCurrentThreadID());
        return false;
    }
    r->unlockAndFinish();
    return true;
}

bool CThread::cancelThread()
{
    ThreadRecord* r = m_internal;
    CGuard guard(r->lock);
    // False means there was no loop left to stop; the body itself may still be running its last
    // steps.
    if (r->looping) {
        r->looping = false;
        return true;
    }
    printWarn("[%s:%d] this:%p tid:%d, CThread::cancelThread() thread '%s' not exist!\n", __FILE__, __LINE__,
              static_cast<void*>(this), getCurrentThreadID(), r->name);
    return false;
}

bool CThread::terminateThread()
{
    ThreadRecord* r = m_internal;
    // The result is ignored on purpose: if another caller is already destroying the thread, this
    // one still waits below. The handle flag stays set after a join, so the call also returns true
    // for a thread that has long ended.
    DestroyThread();
    r->lock.lock();
    if (!r->hasHandle) {
        r->lock.unlock();
        printError("[%s:%d] this:%p tid:%d, handle is null, can't be terminated\n", __FILE__, __LINE__,
                   static_cast<void*>(this), getCurrentThreadID());
        return false;
    }
    r->unlockAndFinish();
    return true;
}

bool CThread::looping() const
{
    return m_internal->looping;
}

bool CThread::isThreadOver() const
{
    return !m_internal->running && !m_internal->looping;
}

int CThread::getThreadID() const
{
    return m_internal->threadId;
}

void CThread::setName(const char* name)
{
    CGuard guard(m_internal->lock);
    m_internal->setName(name);
}

void CThread::setTimeout(int milliseconds)
{
    // The clock is read only when there is a deadline to compute.
    m_internal->deadline = deadlineFrom(milliseconds, milliseconds == 0 ? 0 : CTime::monotonicMilliseconds());
}

void CThread::setTimeout(int milliseconds, uint64_t now)
{
    m_internal->deadline = deadlineFrom(milliseconds, now);
}

bool CThread::hasTimedOut()
{
    CGuard guard(m_internal->lock);
    return isPastDeadline(m_internal->deadline);
}

bool CThread::setCallingThreadTimeout(unsigned int milliseconds)
{
    ThreadManagerInternal* registry = ThreadManagerInternal::instance();
    CGuard guard(registry->lock);
    // Ids are matched among running threads only, because a body leaves the list before its thread
    // ends. An id that the system hands out again therefore cannot find the old record.
    ThreadRecord* r = registry->findThread(getCurrentThreadID());
    if (r == nullptr) {
        return false;
    }
    CGuard recordGuard(r->lock);
    r->deadline = deadlineFrom(milliseconds, CTime::monotonicMilliseconds());
    return true;
}

void CThread::sleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int CThread::getCurrentThreadID()
{
    return Detail::systemThreadId();
}

void CThread::load(int percent)
{
    INFRA_ASSERT(percent >= 1 && percent <= 100);
}

struct CThreadLite::Internal {
    ThreadProc proc;
};

CThreadLite::CThreadLite(const ThreadProc& proc, const char* name, int priority, int policy, int stackSize)
    : CThread(name, priority, policy, stackSize), m_internal(new Internal{proc})
{
}

CThreadLite::~CThreadLite()
{
    // Stops the body while the function object still exists; m_internal is released right after
    // this destructor body.
    if (!isThreadOver()) {
        DestroyThread();
    }
}

void CThreadLite::threadProc()
{
    // Passes the thread itself, so that the function can poll looping() and return when told to
    // stop.
    m_internal->proc(this);
}

CThreadManager::CThreadManager() : m_registry(ThreadManagerInternal::instance()) {}

CThreadManager* CThreadManager::instance()
{
    static CThreadManager* manager = new CThreadManager;
    return manager;
}

void CThreadManager::setMainThread()
{
    CGuard guard(m_registry->lock);
    m_registry->mainThreadId = CThread::getCurrentThreadID();
}

bool CThreadManager::hasThread(int threadId)
{
    CGuard guard(m_registry->lock);
    return m_registry->findThread(threadId) != nullptr;
}

bool CThreadManager::getThreadNameByID(int threadId, flex_string& name)
{
    CGuard guard(m_registry->lock);
    ThreadRecord* r = m_registry->findThread(threadId);
    if (r == nullptr) {
        return false;
    }
    CGuard recordGuard(r->lock);
    name = r->name;
    return true;
}

bool CThreadManager::getTimeoutThreads(flex_string& names)
{
    names = "";
    bool found = false;
    CGuard guard(m_registry->lock);
    for (ThreadRecord* r = m_registry->head; r != nullptr; r = r->next) {
        CGuard recordGuard(r->lock);
        if (isPastDeadline(r->deadline)) {
            char id[8];
            boundedPrintf(id, sizeof(id), "(%d)", r->threadId.load());
            names.append(r->name);
            names.append(id);
            found = true;
        }
    }
    return found;
}

void CThreadManager::printThreads()
{
    const char* const lineFormat = "%24s   %8d  %3d  %s\n";
    // Lines are built under the locks and printed after they are released, so slow output does not
    // hold up threads that are starting or ending.
    std::vector<std::string> lines;
    int mainId;
    {
        CGuard guard(m_registry->lock);
        mainId = m_registry->mainThreadId;
        for (ThreadRecord* r = m_registry->head; r != nullptr; r = r->next) {
            CGuard recordGuard(r->lock);
            char line[128];
            boundedPrintf(line, sizeof(line), lineFormat, r->name, r->threadId.load(), r->priority,
                          isPastDeadline(r->deadline) ? "Timeout" : "Normal");
            lines.push_back(line);
        }
    }
    printInfo("Threads:\n");
    printInfo("               Name            TID  Prior State\n");
    printInfo("_______________________________________________________\n");
    // The main thread has no record of its own, so its row is made up here, with id -1 until
    // setMainThread has been called.
    printInfo(lineFormat, "Main", mainId, 64, "Normal");
    for (const std::string& line : lines) {
        printInfo("%s", line.c_str());
    }
    printInfo("\n");
}

struct CThreadLoadingController::Internal {
    struct Entry {
        int weightA;
        int weightB;
        int countA;
        int countB;
    };
    CSimpleMutex lock;
    std::map<int, Entry> entries;
};

CThreadLoadingController::CThreadLoadingController()
    : CThread("ThreadLoadingControl", priorityTop, policyRealtime, 0), m_internal(new Internal)
{
}

CThreadLoadingController::~CThreadLoadingController()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
}

CThreadLoadingController* CThreadLoadingController::instance()
{
    static CThreadLoadingController* controller = new CThreadLoadingController;
    return controller;
}

void CThreadLoadingController::addEntry(int key, int weightA, int weightB)
{
    CGuard guard(m_internal->lock);
    // A key that is already present is replaced, and its counts start again from zero.
    m_internal->entries[key] = Internal::Entry{weightA, weightB, 0, 0};
    // The thread runs only while there are entries: the first one starts it, and removeEntry stops
    // it when the map becomes empty.
    if (isThreadOver()) {
        CreateThread();
    }
}

void CThreadLoadingController::removeEntry(int key)
{
    bool stop;
    {
        CGuard guard(m_internal->lock);
        m_internal->entries.erase(key);
        stop = m_internal->entries.empty() && !isThreadOver();
    }
    // Outside the lock: the body takes it on every step.
    if (stop) {
        DestroyThread();
    }
}

void CThreadLoadingController::threadProc()
{
    while (looping()) {
        {
            CGuard guard(m_internal->lock);
            for (auto& item : m_internal->entries) {
                Internal::Entry& e = item.second;
                // Compares countA / weightA with countB / weightB by cross-multiplying, and a tie
                // goes to B. With weights 2 and 1 the counts go (0,1), (1,1), (2,1), which equals
                // the weights, so they return to zero after three steps in the ratio 2 to 1.
                if (e.weightB * e.countA < e.weightA * e.countB) {
                    ++e.countA;
                } else {
                    ++e.countB;
                }
                if (e.countA == e.weightA && e.countB == e.weightB) {
                    e.countA = 0;
                    e.countB = 0;
                }
            }
        }
        sleepMs(1);
    }
}

} // namespace Infra
} // namespace Orvik
