#include "tunnel/net/NATEventDriver.h"

#include "base/Infra3/Time.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace NATTraver {

CNATEventDriver::CNATEventDriver() : CThread("Nat Event Driver", 64, 0, 0) {}

CNATEventDriver::~CNATEventDriver()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
    Infra::CGuard guard(m_lock);
    m_events.clear();
}

void CNATEventDriver::attach(const NATEvent& event)
{
    Infra::CGuard guard(m_lock);
    m_events.push_back(event);
    NAT_LOG(logInfo, "attach event, total event count[%d]\n", static_cast<int>(m_events.size()));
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
        uint64_t now = Infra::CTime::monotonicMilliseconds();
        {
            Infra::CGuard guard(m_lock);
            // Events attached during the pass join the list and may run in it.
            for (auto it = m_events.begin(); it != m_events.end();) {
                NATEvent event = *it;
                if (event(now)) {
                    ++it;
                } else {
                    it = m_events.erase(it);
                }
            }
        }
        sleepMs(10);
    }
}

} // namespace NATTraver
} // namespace Orvik
