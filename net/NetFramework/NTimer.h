// One reactor timer that ticks many cheap timer events at a fixed cadence
// from its start, re-basing when it drifts by more than 20 periods.
#pragma once

#include <cstdint>

#include "net/NetFramework/NetHandler.h"

namespace Orvik {
namespace NetFramework {

class CNTimer;

// A handler whose handle_timer_event runs on its timer's ticks while it is
// started. Start, Stop and Close from any thread; the event lock guards the
// state, the owning timer's list lock the link.
class CNTimerEvent : public CNetHandler {
public:
    enum { stateClosed = 0, stateCreated = 1, stateReady = 2, stateRunning = 3, stateStopped = 4 };

    CNTimerEvent();
    ~CNTimerEvent() override;

    // Result ignored.
    virtual int handle_timer_event();

    // Created -> ready; anything else is a broken invariant.
    int set_event_ready();
    // Ready or stopped -> running; 0, or -1 when not ready yet.
    int Start();
    // Running -> stopped; 0, or -1 in any other state.
    int Stop();
    // An event never added closes at once; any other is closed by its
    // timer's next tick.
    void Close() override;
    int GetState() const;

private:
    friend class CNTimer;
    struct Internal;
    Internal* m_internal;
};

// Ticks on one pool thread at a time; AddEvent from any thread, under the list
// lock. Closed like any handler; handle_closed deletes it.
class CNTimer : public CNetHandler {
public:
    static CNTimer* Create(int64_t periodUs);

    // Makes the event ready and appends it; 0.
    int AddEvent(CNTimerEvent* event);

    int64_t handle_timeout(int timerId) override;
    int handle_closed(CNetHandler* handler) override;

private:
    explicit CNTimer(int64_t periodUs);
    ~CNTimer() override;

    struct Internal;
    Internal* m_internal;
};

} // namespace NetFramework
} // namespace Orvik
