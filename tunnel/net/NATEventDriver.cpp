/*
 * Runs lists of periodic callbacks on worker threads. attachTo and runPass hold the logic both
 * drivers share: attach appends under the driver's lock, and threadProc makes a pass, sleeps 10 ms
 * and repeats while the thread loops. The lock stays held through a whole pass, so an attach from
 * another thread waits for its end and a slow event delays the others.
 */
#include "tunnel/net/NATEventDriver.h"

#include <atomic>
#include <mutex>

#include "base/Infra3/Time.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace NATTraver {

namespace {

// The new length of the list.
int attachTo(Infra::CSimpleMutex& lock, std::list<NATEvent>& events, const NATEvent& event)
{
    Infra::CGuard guard(lock);
    events.push_back(event);
    return static_cast<int>(events.size());
}

// One pass of a driver's loop: every event with one reading of the clock;
// those that answer false leave the list at once.
void runPass(Infra::CSimpleMutex& lock, std::list<NATEvent>& events)
{
    uint64_t now = Infra::CTime::monotonicMilliseconds();
    Infra::CGuard guard(lock);
    // Events attached during the pass join the list and may run in it.
    for (auto it = events.begin(); it != events.end();) {
        // A copy is called, and a list keeps its iterators valid when something is appended, so an
        // event that attaches another does not disturb the walk.
        NATEvent event = *it;
        if (event(now)) {
            ++it;
        } else {
            it = events.erase(it);
        }
    }
}

} // namespace

CNATEventDriver::CNATEventDriver() : CThread("Nat Event Driver", 64, 0, 0) {}

CNATEventDriver::~CNATEventDriver()
{
    // DestroyThread comes before the clearing because the loop works on m_events and m_lock.
    if (!isThreadOver()) {
        DestroyThread();
    }
    Infra::CGuard guard(m_lock);
    m_events.clear();
}

void CNATEventDriver::attach(const NATEvent& event)
{
    int count = attachTo(m_lock, m_events, event);
    NAT_LOG(logInfo, "attach event, total event count[%d]\n", count);
}

void CNATEventDriver::start()
{
    if (!looping()) {
        CreateThread();
    }
}

void CNATEventDriver::stop()
{
    if (looping()) {
        DestroyThread();
    }
}

void CNATEventDriver::threadProc()
{
    while (looping()) {
        runPass(m_lock, m_events);
        sleepMs(10);
    }
}

CNATEventDriverInstance* CNATEventDriverInstance::instance()
{
    static std::atomic<CNATEventDriverInstance*> driver { nullptr };
    static std::mutex creation;
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished object; the second look under the mutex keeps two first callers from
    // making two.
    CNATEventDriverInstance* made = driver.load(std::memory_order_acquire);
    if (made == nullptr) {
        std::lock_guard<std::mutex> guard(creation);
        made = driver.load(std::memory_order_relaxed);
        if (made == nullptr) {
            made = new CNATEventDriverInstance();
            driver.store(made, std::memory_order_release);
        }
    }
    return made;
}

CNATEventDriverInstance::CNATEventDriverInstance() : CThread("Nat Event Driver Instance", 64, 0, 0)
{
    // The lock and the list are built before this body runs, so the thread may enter threadProc at
    // once.
    CreateThread();
}

CNATEventDriverInstance::~CNATEventDriverInstance()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
}

void CNATEventDriverInstance::attach(const NATEvent& event)
{
    int count = attachTo(m_lock, m_events, event);
    NAT_LOG(logInfo, "attach event, total event count[%d]\n", count);
}

void CNATEventDriverInstance::threadProc()
{
    while (looping()) {
        runPass(m_lock, m_events);
        sleepMs(10);
    }
}

} // namespace NATTraver
} // namespace Orvik
