// The reactor: one process-wide pool of "NetFramework" threads sharing one
// epoll instance over every registered socket. The thread holding the poll
// token waits in it; when it returns, it turns readiness and due time-outs
// into ready events, hands the token on and runs callbacks like every other
// pool thread; the time-outs it found due it runs itself, one after another,
// unless one of them keeps it busy for long, when the other threads take the
// rest. A socket is armed for one report: from the moment its event is
// found until its callback is done it is out of the set, and the pool thread
// that ran the callback re-arms it, which needs no wake; one that is ready
// again by then stays with that thread, out of the epoll instance, until it
// goes quiet or other work waits. Changes of the wait
// (nearer time-outs, closes) wake the poll through a wake pipe; handler
// messages reach it through a message pipe.
// Any thread. The pool lock guards creation and teardown; the event table
// (CNList) locks its records; the registry, the id allocator, the wait, the
// wake byte and the run list of fired time-outs each have a lock of their own.
#pragma once

#include <cstdint>

#include "base/Infra3/Function.h"

namespace Orvik {
namespace Infra {
class CThreadLite;
}
}

namespace Orvik {
namespace NetFramework {

class CNetHandler;
struct CNMsg;

class CNetThread {
public:
    // First call creates the pool, later calls only count; 0 or -1. A failed
    // creation stays counted.
    static int CreateThreadPool(int threadCount, bool startFileThreads);
    // The last matching call tears everything down.
    static int DestroyThreadPool();
    static int SetThreadPriority(int priority, int policy, int stackSize);
    // Tick of the first set of media receive handlers, in microseconds.
    static int SetRecvInterval(int kind);
    static int GetRecvInterval();
    static void SetLoopTrace(int on);
    // Where loop trace lines go; an empty function object restores stdout.
    typedef Infra::TFunction1<void, const char*> TraceProc;
    static void SetTraceOutput(const TraceProc& output);

    // Delivers one message of the file-thread queue; false when it was empty.
    static bool DeliverFileThreadMessage();

    // The processors this process may run on.
    static int ProcessorCount();
    // Pool threads for a request on a machine with that many processors.
    static int PoolThreadCount(int threadCount, int processors);
    static int ThreadCount();

private:
    friend class CNetHandler;
    class Engine;

    static void raiseBusy(CNetHandler* handler);
    static bool lowerBusy(CNetHandler* handler);
    static int busyCount(CNetHandler* handler);
    // Hands a message to its destination when it is registered.
    static void deliver(const CNMsg& msg);
    static void threadProc(Infra::CThreadLite* thread);

    static int RegisterSock(CNetHandler* handler, int id, int handle, int mask, int64_t timeoutUs);
    static int RemoveSockEvent(int handle, int mask);
    static int UnregisterSock(int id, int handle);
    static int SetTimer(CNetHandler* handler, int id, int64_t intervalUs);
    static void DestroyTimer(int id, int timerId);
    static void Notify(const CNMsg& msg);
    static void NotifyByFileThread(const CNMsg& msg);
    static void CloseHandler(CNetHandler* handler, int id);

    static int AllocateId();
    static void ReleaseId(int id);
    static void EnterRegistry(int id, CNetHandler* handler);
};

// The players' entry: CreateThreadPool (threadCount, flag != 0).
int InitNetFramework(int threadCount, int flag);

} // namespace NetFramework
} // namespace Orvik
