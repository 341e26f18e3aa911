// CNetHandler: the base of every object the reactor calls back (socket
// readiness and inactivity, timers, messages between handlers, the end of a
// handler's life), and the allocator of handler and timer ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace NetFramework {

class CSock;

// Called from any thread, callbacks from the reactor's pool threads.
// Callbacks of one registration (a socket or a timer) never overlap; those of
// different registrations and messages may run at the same time, so a
// subclass guards its own state. The magic lock guards the open/closed state,
// the busy lock the count of running callbacks.
class CNetHandler {
public:
    // Interest mask bits.
    enum { maskRead = 1, maskWrite = 2, maskException = 4 };
    // Message codes sent by the reactor's own classes.
    enum {
        msgSockException = 2, // the socket failed or stayed blocked too long
        msgSendSpace = 4,     // attachment: free bytes
        msgReceiverClosed = 5,
        msgSendDrained = 9,
        msgReceiveStart = 10,
    };

    // Allocates the id and enters the registry: usable at once.
    CNetHandler();
    // Only after the close protocol; normally from handle_closed.
    virtual ~CNetHandler();
    CNetHandler(const CNetHandler&) = delete;
    CNetHandler& operator=(const CNetHandler&) = delete;

    // Results: below 0 disarms the registration's time-out (a timer is
    // destroyed), 0 re-arms it with its interval, above 0 re-arms it with
    // that many microseconds.
    virtual int handle_input(int handle);
    virtual int handle_output(int handle);
    virtual int handle_exception(int handle);
    virtual int handle_input_timeout(int handle);
    virtual int handle_output_timeout(int handle);
    virtual int handle_exception_timeout(int handle);
    virtual int64_t handle_timeout(int timerId);
    // Runs once after Close, when no callback of the handler runs and none
    // will start; where a handler deletes itself. The base keeps the object.
    virtual int handle_closed(CNetHandler* handler);
    virtual int handle_message(int senderId, int msg, int attach);
    // Starts the close protocol (once); an override must make the base run.
    virtual void Close();

    int GetID() const;

    // 0, or -1 when the handler is closed, the socket has no handle, or the
    // reactor cannot watch another socket. Adds mask bits to a registered
    // socket's interest, never removes any; a time-out of 0 or less disarms.
    int RegisterSock(const CSock& sock, int mask, int timeoutUs);
    // Removes interest bits of any registered socket; 0.
    int RemoveSockEvent(const CSock& sock, int mask);
    // 0, or -1 when the socket is not registered by this handler.
    int UnregisterSock(const CSock& sock);
    // The timer id, or -1 when closed; an interval of 0 or less never fires.
    int SetTimer(int64_t intervalUs);
    void DestroyTimer(int timerId);

    // Queued for delivery on a pool thread; works after Close as well.
    void Notify(int destId, int msg, int attach);
    // Delivered by the file threads only.
    void NotifyByFileThread(int destId, int msg, int attach);
    void SetNotifyTarget(int id);
    void NotifyTarget(int msg, int attach);
    void NotifyTargetByFileThread(int msg, int attach);

    // The thread-specific memory pool.
    static void* Alloc(size_t size);
    static void Free(void* block);
    static void* AllocShared(size_t size);
    static void FreeShared(void* block);

private:
    friend class CNetThread;

    bool isOpen() const;
    // Around every callback the reactor runs.
    void raiseBusy();
    // True when the count reached 0 on a handler that is closing; the
    // handler may be gone as soon as this returns.
    bool lowerBusy();
    int busyCount() const;

    struct Internal;
    Internal* m_internal;
};

// Handler, timer and close ids: negative, from a counter times 256, whose low
// byte is a reuse generation. A released id is reused only while more than
// 1024 others wait, so it stays out of use for at least 1024 releases.
// Not locked: its owner guards it.
class CHandlerIdAllocator {
public:
    enum { firstCounter = -100, reuseThreshold = 1024, initialRing = 2048, maxRing = 204800 };

    CHandlerIdAllocator();
    int Allocate();
    // Ids above the first fresh one are ignored; a full ring at its largest
    // drops the id for good.
    void Release(int id);
    void Reset();

private:
    int m_counter;
    std::deque<int> m_released;
};

} // namespace NetFramework
} // namespace Orvik
