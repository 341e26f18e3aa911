/*
 * Queues the adjust requests of the streams of one uid and serves them from a single polling
 * thread. request keeps at most one entry per manager; work takes an entry out, marks its manager
 * as current and calls adjust without the lock, and remove waits on that mark. Increases must
 * first pass the spacing and least-load rules, where these are switched on. The thread starts with
 * the first member and is cancelled with the last, after which leaveGroup destroys the group.
 */
#include "naa/AdjustGroup.h"

#include "base/Infra3/Time.h"
#include "naa/NaaLog.h"

namespace {

const char naaLogSource[] = ".\\Src\\AdjustManager";

} // namespace

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

// Nothing wakes the worker, so a request reaching an empty queue can wait about this long.
const int idleSleepMs = 50;
const int waitStepMs = 10;

} // namespace

CAdjustGroup::CAdjustGroup()
    : m_worker(Infra::CThreadLite::ThreadProc(&CAdjustGroup::work, this), "NetAutoAdaptor",
               Infra::CThread::priorityDefault)
{
}

CAdjustGroup::~CAdjustGroup()
{
    if (m_worker.looping()) {
        m_worker.cancelThread();
    }
    while (!m_worker.isThreadOver()) {
        Infra::CThread::sleepMs(waitStepMs);
    }
}

void CAdjustGroup::add(CAdjustManager* manager)
{
    Infra::CGuard guard(m_mutex);
    if (m_managers.empty() && !m_worker.CreateThread()) {
        NAA_LOG(Infra::printLevelError, "adjust group worker failed to start\n");
    }
    m_managers.push_back(manager);
}

void CAdjustGroup::remove(CAdjustManager* manager)
{
    m_mutex.lock();
    // The mutex is let go between looks because the worker needs it to clear m_current. Called
    // from adjust on the worker itself, this would wait forever.
    while (m_current == manager) {
        m_mutex.unlock();
        Infra::CThread::sleepMs(waitStepMs);
        m_mutex.lock();
    }
    m_pending.erase(manager);
    for (auto it = m_managers.begin(); it != m_managers.end(); ++it) {
        if (*it == manager) {
            m_managers.erase(it);
            break;
        }
    }
    if (m_managers.empty()) {
        m_worker.cancelThread();
    }
    m_mutex.unlock();
}

int CAdjustGroup::getCount()
{
    Infra::CGuard guard(m_mutex);
    return static_cast<int>(m_managers.size());
}

int CAdjustGroup::request(CAdjustManager* manager, const AdjustRequest& request)
{
    Infra::CGuard guard(m_mutex);
    // A refused increase returns before touching the queue, so an earlier request of the manager
    // stays. An accepted request replaces it: after decreases with 800 and then 500, only 500 is
    // served.
    if (request.op == AdjustRequest::opIncrease && !isAllowedLocked(manager)) {
        return -1;
    }
    if (request.op == AdjustRequest::opWithdraw) {
        m_pending.erase(manager);
    } else {
        m_pending[manager] = request;
    }
    return 0;
}

int CAdjustGroup::holdOff(uint64_t ms)
{
    Infra::CGuard guard(m_mutex);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        it = it->second.op == AdjustRequest::opIncrease ? m_pending.erase(it) : std::next(it);
    }
    m_lastTime = Infra::CTime::monotonicMilliseconds();
    // ms also remains the gap between later increases. With 3000 set at time 10000, increases are
    // refused up to 13000 and pass this check from 13001.
    m_interval = ms;
    return 0;
}

int CAdjustGroup::setAlgorithm(int32_t flag, int32_t state, const void*, int32_t)
{
    Infra::CGuard guard(m_mutex);
    // States other than 0 and 1 change nothing and still return 0.
    if (state == 0) {
        m_flags &= ~flag;
    } else if (state == 1) {
        m_flags |= flag;
    }
    return 0;
}

bool CAdjustGroup::isAllowedLocked(CAdjustManager* manager)
{
    bool spaced = (m_flags & ALG_SLOWRESUME) != 0;
    uint64_t now = Infra::CTime::monotonicMilliseconds();
    if (spaced) {
        // No stream raises twice in a row; its next try is judged afresh.
        if (manager == m_lastManager && (m_flags & ALG_FORCESYNC) == 0) {
            m_lastManager = nullptr;
            return false;
        }
        // The first comparison keeps the unsigned difference from wrapping.
        if (now >= m_lastTime && now - m_lastTime <= m_interval) {
            return false;
        }
    }
    if ((m_flags & ALG_FORCESYNC) != 0 && leastLoadedLocked() != manager) {
        return false;
    }
    // Only an increase let through starts the spacing: streams asking in step
    // would otherwise refuse each other for good, the one not least loaded
    // restarting the interval just before the least loaded one asks.
    if (spaced) {
        m_lastTime = now;
        m_lastManager = manager;
    }
    return true;
}

CAdjustManager* CAdjustGroup::leastLoadedLocked()
{
    CAdjustManager* candidate = nullptr;
    int best = 100;
    for (CAdjustManager* manager : m_managers) {
        int load = manager->getLoad();
        // With best starting at 100, a load of 100 can still be picked, and ties go to the manager
        // that joined last: loads 40, 30, 30 give the third. Without a load of 100 or less the
        // answer is null.
        if (load <= best) {
            candidate = manager;
            best = load;
        }
    }
    return candidate;
}

void CAdjustGroup::work(Infra::CThreadLite* thread)
{
    while (thread->looping()) {
        CAdjustManager* manager = nullptr;
        AdjustRequest next;
        {
            Infra::CGuard guard(m_mutex);
            m_current = nullptr;
            // Key order, not arrival order: each manager's latest request once.
            if (!m_pending.empty()) {
                manager = m_pending.begin()->first;
                next = m_pending.begin()->second;
                // Taken out and marked under one lock, so remove cannot miss a request on its way
                // to adjust.
                m_pending.erase(m_pending.begin());
                m_current = manager;
            }
        }
        if (manager == nullptr) {
            Infra::CThread::sleepMs(idleSleepMs);
            continue;
        }
        manager->adjust(next);
    }
    Infra::CGuard guard(m_mutex);
    m_current = nullptr;
}

CGroupManager& CGroupManager::instance()
{
    // Never destroyed: groups may still be in use at exit.
    static CGroupManager* manager = new CGroupManager;
    return *manager;
}

CAdjustGroup* CGroupManager::joinGroup(CAdjustManager* manager, int32_t uid)
{
    Infra::CGuard guard(m_mutex);
    std::unique_ptr<CAdjustGroup>& group = m_groups[uid];
    if (!group) {
        group.reset(new CAdjustGroup);
    }
    group->add(manager);
    return group.get();
}

int CGroupManager::leaveGroup(CAdjustManager* manager, int32_t uid)
{
    Infra::CGuard guard(m_mutex);
    auto it = m_groups.find(uid);
    if (it == m_groups.end()) {
        return -1;
    }
    it->second->remove(manager);
    // The mutex is held since the lookup, so no join can slip in before the erase, whose
    // destructor waits for the worker to end.
    if (it->second->getCount() == 0) {
        m_groups.erase(it);
    }
    return 0;
}

// The pointer is used after the mutex is released, so it holds only while the group keeps a
// member.
CAdjustGroup* CGroupManager::findGroup(int32_t uid)
{
    Infra::CGuard guard(m_mutex);
    auto it = m_groups.find(uid);
    return it != m_groups.end() ? it->second.get() : nullptr;
}

} // namespace NetAutoAdaptor
} // namespace Orvik
