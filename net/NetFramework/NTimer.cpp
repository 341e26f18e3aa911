/*
 * Drives a linked list of events from one reactor timer. AddEvent makes an event ready and appends
 * it; Start and Stop only switch its state, and each tick walks the list and calls the running
 * ones. Closing an added event marks it, and a later tick unlinks it and runs the base Close. The
 * list lock may be held while an event's lock is taken, never the reverse, and neither is held
 * during handle_timer_event, so a callback may add, stop or close events.
 */
#include "net/NetFramework/NTimer.h"

#include <vector>

#include "base/Infra3/Print.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Time.h"
#include "net/NetFramework/NetLog.h"

namespace Orvik {
namespace NetFramework {

namespace {

const int64_t shortestTick = 2000;
const int64_t driftPeriods = 20;

int64_t nowUs()
{
    return static_cast<int64_t>(Infra::CTime::monotonicMicroseconds());
}

} // namespace

struct CNTimerEvent::Internal {
    mutable Infra::CSimpleMutex lock;
    CNTimerEvent* next = nullptr;
    int state = stateCreated;
};

CNTimerEvent::CNTimerEvent() : m_internal(new Internal) {}

CNTimerEvent::~CNTimerEvent()
{
    delete m_internal;
}

int CNTimerEvent::handle_timer_event()
{
    return -1;
}

int CNTimerEvent::set_event_ready()
{
    Infra::CGuard guard(m_internal->lock);
    if (m_internal->state != stateCreated) {
        NETFRAMEWORK_ERROR("this timer event already started!\n");
        INFRA_ASSERT(m_internal->state == stateCreated);
    }
    m_internal->state = stateReady;
    return 0;
}

int CNTimerEvent::Start()
{
    Infra::CGuard guard(m_internal->lock);
    switch (m_internal->state) {
    case stateReady:
    case stateStopped:
        m_internal->state = stateRunning;
        return 0;
    case stateCreated:
        NETFRAMEWORK_ERROR("this timer event not ready for start!\n");
        return -1;
    default:
        NETFRAMEWORK_ERROR("this timer event already started!\n");
        INFRA_ASSERT(m_internal->state != stateRunning && m_internal->state != stateClosed);
        return -1;
    }
}

// Only switches the state and does not wait: a callback that a tick has already begun may still be
// running when this returns.
int CNTimerEvent::Stop()
{
    Infra::CGuard guard(m_internal->lock);
    if (m_internal->state != stateRunning) {
        NETFRAMEWORK_ERROR("Can't stop a timer event not in running state!\n");
        return -1;
    }
    m_internal->state = stateStopped;
    return 0;
}

void CNTimerEvent::Close()
{
    {
        Infra::CGuard guard(m_internal->lock);
        // Once added, the event is linked into the timer's list. It is only marked here, because a
        // base Close now could delete it while a tick still walks over it.
        if (m_internal->state != stateCreated) {
            m_internal->state = stateClosed;
            return;
        }
    }
    // Called after the guard's scope ends, since the event and its lock may be deleted once the
    // base Close starts.
    CNetHandler::Close();
}

int CNTimerEvent::GetState() const
{
    Infra::CGuard guard(m_internal->lock);
    return m_internal->state;
}

struct CNTimer::Internal {
    int64_t start = 0;
    int timerId = -1;
    int64_t ticks = 0;
    CNTimerEvent* head = nullptr;
    CNTimerEvent* tail = nullptr;
    Infra::CSimpleMutex listLock;
    int64_t period = 0;

    // With the list lock: unlinks the closed events right after prev (or at
    // the head when prev is null) into closed.
    void unlinkClosed(CNTimerEvent* prev, std::vector<CNTimerEvent*>& closed)
    {
        // Takes a whole run of closed events: with A and B closed and C running, a null prev
        // leaves head at C and moves A and B into closed.
        for (;;) {
            CNTimerEvent* ev = prev != nullptr ? prev->m_internal->next : head;
            if (ev == nullptr || ev->GetState() != CNTimerEvent::stateClosed) {
                return;
            }
            CNTimerEvent* after = ev->m_internal->next;
            if (prev != nullptr) {
                prev->m_internal->next = after;
            } else {
                head = after;
            }
            if (tail == ev) {
                tail = prev;
            }
            ev->m_internal->next = nullptr;
            closed.push_back(ev);
        }
    }
};

CNTimer* CNTimer::Create(int64_t periodUs)
{
    return new CNTimer(periodUs);
}

CNTimer::CNTimer(int64_t periodUs) : m_internal(new Internal)
{
    m_internal->start = nowUs();
    m_internal->period = periodUs;
    m_internal->timerId = SetTimer(periodUs);
}

CNTimer::~CNTimer()
{
    for (CNTimerEvent* ev = m_internal->head; ev != nullptr;) {
        CNTimerEvent* next = ev->m_internal->next;
        // Qualified, because the event's own Close would only mark it and no further tick would
        // come to finish the job. next is read first, as the event may be gone afterwards.
        ev->CNetHandler::Close();
        ev = next;
    }
    DestroyTimer(m_internal->timerId);
    delete m_internal;
}

int CNTimer::AddEvent(CNTimerEvent* event)
{
    Infra::CGuard guard(m_internal->listLock);
    event->set_event_ready();
    if (m_internal->tail == nullptr) {
        INFRA_ASSERT(m_internal->head == NULL);
        m_internal->head = event;
    } else {
        m_internal->tail->m_internal->next = event;
    }
    m_internal->tail = event;
    return 0;
}

int64_t CNTimer::handle_timeout(int)
{
    Internal* r = m_internal;
    ++r->ticks;
    std::vector<CNTimerEvent*> closed;
    CNTimerEvent* ev;
    {
        Infra::CGuard guard(r->listLock);
        r->unlinkClosed(nullptr, closed);
        ev = r->head;
    }
    while (ev != nullptr) {
        CNTimerEvent* next;
        {
            Infra::CGuard guard(r->listLock);
            r->unlinkClosed(ev, closed);
            // Taken before the callback, so an event appended while the last one runs gets its
            // first call on the following tick.
            next = ev->m_internal->next;
        }
        if (ev->GetState() == CNTimerEvent::stateRunning) {
            ev->handle_timer_event();
        }
        ev = next;
    }
    // Closing only here: nothing else unlinks, so the walk above never meets
    // an event that is already gone.
    for (CNTimerEvent* gone : closed) {
        gone->CNetHandler::Close();
    }

    // Measured from start, so lateness does not add up: with a period of 40000, tick 1 handled at
    // start + 41000 gives 80000 - 41000 = 39000 until tick 2.
    int64_t remaining = r->start + (r->ticks + 1) * r->period - nowUs();
    if (remaining < -driftPeriods * r->period || remaining > driftPeriods * r->period) {
        r->start = nowUs();
        r->ticks = 0;
        remaining = r->period;
    }
    // The result must stay above 0, since a negative one would destroy the timer. Tick 1 handled
    // at start + 95000 gives -15000, which becomes 2000, and later ticks catch up.
    return remaining > shortestTick ? remaining : shortestTick;
}

int CNTimer::handle_closed(CNetHandler*)
{
    delete this;
    return 0;
}

} // namespace NetFramework
} // namespace Orvik
