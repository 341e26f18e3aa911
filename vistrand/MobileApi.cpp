/*
 * Builds events, threads, counters and an MD5 wrapper on C++ and POSIX primitives. A handle object
 * holds a share of a state: CreateEventEx and CreateThreadEx make it, the other calls reach it
 * through the handle, and closing drops one share. Both states work alike: a flag changes under
 * the lock, a condition variable is signalled, and waitUntil sleeps on the other side. A running
 * thread has its own share, so it can outlive its handles.
 */
#include "vistrand/MobileApi.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "base/Infra3/Module.h"
#include "base/Utils/Md5.h"
#include "vistrand/Helpers.h"

namespace MobileApi {

namespace {

// Waits until ready() holds, at most milliseconds unless INFINITE; false on time-out.
template <typename Ready>
bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& guard, unsigned int milliseconds,
               Ready ready)
{
    // As a plain number INFINITE would still run out, after 4294967295 ms or about 49.7 days. A
    // time of 0 tests ready() without a real wait.
    if (milliseconds == INFINITE) {
        changed.wait(guard, ready);
        return true;
    }
    return changed.wait_for(guard, std::chrono::milliseconds(milliseconds), ready);
}

} // namespace

// Any thread sets, resets and waits; the lock guards the signalled flag.
struct EventState {
    EventState(bool manual, bool initial) : manualReset(manual), signalled(initial) {}

    void set()
    {
        std::lock_guard<std::mutex> guard(lock);
        signalled = true;
        // A manual event stays set, so all waiters may pass; an automatic one lets a single waiter
        // through. With no waiter the flag stays set for the next wait, and two sets before it
        // count as one.
        if (manualReset) {
            changed.notify_all();
        } else {
            changed.notify_one();
        }
    }

    void reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        signalled = false;
    }

    int wait(unsigned int milliseconds)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!waitUntil(changed, guard, milliseconds, [this] { return signalled; })) {
            return WAIT_TIMEOUT;
        }
        // Cleared under the same lock that saw it set, so two waiters cannot both pass on one set.
        if (!manualReset) {
            signalled = false;
        }
        return WAIT_OBJECT_0;
    }

    const bool manualReset;
    bool signalled;
    std::mutex lock;
    std::condition_variable changed;
};

// Shared by the handles and the running thread, which keeps it alive until
// its routine has returned. The lock guards every field.
struct ThreadState {
    ThreadState(ThreadRoutine body, void* argument) : routine(body), parameter(argument) {}

    static void* run(void* holder)
    {
        // Moves the share out of the heap holder made by CreateThreadEx, then frees the holder;
        // self keeps the state alive until run ends, also while finish is destroyed.
        std::shared_ptr<ThreadState> self = std::move(*static_cast<std::shared_ptr<ThreadState>*>(holder));
        delete static_cast<std::shared_ptr<ThreadState>*>(holder);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->threadId = static_cast<unsigned long>(gettid());
            self->handle = pthread_self();
            self->started = true;
        }
        self->changed.notify_all();
        // A cancelled routine unwinds through here: the thread still ends,
        // with the exit code TerminateThreadEx gave.
        struct Finish {
            ThreadState& state;
            bool returned = false;
            unsigned long code = 0;
            ~Finish()
            {
                {
                    std::lock_guard<std::mutex> guard(state.lock);
                    // A routine cancelled midway never sets returned, so terminateCode is used;
                    // one that returns keeps its own result even if a cancel was requested.
                    state.exitCode = returned ? code : state.terminateCode;
                    state.finished = true;
                }
                state.changed.notify_all();
            }
        } finish{*self};
        finish.code = self->routine(self->parameter);
        finish.returned = true;
        return nullptr;
    }

    int wait(unsigned int milliseconds)
    {
        std::unique_lock<std::mutex> guard(lock);
        // Nothing clears finished, so any number of waits succeed once the routine is done.
        return waitUntil(changed, guard, milliseconds, [this] { return finished; }) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    const ThreadRoutine routine;
    void* const parameter;
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool finished = false;
    unsigned long threadId = 0;
    unsigned long exitCode = 0;
    // Valid while the routine has not finished: the thread is detached.
    pthread_t handle{};
    unsigned long terminateCode = 0;
};

COSEvent::COSEvent() : m_valid(false), m_manualReset(false) {}

COSEvent::~COSEvent() = default;

COSThread::COSThread() : m_valid(false) {}

COSThread::~COSThread() = default;

void* LoadLibraryExA(const char* fileName)
{
    return Orvik::Infra::loadProgramModule(fileName);
}

void* GetProcAddressEx(void* module, const char* name)
{
    return Orvik::Infra::findModuleSymbol(module, name);
}

int ResetEventEx(COSEvent* event)
{
    if (event == nullptr || !event->m_valid) {
        return 0;
    }
    event->m_handle->reset();
    return 1;
}

void FreeLibraryEx(void* module)
{
    if (module != nullptr) {
        dlclose(module);
    }
}

void noOperation() {}

// Keeps the digest class out of the exported header; it must be complete before the constructor
// and destructor that create and delete it.
struct CMd5::State {
    Orvik::Utils::CMd5 digest;
};

CMd5::CMd5() : m_state(new State) {}

CMd5::~CMd5()
{
    delete m_state;
}

void CMd5::init()
{
    m_state->digest.init();
}

void CMd5::update(const void* data, size_t length)
{
    m_state->digest.update(data, length);
}

void CMd5::final(unsigned char* digest)
{
    m_state->digest.final(digest);
}

void CMd5::hex(char* output)
{
    m_state->digest.hex(output);
}

} // namespace MobileApi

using namespace MobileApi;

int CreateEventEx(COSEvent* event, bool manualReset, bool initialState)
{
    if (event == nullptr) {
        return -1;
    }
    // Drops just this object's share of an earlier event; copies keep theirs.
    event->m_handle = std::make_shared<EventState>(manualReset, initialState);
    event->m_manualReset = manualReset;
    event->m_valid = true;
    return 0;
}

void CloseEventEx(COSEvent* event)
{
    if (event != nullptr && event->m_valid) {
        event->m_handle.reset();
        event->m_valid = false;
    }
}

int SetEventEx(COSEvent* event)
{
    if (event == nullptr || !event->m_valid) {
        return 0;
    }
    event->m_handle->set();
    return 1;
}

int WaitForSingleObjectEx_Event(COSEvent* event, unsigned int milliseconds)
{
    if (event == nullptr || !event->m_valid) {
        return -1;
    }
    return event->m_handle->wait(milliseconds);
}

int CreateThreadEx(COSThread* thread, unsigned int stackSize, ThreadRoutine routine, void* parameter, unsigned int,
                   unsigned long* threadId)
{
    if (thread == nullptr) {
        return -1;
    }
    // Cleared first, so each failure below leaves the handle invalid; a thread started earlier
    // through it runs on.
    thread->m_handle.reset();
    thread->m_valid = false;
    if (routine == nullptr) {
        return -1;
    }
    auto state = std::make_shared<ThreadState>(routine, parameter);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nobody joins these threads: detached, they free their own resources, and waiting goes
    // through the finished flag instead.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        // A size the system refuses leaves the attributes, and so the default stack, as they are.
        pthread_attr_setstacksize(&attributes, stackSize);
    }
    // pthread_create passes a single pointer, so the share travels in a heap holder: run deletes
    // it, or the failure branch below when no thread started.
    auto* holder = new std::shared_ptr<ThreadState>(state);
    pthread_t handle;
    int failed = pthread_create(&handle, &attributes, &ThreadState::run, holder);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        delete holder;
        return -1;
    }
    std::unique_lock<std::mutex> guard(state->lock);
    // Waits until run has stored its id and handle, so threadId can be filled and the caller may
    // terminate at once. The routine may already be running, or done, on return.
    state->changed.wait(guard, [&] { return state->started; });
    if (threadId != nullptr) {
        *threadId = state->threadId;
    }
    guard.unlock();
    thread->m_handle = state;
    thread->m_valid = true;
    return 0;
}

void CloseThreadEx(COSThread* thread)
{
    if (thread != nullptr && thread->m_valid) {
        thread->m_handle.reset();
        thread->m_valid = false;
    }
}

// Linux stops a single thread only by cancelling it: the routine ends at its
// next cancellation point (a wait, a sleep, a read or write), unwinding its
// frames; one that never reaches such a point runs on.
int TerminateThreadEx(COSThread* thread, unsigned long exitCode)
{
    if (thread == nullptr || !thread->m_valid) {
        return 0;
    }
    ThreadState& state = *thread->m_handle;
    // Held through pthread_cancel: finished cannot become true meanwhile, so the detached thread
    // still exists and its handle is valid.
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.finished) {
        return 0;
    }
    // Stored before the cancel, because the unwinding thread reads it.
    state.terminateCode = exitCode;
    return pthread_cancel(state.handle) == 0 ? 1 : 0;
}

int WaitForSingleObjectEx_Thread(COSThread* thread, unsigned int milliseconds)
{
    if (thread == nullptr || !thread->m_valid) {
        return -1;
    }
    return thread->m_handle->wait(milliseconds);
}

unsigned long GetTickCountEx(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12000 + 345 = 12345; the rest below a millisecond is dropped.
    return static_cast<unsigned long>(now.tv_sec) * 1000UL + static_cast<unsigned long>(now.tv_nsec / 1000000);
}

int32_t InterlockedIncrementEx(volatile int32_t* value)
{
    return value != nullptr ? __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST) : 0;
}

int32_t InterlockedDecrementEx(volatile int32_t* value)
{
    return value != nullptr ? __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST) : 0;
}

int32_t InterlockedSetEx(volatile int32_t* target, int32_t value)
{
    if (target == nullptr) {
        return 0;
    }
    __atomic_store_n(target, value, __ATOMIC_SEQ_CST);
    // The value just stored, not a fresh read, which another thread may have changed by then.
    return value;
}

void md5_hexstr_Low(const void* data, size_t length, char* output)
{
    // A digest object of its own for each call, so callers share no state here.
    Orvik::Utils::CMd5 digest;
    digest.update(data, length);
    digest.hex(output);
}
