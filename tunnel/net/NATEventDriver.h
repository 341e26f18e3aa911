// The worker thread of one STUN client or ICE agent: calls its periodic
// functions every 10 ms with the current monotonic time. Beside it, one
// process-wide driver that anyone may attach to.
#pragma once

#include <cstdint>
#include <list>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"

namespace Orvik {
namespace NATTraver {

// An event answers true to be called again.
typedef Infra::TFunction1<bool, uint64_t> NATEvent;

// attach, start and stop from any thread; the events run on the driver's
// thread with m_lock (re-entrant) held, so an event may attach another.
class CNATEventDriver : public Infra::CThread {
public:
    // Made stopped.
    CNATEventDriver();
    ~CNATEventDriver() override;

    void attach(const NATEvent& event);
    void start();
    void stop();

    void threadProc() override;

private:
    Infra::CSimpleMutex m_lock;
    std::list<NATEvent> m_events;
    // Made and freed with the driver; the driver itself never takes it.
    Infra::CSimpleMutex m_secondLock;
};

// The process-wide driver: made at the first instance() and running from
// then on; it is never destroyed. attach from any thread, as above.
class CNATEventDriverInstance : public Infra::CThread {
public:
    static CNATEventDriverInstance* instance();

    void attach(const NATEvent& event);

    void threadProc() override;

private:
    CNATEventDriverInstance();
    ~CNATEventDriverInstance() override;

    Infra::CSimpleMutex m_lock;
    std::list<NATEvent> m_events;
};

} // namespace NATTraver
} // namespace Orvik
