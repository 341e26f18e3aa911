#include "naa/Assistance.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "naa/NaaLog.h"
#include "naa/NaaStat.h"

namespace {

const char naaLogSource[] = ".\\Src\\Assistance\\Assistance";

} // namespace

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

using Infra::printLevelError;
using Infra::printLevelInfo;

const int minSlotMs = 1;
const int maxSlotMs = 40;

int processorCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

} // namespace

// The pool. Callers' threads under m_mutex; the configuration is atomic
// because getConfig and init's first check read it without the mutex.
class CAssistanceImp {
public:
    static CAssistanceImp& instance()
    {
        // Never destroyed: exit-time objects may still use the pool.
        static CAssistanceImp* pool = new CAssistanceImp;
        return *pool;
    }

    // Serialises init and uninit, taken before the pool's mutex; the console
    // command is (un)registered under it but outside the pool's mutex, since
    // the console runs "naastat --config" under its own lock and that dumps
    // the pool.
    Infra::CSimpleMutex setupMutex;
    std::atomic<int32_t> ConfigThreadNum{0};
    std::atomic<int32_t> priority{64};
    std::atomic<int32_t> policy{0};
    std::atomic<int32_t> ThreadSlot{10};
    Infra::CSimpleMutex mutex;
    std::vector<std::unique_ptr<CChannelHandler>> m_chaChain;
    std::atomic<bool> initialised{false};

    int channelCountLocked()
    {
        if (!initialised) {
            return -1;
        }
        int count = 0;
        for (const std::unique_ptr<CChannelHandler>& handler : m_chaChain) {
            count += handler->channelCount();
        }
        return count;
    }

    // Before init this is a broken invariant: nothing may send before the
    // pool has its handlers.
    int addChannel(int channelId, const Memory::TSharedPtr<CStreamChannel>& channel, const ChannelProc& proc,
                   const ChannelDumpProc& dumpProc)
    {
        INFRA_ASSERT_TEXT(m_chaChain.size(), "Please initialize Assistance first\n");
        if (channelId < 0) {
            return -1;
        }
        CChannelHandler& handler = *m_chaChain[static_cast<size_t>(channelId) % m_chaChain.size()];
        // -1, not 0, when the thread fails to start: the channel would read as started with no thread sending.
        if (handler.addChannel(channel, proc, dumpProc) != 0) {
            NAA_LOG(printLevelError, "channel %d not added: its handler cannot run\n", channelId);
            return -1;
        }
        return 0;
    }

    void stopHandlersLocked()
    {
        for (std::unique_ptr<CChannelHandler>& handler : m_chaChain) {
            // A handler asleep for want of frames is woken to end.
            handler->stop();
            while (!handler->isThreadOver()) {
                Infra::CThread::sleepMs(10);
            }
            handler.reset();
        }
        m_chaChain.clear();
    }

    int dump()
    {
        const char* const rule = "------------------------------------------------\n";
        NAA_LOG(printLevelInfo, "%s", rule);
        NAA_LOG(printLevelInfo, "-      naastat global config information       -\n");
        NAA_LOG(printLevelInfo, "%s", rule);
        NAA_LOG(printLevelInfo, "-ConfigThreadNum            :%d                 \n", ConfigThreadNum.load());
        NAA_LOG(printLevelInfo, "-ThreadSlot                 :%d                 \n", ThreadSlot.load());
        NAA_LOG(printLevelInfo, "-ChannelNumber              :%d                 \n", channelCountLocked());
        NAA_LOG(printLevelInfo, "%s", rule);
        if (initialised) {
            for (const std::unique_ptr<CChannelHandler>& handler : m_chaChain) {
                handler->dumpChannels();
            }
        }
        return 0;
    }
};

namespace {

void createHandlersLocked(CAssistanceImp& pool, int threadNum)
{
    int count = threadNum > 0 ? threadNum : (threadNum == 0 ? 1 : -threadNum) * processorCount();
    pool.ConfigThreadNum = count;
    if (pool.m_chaChain.empty()) {
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<CChannelHandler> handler(new CChannelHandler(pool.priority, pool.policy, i, count));
            handler->setSlotUs(pool.ThreadSlot * 1000);
            pool.m_chaChain.push_back(std::move(handler));
        }
    }
}

} // namespace

int CAssistance::setSlot(int milliseconds, bool force)
{
    CAssistanceImp& pool = CAssistanceImp::instance();
    Infra::CGuard guard(pool.mutex);
    int value = force ? milliseconds : std::min(std::max(milliseconds, minSlotMs), maxSlotMs);
    pool.ThreadSlot = value;
    // Handlers exist only while the pool is (being) initialised.
    for (const std::unique_ptr<CChannelHandler>& handler : pool.m_chaChain) {
        handler->setSlotUs(value * 1000);
    }
    return 0;
}

int CAssistance::setThread(int priority, int policy)
{
    CAssistanceImp& pool = CAssistanceImp::instance();
    Infra::CGuard guard(pool.mutex);
    pool.priority = priority;
    pool.policy = policy;
    return 0;
}

int CAssistance::getConfig(AssistanceConfig& config)
{
    CAssistanceImp& pool = CAssistanceImp::instance();
    config.ConfigThreadNum = pool.ConfigThreadNum;
    config.priority = pool.priority;
    config.policy = pool.policy;
    config.ThreadSlot = pool.ThreadSlot;
    return 0;
}

int CAssistance::init(int threadNum)
{
    CAssistanceImp& pool = CAssistanceImp::instance();
    if (pool.initialised) {
        return 0;
    }
    Infra::CGuard setup(pool.setupMutex);
    {
        Infra::CGuard guard(pool.mutex);
        if (pool.initialised) {
            return 0;
        }
        createHandlersLocked(pool, threadNum);
    }
    CNaaStat::registerCmd();
    pool.initialised = true;
    return 0;
}

int CAssistance::uninit()
{
    CAssistanceImp& pool = CAssistanceImp::instance();
    Infra::CGuard setup(pool.setupMutex);
    {
        Infra::CGuard guard(pool.mutex);
        if (!pool.initialised) {
            return 0;
        }
        pool.initialised = false;
    }
    CNaaStat::unregisterCmd();
    Infra::CGuard guard(pool.mutex);
    pool.stopHandlersLocked();
    return 0;
}

int CAssistance::addChannel(int channelId, const Memory::TSharedPtr<CStreamChannel>& channel,
                            const ChannelProc& proc, const ChannelDumpProc& dumpProc)
{
    CAssistanceImp& pool = CAssistanceImp::instance();
    Infra::CGuard guard(pool.mutex);
    return pool.addChannel(channelId, channel, proc, dumpProc);
}

int CAssistance::channelCount()
{
    CAssistanceImp& pool = CAssistanceImp::instance();
    Infra::CGuard guard(pool.mutex);
    return pool.channelCountLocked();
}

int CAssistance::dump()
{
    CAssistanceImp& pool = CAssistanceImp::instance();
    Infra::CGuard guard(pool.mutex);
    return pool.dump();
}

} // namespace NetAutoAdaptor
} // namespace Orvik
