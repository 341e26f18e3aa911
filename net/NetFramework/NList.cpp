#include "net/NetFramework/NList.h"

namespace Orvik {
namespace NetFramework {

namespace {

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
    bucketNext = nullptr;
    bucketPrev = nullptr;
    queueNext = nullptr;
}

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

CNList::CNList(int capacity) : m_capacity(capacity) {}

CNList::~CNList()
{
    for (CNEvent* ev : m_all) {
        delete ev;
    }
}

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
    return inserted;
}

void CNList::Kill(CNEvent* ev)
{
    if (!ev->alive) {
        return;
    }
    ev->alive = false;
    RemoveFromSets(ev);
    if (ev->key > 0) {
        std::lock_guard<std::mutex> sets(m_setLock);
        --m_sockets;
    }
}

void CNList::AddToSets(CNEvent* ev)
{
    short events = pollEvents(ev->activeMask);
    if (ev->handle <= 0 || events == 0 || (ev->activeMask & CNEvent::maskDispatching) != 0) {
        RemoveFromSets(ev);
        return;
    }
    std::lock_guard<std::mutex> guard(m_setLock);
    size_t handle = static_cast<size_t>(ev->handle);
    if (handle >= m_position.size()) {
        m_position.resize(handle + 1, -1);
    }
    if (m_position[handle] >= 0) {
        m_pollSet[static_cast<size_t>(m_position[handle])].events = events;
    } else {
        m_position[handle] = static_cast<int>(m_pollSet.size());
        m_pollSet.push_back(pollfd{ev->handle, events, 0});
    }
    ev->inSets = true;
}

void CNList::RemoveFromSets(CNEvent* ev)
{
    if (!ev->inSets) {
        return;
    }
    ev->inSets = false;
    std::lock_guard<std::mutex> guard(m_setLock);
    size_t handle = static_cast<size_t>(ev->handle);
    int at = m_position[handle];
    m_position[handle] = -1;
    size_t last = m_pollSet.size() - 1;
    if (static_cast<size_t>(at) != last) {
        m_pollSet[static_cast<size_t>(at)] = m_pollSet[last];
        m_position[static_cast<size_t>(m_pollSet[last].fd)] = at;
    }
    m_pollSet.pop_back();
}

void CNList::CopySets(std::vector<struct pollfd>& working)
{
    std::lock_guard<std::mutex> guard(m_setLock);
    working = m_pollSet;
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
    }
    ev->lock.lock();
    if (ev->alive) {
        return ev;
    }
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
