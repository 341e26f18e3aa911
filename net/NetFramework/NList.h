// The reactor's event table: one record per socket registration, timer, pipe
// end, pending close and the select token, in 100 hash buckets; the poll set
// of the watched sockets, an epoll instance (a record's in-sets flag says
// whether its handle is in it); the armed time-outs ordered by due time; the
// ready queue that pool threads take events from; the deferred list of
// pending closes; a free list that recycles records. And CNMsgList, the queue
// of handler messages.
// Any thread. Lock order: bucket lock, then record lock, then the set lock
// (the socket count), the time-out lock, the ready-queue lock, the free-list
// lock or the deferred-list lock.
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace NetFramework {

class CNetHandler;

// Guarded by its lock, except the links, which belong to the list that holds
// the record.
struct CNEvent {
    // Ready word.
    enum { readyRead = 1, readyWrite = 4, readyException = 8, readyTimeout = 0x1000 };
    // Interest and active mask bits.
    enum {
        maskRead = 1,
        maskWrite = 2,
        maskException = 4,
        maskSockets = maskRead | maskWrite | maskException,
        maskTimeout = 8,
        maskDispatching = 0x10, // out of the poll set while its event is queued or running
        maskClose = 0x20,
    };

    int32_t key = 0;
    Infra::CSimpleMutex lock;
    bool alive = false;
    int32_t handle = 0;
    bool inSets = false;
    uint16_t ready = 0;
    uint32_t activeMask = 0;
    uint32_t interest = 0;
    int64_t start = 0;
    int64_t interval = 0;
    CNetHandler* handler = nullptr;
    int32_t handlerId = 0;
    // Stays armed after a report (the pipes); a socket is armed for one
    // report and re-armed when its callback is done.
    bool steady = false;
    bool watched = false; // known to the epoll instance
    bool timeListed = false; // the time-out queue may hold it
    // Guarded by the table's time-out lock.
    bool timeQueued = false;
    std::multimap<int64_t, CNEvent*>::iterator timeSlot;

    CNEvent* bucketNext = nullptr;
    CNEvent* bucketPrev = nullptr;
    CNEvent* queueNext = nullptr; // ready queue, deferred list or free list

    void reset();
};

class CNList {
public:
    enum { bucketCount = 100 };
    // The most sockets the poll set watches at once.
    enum { defaultCapacity = 4096 };

    explicit CNList(int capacity = defaultCapacity);
    ~CNList();
    CNList(const CNList&) = delete;
    CNList& operator=(const CNList&) = delete;

    static int BucketOf(int key);
    // False when the epoll instance could not be made.
    bool Usable() const { return m_epoll >= 0; }

    // A live record with the key, returned locked; null when there is none.
    CNEvent* Find(int key);
    // A cleared record from the free list (or a new one), not in the table.
    CNEvent* NewEvent();
    // A record that is in no bucket and no queue goes back to the free list.
    void RecycleEvent(CNEvent* ev);
    enum InsertResult { inserted, tableFull, keyTaken };
    // Puts a filled record into its bucket, and a socket with interest into
    // the poll set. Nothing is inserted when the table already watches as
    // many sockets as it can, or a live record has the key.
    InsertResult Insert(CNEvent* ev);
    // With the record locked: marks it dead and takes it out of the poll set.
    // The bucket drops it later, once no ready word is pending.
    void Kill(CNEvent* ev);
    // Calls visit for every live record, locked, bucket by bucket.
    template <typename Visit>
    void Walk(Visit visit);

    // With the record locked: the handle joins the poll set with the socket
    // bits of the active mask, or leaves it.
    void AddToSets(CNEvent* ev);
    void RemoveFromSets(CNEvent* ev);
    // With the record locked: a handle that Wait reported leaves the poll
    // set; the epoll instance disarmed it already, unless it is steady.
    void TakeFromSets(CNEvent* ev);
    // The poll set as it is now.
    void CopySets(std::vector<struct pollfd>& working);
    int SocketCount();
    // Waits up to timeoutUs for reports on the poll set; their count, or -1
    // with errno set.
    int Wait(std::vector<struct epoll_event>& reports, int64_t timeoutUs);
    // The same without waiting.
    int Poll(struct epoll_event* reports, int count);
    // With the record locked: what the handle is ready for now among the
    // socket bits of the active mask, as poll reports it; 0 for none, and for
    // a handle that is no longer open, which the epoll instance does not
    // report either.
    uint32_t PollNow(CNEvent* ev);

    // With the record locked: the time-out is queued at its due time (start
    // plus interval) while the active mask arms it, and dropped otherwise.
    void SyncTimeout(CNEvent* ev);
    // Takes the keys of the records due by limit off the queue.
    void PopDue(int64_t limit, std::vector<int32_t>& keys);
    // The earliest due time queued, or INT64_MAX.
    int64_t NextDue();

    // Appends a record to the ready queue.
    void PushReady(CNEvent* ev);
    // Waits for the oldest ready record and returns it locked; null when it
    // died meanwhile (its ready word is then cleared).
    CNEvent* PopEvent();
    // Whether records wait in the ready queue, without its lock: a hint
    // that may be out of date by the time it is read.
    bool ReadyWaiting() const { return m_readyCount.load(std::memory_order_relaxed) != 0; }

    void PushDeferred(CNEvent* ev);
    // The oldest deferred record, or null.
    CNEvent* PopDeferred();
    int DeferredCount();

private:
    struct Bucket {
        Infra::CSimpleMutex lock;
        CNEvent* head = nullptr;
        CNEvent* tail = nullptr;
    };
    struct Queue {
        CNEvent* head = nullptr;
        CNEvent* tail = nullptr;
        int count = 0;
        void push(CNEvent* ev);
        CNEvent* pop();
    };

    // With the bucket locked: unlinks a dead record whose ready word is clear.
    bool dropIfDead(Bucket& bucket, CNEvent* ev);

    Bucket m_buckets[bucketCount];

    void arm(CNEvent* ev, short events);
    void unqueueTimeout(CNEvent* ev);

    int m_epoll = -1;

    std::mutex m_setLock;
    int m_capacity;
    int m_sockets = 0;

    std::mutex m_timeLock;
    std::multimap<int64_t, CNEvent*> m_timeouts;

    std::mutex m_readyLock;
    std::condition_variable m_readyCond;
    Queue m_ready;
    std::atomic<int> m_readyCount{0};

    std::mutex m_deferredLock;
    Queue m_deferred;

    std::mutex m_freeLock;
    Queue m_free;
    std::vector<CNEvent*> m_all;
};

template <typename Visit>
void CNList::Walk(Visit visit)
{
    for (Bucket& bucket : m_buckets) {
        Infra::CGuard guard(bucket.lock);
        CNEvent* ev = bucket.head;
        while (ev != nullptr) {
            CNEvent* next = ev->bucketNext;
            ev->lock.lock();
            if (ev->alive) {
                visit(ev);
                ev->lock.unlock();
            } else {
                ev->lock.unlock();
                dropIfDead(bucket, ev);
            }
            ev = next;
        }
    }
}

// One handler message.
struct CNMsg {
    int32_t sender = 0;
    int32_t dest = 0;
    int32_t msg = 0;
    int32_t attach = 0;
};

// FIFO of messages; any thread, under its own lock.
class CNMsgList {
public:
    CNMsgList();
    // The length after pushing.
    int Push(const CNMsg& msg);
    // The length before popping; an empty record when there was none.
    int Pop(CNMsg& msg);
    int Count();
    // Drops every message for a destination; how many went.
    int RemoveDest(int32_t dest);

private:
    std::mutex m_lock;
    std::vector<CNMsg> m_ring;
    size_t m_head = 0;
    size_t m_count = 0;
};

} // namespace NetFramework
} // namespace Orvik
