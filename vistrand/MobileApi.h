// Exported helpers of the video component: events, threads, interlocked
// counters and module loading in the shape of the platform calls they stand
// for, and an MD5 object with a one-shot hexadecimal digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vistrand/Export.h"

namespace MobileApi {

// Wait results and the endless time-out.
constexpr int WAIT_OBJECT_0 = 0;
constexpr int WAIT_TIMEOUT = 0x102;
constexpr int WAIT_FAILED = -1;
constexpr unsigned int INFINITE = 0xFFFFFFFF;

// A thread's body; its result is the thread's exit code.
typedef unsigned long (*ThreadRoutine)(void* parameter);

struct EventState;
struct ThreadState;

// An event, with manual or automatic reset. Copies share the event: each
// copy closes only its own share and the event goes with the last one. Any
// thread sets and waits (the event's own lock guards its state); one thread
// at a time uses one handle object.
class VISTRAND_API COSEvent {
public:
    COSEvent();
    virtual ~COSEvent();

    std::shared_ptr<EventState> m_handle;
    bool m_valid;
    bool m_manualReset;
};

// A thread started by CreateThreadEx. Copies share the thread's handle as
// COSEvent copies do; closing a handle never stops the thread.
class VISTRAND_API COSThread {
public:
    COSThread();
    virtual ~COSThread();

    std::shared_ptr<ThreadState> m_handle;
    bool m_valid;
};

// A bare file name or relative path is taken from the program folder, never
// from the library search path; an absolute path is loaded as given.
VISTRAND_API void* LoadLibraryExA(const char* fileName);
VISTRAND_API void* GetProcAddressEx(void* module, const char* name);

// MD5 (RFC 1321). One thread uses an object at a time.
class VISTRAND_API CMd5 {
public:
    CMd5();
    ~CMd5();
    CMd5(const CMd5&) = delete;
    CMd5& operator=(const CMd5&) = delete;

    void init();
    // A null pointer or zero length is ignored; after a finished digest a new one starts.
    void update(const void* data, size_t length);
    // Finishes once and copies the 16 digest bytes.
    void final(unsigned char* digest);
    // 32 lower-case hexadecimal characters, no terminator.
    void hex(char* output);

private:
    struct State;
    State* m_state;
};

} // namespace MobileApi

extern "C" {

// 0 and a valid event, or -1.
VISTRAND_API int CreateEventEx(MobileApi::COSEvent* event, bool manualReset, bool initialState);
VISTRAND_API void CloseEventEx(MobileApi::COSEvent* event);
// 1 once set; 0 for an event that is not valid.
VISTRAND_API int SetEventEx(MobileApi::COSEvent* event);
// WAIT_OBJECT_0 or WAIT_TIMEOUT; -1 for an event that is not valid. An
// automatic-reset event is reset by the wait it ends.
VISTRAND_API int WaitForSingleObjectEx_Event(MobileApi::COSEvent* event, unsigned int milliseconds);

// Starts routine(parameter) on a new thread; a stack size of 0 takes the
// default. The creation flags have no effect. 0 and a valid thread, or -1.
VISTRAND_API int CreateThreadEx(MobileApi::COSThread* thread, unsigned int stackSize,
                                MobileApi::ThreadRoutine routine, void* parameter, unsigned int creationFlags,
                                unsigned long* threadId);
VISTRAND_API void CloseThreadEx(MobileApi::COSThread* thread);
// Asks the thread to end with the exit code: it ends at its next wait,
// sleep, read or write. 1 when asked; 0 for a thread that is not valid or
// has ended already.
VISTRAND_API int TerminateThreadEx(MobileApi::COSThread* thread, unsigned long exitCode);
// WAIT_OBJECT_0 once the routine has returned, or WAIT_TIMEOUT; -1 for a thread that is not valid.
VISTRAND_API int WaitForSingleObjectEx_Thread(MobileApi::COSThread* thread, unsigned int milliseconds);

// Milliseconds of the monotonic clock since system start.
VISTRAND_API unsigned long GetTickCountEx(void);
// Atomic; the new value. 0 for a null pointer.
VISTRAND_API int32_t InterlockedIncrementEx(volatile int32_t* value);
VISTRAND_API int32_t InterlockedDecrementEx(volatile int32_t* value);
VISTRAND_API int32_t InterlockedSetEx(volatile int32_t* target, int32_t value);

} // extern "C"

// The MD5 digest as 32 lower-case hexadecimal characters, no terminator; a
// null pointer or zero length gives the digest of the empty input.
VISTRAND_API void md5_hexstr_Low(const void* data, size_t length, char* output);
