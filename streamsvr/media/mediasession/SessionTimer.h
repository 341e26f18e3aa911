// The seconds timer of a media session: calls one callback every N seconds.
// All session timers of the process hang on one reactor timer that ticks
// once a second.
#pragma once

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "net/NetFramework/NTimer.h"

namespace Orvik {
namespace StreamSvr {

// Ticks on the shared timer's reactor thread; start, stop and close from the
// session's callers. m_lock guards the count, the interval and the callback,
// and is held while the callback runs, so stop returns only once a running
// callback has ended (a callback must not stop its own timer).
class CSessionTimer : public NetFramework::CNTimerEvent {
public:
    typedef Infra::TFunction0<void> Callback;

    // Null when the shared timer cannot be had.
    static CSessionTimer* create();

    // 0. The ticks counted so far are kept.
    int start(int seconds, const Callback& callback);
    // 0. No call of the callback starts after it, and none runs when it returns.
    int stop();
    // The reactor deletes the timer later; the owner forgets it.
    void close();

    int handle_timer_event() override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

private:
    CSessionTimer() = default;
    ~CSessionTimer() override = default;

    Infra::CSimpleMutex m_lock;
    int m_ticks = 0;
    int m_interval = 1;
    Callback m_callback;
};

} // namespace StreamSvr
} // namespace Orvik
