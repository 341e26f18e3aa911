// Adjust groups: the adjust managers of one uid, whose requests one worker
// thread serves one at a time, spacing and choosing the increases so that
// streams sharing an uplink do not all raise their rates at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"
#include "naa/AdjustManager.h"

namespace Orvik {
namespace NetAutoAdaptor {

// The managers' policy threads request; the worker "NetAutoAdaptor" serves.
// m_mutex guards every field; the worker never holds it while calling a
// manager, and never takes the group manager's mutex.
class CAdjustGroup {
public:
    CAdjustGroup();
    // Waits until the worker, told to stop by the last remove, has ended.
    ~CAdjustGroup();
    CAdjustGroup(const CAdjustGroup&) = delete;
    CAdjustGroup& operator=(const CAdjustGroup&) = delete;

    void add(CAdjustManager* manager);
    // Waits while the worker serves the manager, then forgets it.
    void remove(CAdjustManager* manager);
    int getCount();
    // 0 when queued (op 0 withdraws), -1 for a refused increase.
    int request(CAdjustManager* manager, const AdjustRequest& request);
    // Drops pending increases and refuses new ones for ms (ALG_SLOWRESUME).
    int holdOff(uint64_t ms);
    int setAlgorithm(int32_t flag, int32_t state, const void* param, int32_t paramLen);

private:
    bool isAllowedLocked(CAdjustManager* manager);
    CAdjustManager* leastLoadedLocked();
    void work(Infra::CThreadLite* thread);

    std::vector<CAdjustManager*> m_managers;
    std::map<CAdjustManager*, AdjustRequest> m_pending;
    Infra::CSimpleMutex m_mutex;
    CAdjustManager* m_current = nullptr;
    CAdjustManager* m_lastManager = nullptr;
    uint64_t m_lastTime = 0;
    uint64_t m_interval = 0;
    int32_t m_flags = 0;
    Infra::CThreadLite m_worker;
};

// The groups by uid; any thread. Its mutex is taken before a group's.
class CGroupManager {
public:
    static CGroupManager& instance();

    // The group joined, made for the first manager of the uid.
    CAdjustGroup* joinGroup(CAdjustManager* manager, int32_t uid);
    // 0, or -1 when the uid has no group; the last member ends the group.
    int leaveGroup(CAdjustManager* manager, int32_t uid);
    CAdjustGroup* findGroup(int32_t uid);

private:
    CGroupManager() = default;

    Infra::CSimpleMutex m_mutex;
    std::map<int32_t, std::unique_ptr<CAdjustGroup>> m_groups;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
