/*
 * Moves each record through one life: NewEvent hands it out blank, Insert makes it live and
 * visible to Find, Kill marks it dead, and a later Find or Walk over its bucket unlinks and
 * recycles it. Death and removal are split because a dead record may still sit in the ready queue,
 * so the memory is reused only once its ready word is zero. Readiness comes from epoll through
 * Wait or Poll, time-outs from an ordered map through PopDue, and PopEvent returns queued records
 * locked. The message queue at the end is a separate growing ring.
 */
#include "net/NetFramework/NList.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace Orvik {
namespace NetFramework {

namespace {

// Time-out, dispatching and close bits are ignored, so a mask holding only those yields 0, which
// callers take as nothing to watch. Mask 3 gives POLLIN | POLLOUT.
short pollEvents(uint32_t mask)
{
    short events = 0;
    if ((mask & CNEvent::maskRead) != 0) {
        events |= POLLIN;
    }
    if ((mask & CNEvent::maskWrite) != 0) {
        events |= POLLOUT;
    }
    if ((mask & CNEvent::maskException) != 0) {
        events |= POLLPRI;
    }
    return events;
}

} // namespace

// The lock and timeSlot are left alone; timeSlot means something only while timeQueued is true.
void CNEvent::reset()
{
    key = 0;
    alive = false;
    handle = 0;
    inSets = false;
    ready = 0;
    activeMask = 0;
    interest = 0;
    start = 0;
    interval = 0;
    handler = nullptr;
    handlerId = 0;
    steady = false;
    watched = false;
    timeListed = false;
    timeQueued = false;
    bucketNext = nullptr;
    bucketPrev = nullptr;
    queueNext = nullptr;
}

// A record has a single queueNext link, so it can be in just one of the ready, deferred and free
// queues at a time; pushing it while it is still queued would break the chain.
void CNList::Queue::push(CNEvent* ev)
{
    ev->queueNext = nullptr;
    if (tail != nullptr) {
        tail->queueNext = ev;
    } else {
        head = ev;
    }
    tail = ev;
    ++count;
}

CNEvent* CNList::Queue::pop()
{
    CNEvent* ev = head;
    if (ev == nullptr) {
        return nullptr;
    }
    head = ev->queueNext;
    if (head == nullptr) {
        tail = nullptr;
    }
    ev->queueNext = nullptr;
    --count;
    return ev;
}

CNList::CNList(int capacity) : m_epoll(epoll_create1(EPOLL_CLOEXEC)), m_capacity(capacity) {}

// m_all holds every record ever allocated, so this frees them whichever bucket or queue they are
// in. No other thread may be using the table by then.
CNList::~CNList()
{
    if (m_epoll >= 0) {
        ::close(m_epoll);
    }
    for (CNEvent* ev : m_all) {
        delete ev;
    }
}

// Positive keys share a bucket in groups of four and negative ones in groups of 256: 4 to 7 fall
// in bucket 1, 400 wraps to bucket 0, and -512 falls in bucket 2.
int CNList::BucketOf(int key)
{
    if (key > 0) {
        return (key / 4) % bucketCount;
    }
    if (key < 0) {
        return (key / -256) % bucketCount;
    }
    return 0;
}

// A dead record with the same key does not end the search, since Insert may have appended a live
// successor behind it. The caller must unlock the result.
CNEvent* CNList::Find(int key)
{
    Bucket& bucket = m_buckets[BucketOf(key)];
    Infra::CGuard guard(bucket.lock);
    CNEvent* ev = bucket.head;
    while (ev != nullptr) {
        // Keys do not change while a record is in a bucket.
        CNEvent* next = ev->bucketNext;
        if (ev->key == key) {
            ev->lock.lock();
            if (ev->alive) {
                return ev;
            }
            ev->lock.unlock();
            dropIfDead(bucket, ev);
        }
        ev = next;
    }
    return nullptr;
}

// A nonzero ready word keeps the record linked, because the ready queue may still point to it.
// Once both tests pass, the bucket lock held by the caller keeps others from reaching it through
// the bucket during unlinking.
bool CNList::dropIfDead(Bucket& bucket, CNEvent* ev)
{
    {
        Infra::CGuard guard(ev->lock);
        if (ev->alive || ev->ready != 0) {
            return false;
        }
    }
    if (ev->bucketPrev != nullptr) {
        ev->bucketPrev->bucketNext = ev->bucketNext;
    } else {
        bucket.head = ev->bucketNext;
    }
    if (ev->bucketNext != nullptr) {
        ev->bucketNext->bucketPrev = ev->bucketPrev;
    } else {
        bucket.tail = ev->bucketPrev;
    }
    RecycleEvent(ev);
    return true;
}

CNEvent* CNList::NewEvent()
{
    std::lock_guard<std::mutex> guard(m_freeLock);
    CNEvent* ev = m_free.pop();
    if (ev == nullptr) {
        ev = new CNEvent;
        m_all.push_back(ev);
    }
    ev->reset();
    return ev;
}

void CNList::RecycleEvent(CNEvent* ev)
{
    ev->reset();
    std::lock_guard<std::mutex> guard(m_freeLock);
    m_free.push(ev);
}

// The bucket lock is held from the duplicate check to the linking, so two threads cannot both
// insert one key. On either refusal the record stays unlinked and not alive, and still belongs to
// the caller.
CNList::InsertResult CNList::Insert(CNEvent* ev)
{
    Bucket& bucket = m_buckets[BucketOf(ev->key)];
    Infra::CGuard guard(bucket.lock);
    for (CNEvent* other = bucket.head; other != nullptr; other = other->bucketNext) {
        if (other->key == ev->key) {
            Infra::CGuard otherGuard(other->lock);
            if (other->alive) {
                return keyTaken;
            }
        }
    }
    Infra::CGuard record(ev->lock);
    if (ev->key > 0) {
        std::lock_guard<std::mutex> sets(m_setLock);
        if (m_sockets >= m_capacity) {
            return tableFull;
        }
        ++m_sockets;
    }
    ev->alive = true;
    ev->bucketNext = nullptr;
    ev->bucketPrev = bucket.tail;
    if (bucket.tail != nullptr) {
        bucket.tail->bucketNext = ev;
    } else {
        bucket.head = ev;
    }
    bucket.tail = ev;
    AddToSets(ev);
    SyncTimeout(ev);
    return inserted;
}

void CNList::Kill(CNEvent* ev)
{
    // Makes a second call harmless; otherwise the socket count would drop twice.
    if (!ev->alive) {
        return;
    }
    ev->alive = false;
    RemoveFromSets(ev);
    unqueueTimeout(ev);
    if (ev->key > 0) {
        std::lock_guard<std::mutex> sets(m_setLock);
        --m_sockets;
    }
}

void CNList::AddToSets(CNEvent* ev)
{
    short events = pollEvents(ev->activeMask);
    // A dispatching record is kept out so that its handle is not reported again while its event is
    // queued or running.
    if (ev->handle <= 0 || events == 0 || (ev->activeMask & CNEvent::maskDispatching) != 0) {
        RemoveFromSets(ev);
        return;
    }
    ev->inSets = true;
    arm(ev, events);
}

// The record's lock orders the calls for one handle. A handle that was closed
// and opened again left the epoll instance with its old file, so either
// operation may need the other one.
void CNList::arm(CNEvent* ev, short events)
{
    struct epoll_event request = {};
    request.events = static_cast<uint32_t>(static_cast<unsigned short>(events));
    if (!ev->steady) {
        request.events |= EPOLLONESHOT;
    }
    request.data.fd = ev->handle;
    // A one-shot report leaves the handle registered but disarmed, so re-arming it is a modify,
    // not an add.
    int first = ev->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int result = epoll_ctl(m_epoll, first, ev->handle, &request);
    if (result != 0 && (errno == ENOENT || errno == EEXIST)) {
        result = epoll_ctl(m_epoll, first == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, ev->handle, &request);
    }
    // A handle that is no longer open is never reported.
    ev->watched = result == 0;
}

void CNList::RemoveFromSets(CNEvent* ev)
{
    TakeFromSets(ev);
    if (ev->watched) {
        ev->watched = false;
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, ev->handle, nullptr);
    }
}

// Leaves watched set, as the registration still exists in epoll; the next arm can then modify it.
void CNList::TakeFromSets(CNEvent* ev)
{
    ev->inSets = false;
}

int CNList::Wait(std::vector<struct epoll_event>& reports, int64_t timeoutUs)
{
    if (reports.empty()) {
        reports.resize(256);
    }
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    timeout.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
    int max = static_cast<int>(reports.size());
    int n = epoll_pwait2(m_epoll, reports.data(), max, &timeout, nullptr);
    if (n < 0 && errno == ENOSYS) {
        // Kernels before 5.11: whole milliseconds, rounded up so that a
        // time-out is never looked at before it is due.
        n = epoll_wait(m_epoll, reports.data(), max, static_cast<int>((timeoutUs + 999) / 1000));
    }
    // Growth doubles from 256 and stops at 65536. Resizing keeps the n reports already filled in.
    if (n == max && max < 65536) {
        // A full batch: take more at once next time.
        reports.resize(reports.size() * 2);
    }
    return n;
}

int CNList::Poll(struct epoll_event* reports, int count)
{
    return epoll_wait(m_epoll, reports, count, 0);
}

uint32_t CNList::PollNow(CNEvent* ev)
{
    struct pollfd fd = {ev->handle, pollEvents(ev->activeMask), 0};
    if (fd.events == 0 || poll(&fd, 1, 0) != 1 || (fd.revents & POLLNVAL) != 0) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<unsigned short>(fd.revents));
}

void CNList::SyncTimeout(CNEvent* ev)
{
    bool armed = (ev->activeMask & CNEvent::maskTimeout) != 0 && ev->interval > 0;
    // Records that never use time-outs return here without touching the shared time-out lock.
    if (!armed && !ev->timeListed) {
        return;
    }
    ev->timeListed = armed;
    std::lock_guard<std::mutex> guard(m_timeLock);
    // PopDue may have taken the entry already, leaving timeListed true but timeQueued false;
    // erasing timeSlot then would use an invalid iterator.
    if (ev->timeQueued) {
        m_timeouts.erase(ev->timeSlot);
        ev->timeQueued = false;
    }
    if (armed) {
        ev->timeSlot = m_timeouts.emplace(ev->start + ev->interval, ev);
        ev->timeQueued = true;
    }
}

void CNList::unqueueTimeout(CNEvent* ev)
{
    if (!ev->timeListed) {
        return;
    }
    ev->timeListed = false;
    std::lock_guard<std::mutex> guard(m_timeLock);
    if (ev->timeQueued) {
        m_timeouts.erase(ev->timeSlot);
        ev->timeQueued = false;
    }
}

// Hands out keys, not records: the lock order forbids taking a record lock here, and a record may
// die once the time-out lock is released. Find on the key copes with both.
void CNList::PopDue(int64_t limit, std::vector<int32_t>& keys)
{
    std::lock_guard<std::mutex> guard(m_timeLock);
    auto it = m_timeouts.begin();
    while (it != m_timeouts.end() && it->first <= limit) {
        CNEvent* ev = it->second;
        ev->timeQueued = false;
        keys.push_back(ev->key);
        it = m_timeouts.erase(it);
    }
}

int64_t CNList::NextDue()
{
    std::lock_guard<std::mutex> guard(m_timeLock);
    return m_timeouts.empty() ? INT64_MAX : m_timeouts.begin()->first;
}

void CNList::CopySets(std::vector<struct pollfd>& working)
{
    working.clear();
    Walk([&working](CNEvent* ev) {
        if (ev->inSets) {
            working.push_back(pollfd{ev->handle, pollEvents(ev->activeMask), 0});
        }
    });
}

int CNList::SocketCount()
{
    std::lock_guard<std::mutex> guard(m_setLock);
    return m_sockets;
}

void CNList::PushReady(CNEvent* ev)
{
    {
        std::lock_guard<std::mutex> guard(m_readyLock);
        m_ready.push(ev);
        m_readyCount.store(m_ready.count, std::memory_order_relaxed);
    }
    m_readyCond.notify_one();
}

CNEvent* CNList::PopEvent()
{
    CNEvent* ev;
    {
        std::unique_lock<std::mutex> guard(m_readyLock);
        m_readyCond.wait(guard, [this] { return m_ready.head != nullptr; });
        ev = m_ready.pop();
        m_readyCount.store(m_ready.count, std::memory_order_relaxed);
    }
    ev->lock.lock();
    if (ev->alive) {
        return ev;
    }
    // Now off the queue, the dead record can be dropped by the next pass over its bucket.
    ev->ready = 0;
    ev->lock.unlock();
    return nullptr;
}

void CNList::PushDeferred(CNEvent* ev)
{
    std::lock_guard<std::mutex> guard(m_deferredLock);
    m_deferred.push(ev);
}

CNEvent* CNList::PopDeferred()
{
    std::lock_guard<std::mutex> guard(m_deferredLock);
    return m_deferred.pop();
}

int CNList::DeferredCount()
{
    std::lock_guard<std::mutex> guard(m_deferredLock);
    return m_deferred.count;
}

CNMsgList::CNMsgList() : m_ring(64) {}

int CNMsgList::Push(const CNMsg& msg)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_count == m_ring.size()) {
        // Grow in place: the older part of the ring moves to the new end.
        size_t oldSize = m_ring.size();
        m_ring.resize(oldSize * 2);
        // With 64 slots and the head at 3, slots 0 to 2 move to 64 to 66, so the messages run
        // unbroken from 3 and the new one lands in 67.
        for (size_t i = 0; i < m_head; ++i) {
            m_ring[oldSize + i] = m_ring[i];
        }
    }
    m_ring[(m_head + m_count) % m_ring.size()] = msg;
    return static_cast<int>(++m_count);
}

int CNMsgList::Pop(CNMsg& msg)
{
    std::lock_guard<std::mutex> guard(m_lock);
    int before = static_cast<int>(m_count);
    if (m_count == 0) {
        msg = CNMsg();
        return 0;
    }
    msg = m_ring[m_head];
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
    return before;
}

int CNMsgList::Count()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_count);
}

// Compacts in place and keeps the order; kept never passes i, so no unread message is overwritten.
// Removing 5 from destinations 5, 7, 5 leaves 7 at the head and returns 2.
int CNMsgList::RemoveDest(int32_t dest)
{
    std::lock_guard<std::mutex> guard(m_lock);
    size_t kept = 0;
    for (size_t i = 0; i < m_count; ++i) {
        const CNMsg& msg = m_ring[(m_head + i) % m_ring.size()];
        if (msg.dest != dest) {
            m_ring[(m_head + kept) % m_ring.size()] = msg;
            ++kept;
        }
    }
    int removed = static_cast<int>(m_count - kept);
    m_count = kept;
    return removed;
}

} // namespace NetFramework
} // namespace Orvik
