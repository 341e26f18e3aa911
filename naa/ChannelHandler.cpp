#include "naa/ChannelHandler.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Infra3/Time.h"
#include "naa/NaaLog.h"
#include "naa/StreamChannel.h"

namespace {

const char naaLogSource[] = ".\\Src\\Assistance\\Assistance";

} // namespace

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

const int64_t driftSlots = 20;

} // namespace

void CPassGrid::align(uint64_t nowUs, int32_t slotUs)
{
    uint64_t slot = static_cast<uint64_t>(slotUs);
    m_baseTime = nowUs / slot * slot;
    m_passCount = 0;
}

void CPassGrid::resumeAt(uint64_t passUs, int32_t slotUs)
{
    // Pass 1 of the new count is this one, at baseTime + slot.
    m_baseTime = passUs - static_cast<uint64_t>(slotUs);
    m_passCount = 0;
}

uint64_t CPassGrid::nextPassAfter(uint64_t nowUs, int32_t slotUs)
{
    uint64_t slot = static_cast<uint64_t>(slotUs);
    return (nowUs / slot + 1) * slot;
}

int64_t CPassGrid::sleepAfterPass(uint64_t nowUs, int32_t slotUs)
{
    // 64 bits throughout: passCount × slot leaves 32 bits after half an hour at 5 ms.
    int64_t remaining = static_cast<int64_t>(m_baseTime) + (static_cast<int64_t>(m_passCount) + 1) * slotUs -
                        static_cast<int64_t>(nowUs);
    int64_t limit = driftSlots * slotUs;
    if (remaining < -limit || remaining > limit) {
        align(nowUs, slotUs);
        return slotUs;
    }
    return remaining;
}

CPassWake::CPassWake(int32_t slotUs) : m_slotUs(slotUs)
{
    m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (m_timer < 0) {
        char text[128];
        NAA_LOG(Infra::printLevelWarn, "channel handler without a wake timer (%s): it passes every slot\n",
                strerror_r(errno, text, sizeof(text)));
    }
}

CPassWake::~CPassWake()
{
    if (m_timer >= 0) {
        ::close(m_timer);
    }
}

void CPassWake::setTimerLocked(uint64_t atUs)
{
    // The pool's clock counts from the process start: the timer is set by
    // the time left, and a time already past (or 0) fires at once.
    int64_t leftUs = static_cast<int64_t>(atUs) - static_cast<int64_t>(Infra::CTime::monotonicMicroseconds());
    itimerspec spec = {};
    if (leftUs > 0) {
        spec.it_value.tv_sec = static_cast<time_t>(leftUs / 1000000);
        spec.it_value.tv_nsec = static_cast<long>(leftUs % 1000000) * 1000;
    } else {
        spec.it_value.tv_nsec = 1;
    }
    timerfd_settime(m_timer, 0, &spec, nullptr);
}

void CPassWake::wake()
{
    // Orders the caller's stored change before the look at the state (and
    // the handler's state before its last look at the channels).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_state.load(std::memory_order_relaxed) != stateAsleep) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state.load(std::memory_order_relaxed) != stateAsleep) {
        return;
    }
    m_wakeAt = CPassGrid::nextPassAfter(Infra::CTime::monotonicMicroseconds(), m_slotUs);
    setTimerLocked(m_wakeAt);
    m_state.store(stateWoken, std::memory_order_relaxed);
}

void CPassWake::pushChain(CPassReady* first, CPassReady* last)
{
    CPassReady* head = m_ready.load(std::memory_order_relaxed);
    do {
        last->next = head;
    } while (!m_ready.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
}

void CPassWake::markReady(CPassReady& ready)
{
    if (!ready.queued.exchange(true, std::memory_order_acq_rel)) {
        pushChain(&ready, &ready);
    }
    wake();
}

void CPassWake::requeue(CPassReady& ready)
{
    if (!ready.queued.exchange(true, std::memory_order_acq_rel)) {
        pushChain(&ready, &ready);
    }
}

CPassReady* CPassWake::takeReady()
{
    // Newest first, as pushed: the walk that would turn it round reads
    // every channel's node one after the other before any is served.
    return m_ready.exchange(nullptr, std::memory_order_acquire);
}

void CPassWake::unlink(CPassReady& ready)
{
    if (!ready.queued.load(std::memory_order_acquire)) {
        return;
    }
    // Only this thread takes from the list: what it takes now, less the
    // channel, goes back (pushes meanwhile land in front of it).
    CPassReady* first = nullptr;
    CPassReady* last = nullptr;
    for (CPassReady* taken = takeReady(); taken != nullptr;) {
        CPassReady* next = taken->next;
        if (taken != &ready) {
            taken->next = nullptr;
            (last == nullptr ? first : last->next) = taken;
            last = taken;
        }
        taken = next;
    }
    if (first != nullptr) {
        pushChain(first, last);
    }
    ready.queued.store(false, std::memory_order_release);
}

void CPassWake::beginSleep()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_state.load(std::memory_order_relaxed) == stateStopped) {
            return;
        }
        m_state.store(stateAsleep, std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void CPassWake::cancelSleep()
{
    std::lock_guard<std::mutex> guard(m_lock);
    int state = m_state.load(std::memory_order_relaxed);
    if (state == stateWoken) {
        // The thread passes on its own grid: the wake's setting would only
        // come back as a spare pass in a later sleep.
        itimerspec off = {};
        timerfd_settime(m_timer, 0, &off, nullptr);
        m_wakeAt = 0;
    }
    if (state != stateStopped) {
        m_state.store(stateAwake, std::memory_order_relaxed);
    }
}

uint64_t CPassWake::sleep()
{
    uint64_t expirations = 0;
    ssize_t n;
    do {
        n = read(m_timer, &expirations, sizeof(expirations));
    } while (n < 0 && errno == EINTR);
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t at = m_wakeAt;
    m_wakeAt = 0;
    if (m_state.load(std::memory_order_relaxed) == stateStopped) {
        return 0;
    }
    m_state.store(stateAwake, std::memory_order_relaxed);
    return n == static_cast<ssize_t>(sizeof(expirations)) ? at : 0;
}

void CPassWake::stop()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.store(stateStopped, std::memory_order_relaxed);
    if (m_timer >= 0) {
        setTimerLocked(0);
    }
}

void CPassWake::restart()
{
    std::lock_guard<std::mutex> guard(m_lock);
    itimerspec off = {};
    if (m_timer >= 0) {
        timerfd_settime(m_timer, 0, &off, nullptr);
    }
    m_wakeAt = 0;
    m_state.store(stateAwake, std::memory_order_relaxed);
}

// The handlers share the slot boundaries rather than spreading over the slot
// by their index: handlers woken by one burst of pushes pass together, and
// their peers read what they send in one wake-up instead of one per handler
// (NaaStreamChannelBench, 16 channels: about 17 thread switches per 10 ms
// burst with the spread grid, 11 with the shared one).
CChannelHandler::CChannelHandler(int priority, int policy, int /*index*/, int count)
    : Infra::CThread("ChannelHandler", priority, policy),
      m_threadCount(count),
      m_wake(std::make_shared<CPassWake>(10000))
{
}

CChannelHandler::~CChannelHandler()
{
    // The items go with the members, so the body must have left first.
    stop();
    while (!isThreadOver()) {
        sleepMs(1);
    }
}

void CChannelHandler::stop()
{
    if (looping()) {
        cancelThread();
    }
    m_wake->stop();
}

int CChannelHandler::addChannel(const Memory::TSharedPtr<CStreamChannel>& channel, const ChannelProc& proc,
                                const ChannelDumpProc& dumpProc)
{
    std::unique_ptr<StreamChannel> item(new StreamChannel);
    item->channel = channel;
    item->proc = proc;
    item->dumpProc = dumpProc;
    item->ownReady.item = item.get();
    // Its pushes and its close wake this handler from here on.
    item->ready = channel ? &channel->servedBy(m_wake, item.get()) : &item->ownReady;
    CPassReady* ready = item->ready;
    Infra::CGuard guard(m_mutex);
    item->index = static_cast<int32_t>(m_items.size());
    m_items.push_back(std::move(item));
    // Served at the handler's next slot, whether or not it sleeps.
    m_wake->markReady(*ready);
    if (m_items.size() != 1) {
        return 0;
    }
    // The thread ended with its last channel (or never ran): start it anew.
    int32_t slotUs = m_wake->slotUs();
    bool started = false;
    if (slotUs > 0 && m_threadCount > 0) {
        m_grid.align(Infra::CTime::monotonicMicroseconds(), slotUs);
        m_wake->restart();
        started = CreateThread();
    }
    if (!started) {
        NAA_LOG(Infra::printLevelError, "channel handler thread failed to start, slot:%dus threads:%d\n", slotUs,
                m_threadCount);
        // Left in the list, it makes each later channel here an append that starts no thread: none served.
        m_wake->unlink(*ready);
        if (channel) {
            channel->servedBy(std::shared_ptr<CPassWake>(), nullptr);
        }
        removeItem(m_items.size() - 1);
        return -1;
    }
    return 0;
}

void CChannelHandler::dumpChannels()
{
    Infra::CGuard guard(m_mutex);
    for (const std::unique_ptr<StreamChannel>& item : m_items) {
        if (!item->dumpProc.empty()) {
            item->dumpProc();
        }
    }
}

int CChannelHandler::channelCount()
{
    Infra::CGuard guard(m_mutex);
    return static_cast<int>(m_items.size());
}

void CChannelHandler::removeItem(size_t i)
{
    m_items.back()->index = static_cast<int32_t>(i);
    m_items[i] = std::move(m_items.back());
    m_items.pop_back();
}

void CChannelHandler::threadProc()
{
    while (looping()) {
        m_grid.countPass();
        // The channels that became ready since the last pass. Only this
        // thread removes items, so each item outlives its call; a push
        // meanwhile puts its channel in the list for the next pass.
        CPassReady* ready = m_wake->takeReady();
        m_leftIdle.clear();
        while (ready != nullptr) {
            CPassReady* next = ready->next;
            StreamChannel* item = static_cast<StreamChannel*>(ready->item);
            // Out of the list before the tick: what the tick does not see
            // puts the channel back.
            ready->queued.store(false, std::memory_order_seq_cst);
            int keep = 0;
            item->proc(keep);
            ready = next;
            if (keep != 0) {
                // A frame in hand or queued, or no channel: the next pass too.
                if (!item->channel || !item->channel->idle()) {
                    m_wake->requeue(*item->ready);
                } else {
                    m_leftIdle.push_back(item);
                }
                continue;
            }
            // Closed: nothing puts it in the list again.
            m_wake->unlink(*item->ready);
            m_mutex.lock();
            removeItem(static_cast<size_t>(item->index));
            if (m_items.empty()) {
                // The next addChannel starts the thread again.
                cancelThread();
                m_mutex.unlock();
                return;
            }
            m_mutex.unlock();
        }
        // Sleeping while every channel is idle is kept for speed: a handler
        // with channels passing every slot makes 200 thread switches a second
        // at the server's 5 ms slot, idle or not (sixteen idle strategies on
        // eight handlers: 400 switches per handler in two seconds, now none;
        // the pool's switches per frame are NaaStreamChannelBench's counters).
        if (m_wake->usable() && !m_wake->hasReady()) {
            // Asleep first, then the last look: a push the look misses
            // finds the handler asleep and sets its wake.
            m_wake->beginSleep();
            // The channels this pass left idle are looked at once more, as
            // at a pass: one that has something now goes back in the list.
            for (StreamChannel* item : m_leftIdle) {
                if (!item->channel->idle()) {
                    m_wake->requeue(*item->ready);
                }
            }
            if (!m_wake->hasReady()) {
                uint64_t passUs = m_wake->sleep();
                if (passUs != 0) {
                    // The wake's slot is this grid's: the pass is due now.
                    m_grid.resumeAt(passUs, m_wake->slotUs());
                    continue;
                }
                if (!looping()) {
                    return;
                }
                // The timer failed: on as if the handler had not slept.
            } else {
                m_wake->cancelSleep();
            }
        }
        int64_t sleepUs = m_grid.sleepAfterPass(Infra::CTime::monotonicMicroseconds(), m_wake->slotUs());
        if (sleepUs >= 1000) {
            sleepMs(static_cast<int>(sleepUs / 1000));
        }
    }
}

} // namespace NetAutoAdaptor
} // namespace Orvik
