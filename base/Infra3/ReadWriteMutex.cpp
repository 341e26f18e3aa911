/*
 * Implements both priorities of the lock as counters under one plain mutex. That mutex is held
 * only while counters change or are tested, not while a caller owns the lock, so ownership lives
 * in the counters alone. Entering waits on a condition variable until the counters allow it, and
 * leaving changes them and wakes whoever may go next. Because leave serves readers and writers
 * alike, it reads from the counters which kind of hold to give up, so a successful enter must be
 * paired with exactly one leave.
 */
#include "base/Infra3/ReadWriteMutex.h"

#include <condition_variable>
#include <mutex>
#include <new>

#include "base/Infra3/Print.h"
#include "base/Infra3/Thread.h"

namespace Orvik {
namespace Infra {

namespace {

// One above the largest 16-bit reader count, so a comparison tells readers from a writer. Fewer
// than 65536 readers may hold at once, or their count would read as a writer.
const unsigned int writerHold = 0x10000;

} // namespace

struct CReadWriteMutex::Internal {
    int priority = priorityDefault;
    std::mutex guard;

    // Priority 0: a writer that has arrived keeps the gate shut for new
    // readers and writers while it waits for the readers to leave.
    int readers = 0;
    bool writerArrived = false;
    bool writerHolds = false;
    std::condition_variable gateOpen;
    std::condition_variable readersGone;

    // Priority 1: the low 16 bits of hold count the reading holders,
    // writerHold marks a writer; grants are the hand-overs to waiting writers.
    int waitingWriters = 0;
    int waitingReaders = 0;
    unsigned int hold = 0;
    int grants = 0;
    std::condition_variable readerEvent;
    std::condition_variable writerSemaphore;

    // An unknown priority value runs as priority 0, since only an exact match selects the other
    // scheme.
    bool writeFirst() const { return priority == priorityWriteFirst; }
};

CReadWriteMutex::CReadWriteMutex() : m_internal(new (std::nothrow) Internal)
{
    INFRA_ASSERT(m_internal);
}

CReadWriteMutex::CReadWriteMutex(RWPriority priority) : m_internal(new (std::nothrow) Internal)
{
    INFRA_ASSERT(m_internal);
    m_internal->priority = priority;
    if (priority != priorityDefault && priority != priorityWriteFirst) {
        printWarn("[%s:%d] this:%p tid:%d, Input rwpriority level error, priorityDefault used!\n", __FILE__, __LINE__,
                  static_cast<void*>(this), CThread::getCurrentThreadID());
    }
}

CReadWriteMutex::~CReadWriteMutex()
{
    Internal* s = m_internal;
    if (!s->writeFirst()) {
        if (s->readers > 0) {
            printError("has lock Read count(%d), maybe err\n", s->readers);
        } else if (s->writerHolds) {
            printError("has lock write, maybe err\n");
        }
    }
    delete s;
}

bool CReadWriteMutex::enterReading()
{
    Internal* s = m_internal;
    std::unique_lock<std::mutex> lock(s->guard);
    if (!s->writeFirst()) {
        s->gateOpen.wait(lock, [s] { return !s->writerArrived; });
        ++s->readers;
        return true;
    }
    if (s->waitingWriters == 0 && s->hold != writerHold) {
        ++s->hold;
        return true;
    }
    ++s->waitingReaders;
    s->readerEvent.wait(lock, [s] { return s->waitingWriters == 0 && s->hold != writerHold; });
    --s->waitingReaders;
    ++s->hold;
    return true;
}

bool CReadWriteMutex::enterWriting()
{
    Internal* s = m_internal;
    std::unique_lock<std::mutex> lock(s->guard);
    if (!s->writeFirst()) {
        s->gateOpen.wait(lock, [s] { return !s->writerArrived; });
        s->writerArrived = true;
        // With the gate already shut, the reader count can only fall from here on. The gate also
        // admits a single writer to this wait, so notify_one in leave is enough.
        s->readersGone.wait(lock, [s] { return s->readers == 0; });
        s->writerHolds = true;
        return true;
    }
    if (s->hold == 0) {
        s->hold = writerHold;
        return true;
    }
    ++s->waitingWriters;
    // The leaving thread has already set hold and lowered waitingWriters, so the woken writer only
    // uses up a grant. Counting grants keeps a hand-over from being lost if it is signalled before
    // the wait begins.
    s->writerSemaphore.wait(lock, [s] { return s->grants > 0; });
    --s->grants;
    return true;
}

bool CReadWriteMutex::leave()
{
    Internal* s = m_internal;
    std::unique_lock<std::mutex> lock(s->guard);
    if (!s->writeFirst()) {
        if (s->readers > 0) {
            if (--s->readers == 0) {
                s->readersGone.notify_one();
            }
            return true;
        }
        if (s->writerHolds) {
            s->writerHolds = false;
            s->writerArrived = false;
            // Readers and writers wait at the same gate, so all are woken; the first writer to get
            // the guard shuts it again.
            s->gateOpen.notify_all();
            return true;
        }
        lock.unlock();
        printError("No lock, maybe err\n");
        return false;
    }
    // With hold 2 and one writer waiting, the first leave makes hold 1; the second makes it
    // 0x10000, with waitingWriters 0 and grants 1.
    if (s->hold >= 1 && s->hold < writerHold) {
        --s->hold;
        if (s->hold == 0 && s->waitingWriters > 0) {
            // The lock passes to one waiting writer without ever being free.
            --s->waitingWriters;
            s->hold = writerHold;
            ++s->grants;
            s->writerSemaphore.notify_one();
        }
        return true;
    }
    if (s->hold == writerHold) {
        // hold stays at writerHold during this hand-over, so waiting readers remain shut out until
        // no writer is queued.
        if (s->waitingWriters > 0) {
            --s->waitingWriters;
            ++s->grants;
            s->writerSemaphore.notify_one();
        } else {
            s->hold = 0;
            if (s->waitingReaders > 0) {
                s->readerEvent.notify_all();
            }
        }
        return true;
    }
    return false;
}

} // namespace Infra
} // namespace Orvik
