/*
 * Carries out bit-rate changes for one stream through its encoder and adjusters. notifyAdjust
 * refreshes the settings snapshot and hands the request to the group; later the group's worker
 * calls adjust, which lets an adjuster change a working configuration and writes it to the
 * encoder. resume withdraws the waiting request and writes the refreshed snapshot back. init has
 * to come first, since it supplies the encoder and joins the group. m_mutex is not held during
 * calls into the group, because the group can call back into getLoad.
 */
#include "naa/AdjustManager.h"

#include <new>

#include "naa/AdjustGroup.h"
#include "naa/NaaLog.h"

namespace {

const char naaLogSource[] = ".\\Src\\AdjustManager";

} // namespace

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

const char* const factoryName = "CAdjustManager";

} // namespace

CAdjustManager::CFactory::CFactory()
{
    ISimpleFactory::registerFactory(factoryName);
}

CAdjustManager::CFactory::~CFactory()
{
    unregisterFactory(factoryName);
}

CAdjustManager* CAdjustManager::CFactory::create()
{
    return new (std::nothrow) CAdjustManager;
}

void CAdjustManager::registerFactory()
{
    // As a function static it is destroyed at program exit, which unregisters the name.
    static CFactory factory;
}

CAdjustManager::~CAdjustManager()
{
    if (m_group != nullptr) {
        CGroupManager::instance().leaveGroup(this, m_identity.uid);
    }
}

int CAdjustManager::init(const UserInfo& identity, int32_t policy, const Memory::TSharedPtr<IEncodeConfig>& encoder)
{
    {
        Infra::CGuard guard(m_mutex);
        m_identity = identity;
        m_policy = policy;
        m_encoder = encoder;
        if ((policy & AdjustBitrate) != 0) {
            m_adjusters.emplace_back(new CBitrateAdjuster(identity));
        }
        // The result is not passed on: init succeeds without readable settings, and notifyAdjust
        // and resume read them again.
        updateConfigLocked();
    }
    // Joined last, once adjusters and snapshot are in place, because the group may call getLoad
    // from here on.
    m_group = CGroupManager::instance().joinGroup(this, identity.uid);
    return 0;
}

int CAdjustManager::updateConfigLocked()
{
    EncodeSettings settings;
    // On failure the old snapshot stays whole, as nothing has been written yet.
    if (m_encoder->getEncodeConfig(m_identity.channelId, m_identity.streamType, settings) == -1 || !settings.valid()) {
        return -1;
    }
    m_settings = settings;
    int32_t minimum = 0;
    int32_t maximum = 0;
    int result = m_encoder->GetBitrateRange(m_identity.channelId, m_identity.streamType, minimum, maximum);
    if (result != 0) {
        NAA_LOG(Infra::printLevelError, "chn:%d,stream:%d, GetBitrateRange failed!\n", m_identity.channelId,
                m_identity.streamType);
    } else {
        m_minimum = minimum;
        m_maximum = maximum;
    }
    for (const std::unique_ptr<CAdjuster>& adjuster : m_adjusters) {
        // Results are OR-ed: a -1 has all bits set and makes the total -1, while 1 and 0 give 1,
        // which notifyAdjust does not take for a failure.
        result |= adjuster->update(m_settings, m_minimum, m_maximum);
    }
    return result;
}

int CAdjustManager::notifyAdjust(int32_t bandwidth, int32_t op)
{
    {
        Infra::CGuard guard(m_mutex);
        if (updateConfigLocked() == -1) {
            NAA_LOG(Infra::printLevelError, "chn:%d,stream:%d, update config failed!\n", m_identity.channelId,
                    m_identity.streamType);
            return -1;
        }
    }
    if (m_group == nullptr) {
        return -1;
    }
    NAA_LOG(Infra::printLevelInfo, "chn:%d,stream:%d, bandwidth:%d,op:%d\n", m_identity.channelId,
            m_identity.streamType, bandwidth, op);
    AdjustRequest request;
    request.op = op;
    request.bandwidth = bandwidth;
    return m_group->request(this, request);
}

int CAdjustManager::resume()
{
    if (m_group != nullptr) {
        // A default request is a withdrawal, so an adjustment still queued cannot override the
        // settings written below.
        m_group->request(this, AdjustRequest());
    }
    Infra::CGuard guard(m_mutex);
    if (updateConfigLocked() < 0) {
        return -1;
    }
    NAA_LOG(Infra::printLevelInfo, "chn:%d,stream:%d, resume bitrate:%d\n", m_identity.channelId, m_identity.streamType,
            m_settings.bitrate());
    return m_encoder->setEncodeConfig(m_identity.channelId, m_identity.streamType, m_settings);
}

int CAdjustManager::adjust(const AdjustRequest& request)
{
    Infra::CGuard guard(m_mutex);
    EncodeSettings working;
    if (m_encoder->getTmpConfig(m_identity.channelId, m_identity.streamType, working) < 0) {
        NAA_LOG(Infra::printLevelError, "chn:%d,stream:%d, getTmpConfig failed\n", m_identity.channelId,
                m_identity.streamType);
        return -1;
    }
    int answer = -1;
    if (request.op == AdjustRequest::opIncrease) {
        // Raising asks the adjusters in the reverse order of lowering; the first to answer 1 ends
        // the search.
        for (auto it = m_adjusters.rbegin(); it != m_adjusters.rend() && answer != 1; ++it) {
            answer = (*it)->increase(request.bandwidth, working);
        }
    } else if (request.op == AdjustRequest::opDecrease) {
        for (auto it = m_adjusters.begin(); it != m_adjusters.end() && answer != 1; ++it) {
            answer = (*it)->decrease(request.bandwidth, working);
        }
    } else if (request.op == AdjustRequest::opResume) {
        // resume calls the group: not under this manager's lock.
        m_mutex.unlock();
        resume();
        m_mutex.lock();
    }
    // A resume ends here too: answer is still -1 although resume may have written to the encoder.
    // The worker ignores the result.
    if (answer != 1) {
        return -1;
    }
    int result = m_encoder->setEncodeConfig(m_identity.channelId, m_identity.streamType, working);
    if (result != 0) {
        return result;
    }
    // The adjusters learn the new values only after the encoder has accepted them.
    for (const std::unique_ptr<CAdjuster>& adjuster : m_adjusters) {
        adjuster->setCurrent(working);
    }
    return 0;
}

int32_t CAdjustManager::getBitrate()
{
    Infra::CGuard guard(m_mutex);
    return m_settings.bitrate();
}

int CAdjustManager::getLoad()
{
    Infra::CGuard guard(m_mutex);
    if ((m_policy & AdjustBitrate) == 0 || m_adjusters.empty()) {
        // 100 is the highest load the group still considers, so such a stream is not picked while
        // another has less.
        return 100;
    }
    return m_adjusters.front()->getLoad();
}

// Reaches the whole group: pending increases of the uid's other streams are dropped too.
int CAdjustManager::holdOff(uint64_t ms)
{
    return m_group != nullptr ? m_group->holdOff(ms) : -1;
}

int CAdjustManager::setAlgorithm(int32_t flag, int32_t state, const void* param, int32_t paramLen)
{
    int result = 0;
    {
        Infra::CGuard guard(m_mutex);
        for (const std::unique_ptr<CAdjuster>& adjuster : m_adjusters) {
            result = adjuster->setAlgorithm(flag, state, param, paramLen);
        }
    }
    if (m_group == nullptr) {
        return result;
    }
    // The group's flags are shared, so one stream's call changes the rules for all its members.
    return result | m_group->setAlgorithm(flag, state, param, paramLen);
}

} // namespace NetAutoAdaptor
} // namespace Orvik
