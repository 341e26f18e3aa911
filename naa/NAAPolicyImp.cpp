/*
 * Runs the send policy of one outgoing stream. pushFrame() does most of the work: it meters and
 * queues the frame, wakes or calls the sender, and at intervals turns the queue delay into a
 * congestion level from 0 to 4. That level drives requests to the bit-rate adjuster and the
 * dropping of queued frames. popFrame() drains the queue and feeds the outgoing meter, whose rate
 * becomes the bandwidth given to the adjuster. The queue and the evaluation state are used under
 * m_mutex, which a synchronous sender may release for a while in the middle of a push.
 */
#include "naa/NAAPolicyImp.h"

#include <climits>
#include <string>

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "base/Infra3/Time.h"
#include "naa/NaaLog.h"
#include "naa/NaaStat.h"

namespace {

const char naaLogSource[] = ".\\Src\\NAAPolicyImp";

} // namespace

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

using Infra::printLevelError;
using Infra::printLevelInfo;
using Infra::printLevelWarn;

const int32_t configWords = sizeof(NAAConfig) / sizeof(int32_t);
// Must equal the default maxDataLength, 8192 KiB * 1024 = 0x800000 bytes: config() resizes the
// queue only when that setting changes, so a mismatch here would persist.
const int32_t defaultQueueBytes = 0x800000;
const int32_t statPeriodMs = 2000;
const uint64_t dropLogPeriodMs = 5000;
// The bits of the policy word that ask for bit-rate work.
const int32_t adjustBits = 0x1f;
const char* const rule = "------------------------------------------------\n";

NAAConfig defaultConfig()
{
    NAAConfig config;
    config.policy = NAAConfig::DropFrame;
    config.maxQueueDelay = 2000;
    config.maxDataLength = 8192;
    config.threshold = 400;
    config.statSlot = 100;
    config.resumeSlot = 20000;
    return config;
}

std::string algorithmNames(int32_t flags)
{
    static const struct {
        int32_t bit;
        const char* name;
    } names[] = {{ALG_SLOWRESUME, "ALG_SLOWRESUME "},
                 {ALG_FORCESYNC, "ALG_FORCESYNC "},
                 {ALG_DROPALL, "ALG_DROPALL "},
                 {ALG_SVC, "ALG_SVC "},
                 {ALG_LGOP_REFI, "ALG_LGOP_REFI "}};
    std::string text;
    for (const auto& entry : names) {
        if ((flags & entry.bit) != 0) {
            text += entry.name;
        }
    }
    return text.empty() ? "ALG_NONE " : text;
}

} // namespace

bool INAAPolicy::notSupported()
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

void CRateMeter::add(int32_t bytes)
{
    if (!m_started) {
        m_start = Infra::CTime::monotonicMilliseconds();
        m_started = true;
    }
    m_sum += static_cast<float>(bytes);
}

// Gives the Kbps since the last call and starts a new window: 256000 bytes in 2000 ms make 1000. A
// nowMs of 0 means the current time. When no time has passed the answer is 0 and the window stays
// open, which avoids a division by zero.
int32_t CRateMeter::rate(uint64_t nowMs)
{
    if (!m_started) {
        return 0;
    }
    if (nowMs == 0) {
        nowMs = Infra::CTime::monotonicMilliseconds();
    }
    if (nowMs == m_start) {
        return 0;
    }
    m_rate = static_cast<int32_t>(m_sum * 8 * 1000 / static_cast<float>(nowMs - m_start) / 1024);
    m_start = nowMs;
    m_sum = 0;
    return m_rate;
}

void CRateMeter::reset()
{
    m_started = false;
    m_sum = 0;
}

// Negative samples are ignored and large ones are capped at INT32_MAX. The test for a zero count
// lets the first sample set both the minimum and the maximum.
void CWindowStat::push(int64_t value)
{
    if (value < 0) {
        return;
    }
    int32_t sample = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    if (m_count == 0 || sample < m_min) {
        m_min = sample;
    }
    if (m_count == 0 || sample > m_max) {
        m_max = sample;
    }
    m_sum += sample;
    ++m_count;
}

void CWindowStat::clear()
{
    *this = CWindowStat();
}

// Called by the synchronous procedure inside pushFrame(), with the mutex held, so that other
// threads can push and pop during a slow write. leave() must follow on the same thread before the
// procedure returns, because pushFrame() goes on using the queue and its guard unlocks the mutex
// at the end.
void CNAAPolicyImp::CLockHelper::enter()
{
    INFRA_ASSERT(++m_flag == 1);
    m_mutex.unlock();
}

void CNAAPolicyImp::CLockHelper::leave()
{
    INFRA_ASSERT(--m_flag == 0);
    m_mutex.lock();
}

Memory::TSharedPtr<INAAPolicy> CNAAPolicyImp::create(const UserInfo& info,
                                                     const Memory::TSharedPtr<IEncodeConfig>& encoder)
{
    return Memory::TSharedPtr<INAAPolicy>(new CNAAPolicyImp(info, encoder));
}

CNAAPolicyImp::CNAAPolicyImp(const UserInfo& info, const Memory::TSharedPtr<IEncodeConfig>& encoder)
    : m_userInfo(info), m_encodeConfig(encoder), m_frameList(new CFrameList(defaultQueueBytes, info))
{
    // The encoder's second word serves as the frame rate until the first measured period ends.
    // dropFrame() multiplies by m_fps, so the value matters from the first congestion on.
    if (encoder) {
        EncodeSettings settings;
        encoder->getEncodeConfig(info.channelId, info.streamType, settings);
        if (settings.values[1] > 0) {
            m_fps = settings.values[1];
        }
    }
    NAAConfig config = defaultConfig();
    for (int32_t i = 0; i < configWords; ++i) {
        m_config[i] = reinterpret_cast<const int32_t*>(&config)[i];
    }
    setThresholds(config.threshold, config.maxQueueDelay);
}

CNAAPolicyImp::~CNAAPolicyImp()
{
    m_adjuster.reset();
    m_frameList.reset();
}

NAAConfig CNAAPolicyImp::loadConfig() const
{
    NAAConfig config;
    for (int32_t i = 0; i < configWords; ++i) {
        reinterpret_cast<int32_t*>(&config)[i] = m_config[i];
    }
    return config;
}

bool CNAAPolicyImp::checkConfigValid(const NAAConfig& config)
{
    // Just these two bits are accepted, alone, together or not at all. With neither, pushFrame()
    // queues frames without evaluating the delay.
    if ((config.policy & ~(NAAConfig::DropFrame | NAAConfig::AdjustBitrate)) != 0) {
        NAA_LOG(printLevelError, "chn:%d,stream:%d, Unsupported policy %#x!\n", m_userInfo.channelId,
                m_userInfo.streamType, config.policy);
        return false;
    }
    // Zero or negative values would refuse every frame or turn the delay
    // thresholds huge; the queue's bytes must fit 32 bits.
    if (config.threshold <= 0 || config.maxQueueDelay <= 0 ||
        static_cast<int64_t>(config.maxQueueDelay) < 2 * static_cast<int64_t>(config.threshold)) {
        NAA_LOG(printLevelError, "chn:%d,stream:%d, Invalid threshold:%d, maxQueueDelay:%d\n", m_userInfo.channelId,
                m_userInfo.streamType, config.threshold, config.maxQueueDelay);
        return false;
    }
    // The largest accepted value is 2097151 KiB, which config() turns into 2147482624 bytes, still
    // within int32_t.
    if (config.maxDataLength <= 0 || config.maxDataLength > INT32_MAX / 1024) {
        NAA_LOG(printLevelError, "chn:%d,stream:%d, Invalid maxDataLength:%d\n", m_userInfo.channelId,
                m_userInfo.streamType, config.maxDataLength);
        return false;
    }
    return true;
}

// Spreads the level boundaries evenly from the threshold towards the maximum. With 400 and 2000
// the step is (2000 - 400) / 4 = 400, giving 400, 800, 1200 and so on, and the last entry is set
// to 2000 itself so that rounding of the step cannot shift it.
int CNAAPolicyImp::setThresholds(int32_t threshold, int32_t maxQueueDelay)
{
    if (threshold > maxQueueDelay / 2) {
        return -1;
    }
    int32_t step = (maxQueueDelay - threshold) / 4;
    for (int i = 0; i < levels - 1; ++i) {
        m_thresholds[i] = static_cast<uint64_t>(threshold + i * step);
    }
    m_thresholds[levels - 1] = static_cast<uint64_t>(maxQueueDelay);
    return 0;
}

int CNAAPolicyImp::config(const NAAConfig& config)
{
    if (!checkConfigValid(config)) {
        return -1;
    }
    Infra::CGuard guard(m_mutex);
    NAAConfig old = loadConfig();
    // The adjuster is rebuilt only when the bit-rate bits change, so other settings can be altered
    // without losing its state. Asking for adjustment without an encoder fails before any setting
    // is stored.
    if (((old.policy ^ config.policy) & adjustBits) != 0) {
        m_adjuster.reset();
        if ((config.policy & NAAConfig::AdjustBitrate) != 0) {
            if (!m_encodeConfig) {
                return -1;
            }
            CAdjustManager::registerFactory();
            CAdjustManager::CFactory* factory =
                dynamic_cast<CAdjustManager::CFactory*>(ISimpleFactory::findFactory("CAdjustManager"));
            m_adjuster.reset(factory != nullptr ? factory->create() : nullptr);
            INFRA_ASSERT(m_adjuster);
            m_adjuster->init(m_userInfo, config.policy, m_encodeConfig);
        }
    }
    // Lowering the limit can drop queued frames right here.
    if (config.maxDataLength != old.maxDataLength) {
        m_frameList->setQueue(config.maxDataLength * 1024);
    }
    if (config.threshold != old.threshold || config.maxQueueDelay != old.maxQueueDelay) {
        setThresholds(config.threshold, config.maxQueueDelay);
    }
    for (int32_t i = 0; i < configWords; ++i) {
        m_config[i] = reinterpret_cast<const int32_t*>(&config)[i];
    }
    NAA_DETAIL(printLevelInfo,
               "chn:%d,stream:%d, After set:policy:%0X,maxQueueSize:%d,maxDataLength:%d,threshold:%d,statSlot:%d\n",
               m_userInfo.channelId, m_userInfo.streamType, config.policy, config.maxQueueDelay, config.maxDataLength,
               config.threshold, config.statSlot);
    return 0;
}

int CNAAPolicyImp::pushFrame(const FramePtr& frame)
{
    Infra::CGuard guard(m_mutex);
    int32_t length = frame->getLength();
    // Metered before the frame can be refused or dropped, so the incoming rate shows what the
    // stream produces, not what the queue accepts.
    m_inMeter.add(length);
    int level = frame->getLevel();
    // The two words a push reads, not the whole record (TransportStrategyBench:
    // about a hundred instructions a frame).
    const int32_t policyBits = m_config[0];
    const int32_t maxQueueDelay = m_config[1];
    int result;
    if (m_frameList->isFull(length)) {
        if ((policyBits & NAAConfig::DropFrame) == 0) {
            return -1;
        }
        // Frees at least the new frame's length where the queue allows it; only a priority frame
        // may push out other priority frames. The new frame is queued even if less was freed, so
        // the queue can exceed its limit.
        result = m_frameList->clearLength(length, CFrameList::isPriorityLevel(level));
        NAA_LOG(printLevelWarn, "chn:%d,stream:%d, clearLength drop frame happened!\n", m_userInfo.channelId,
                m_userInfo.streamType);
        if (result >= 0) {
            result = m_frameList->pushFrame(frame);
        }
    } else {
        result = m_frameList->pushFrame(frame);
    }
    // Set before the wake call, so that a sender woken by it does not read a stale false and go
    // back to sleep.
    m_mayHaveFrames.store(true, std::memory_order_release);
    if (!m_frameWake.empty()) {
        m_frameWake();
    }
    // A second pushing thread while a synchronous send has let the mutex go
    // leaves its frame to that send's successors and the channel's tick.
    if (!m_syncProc.empty() && !m_lockHelper.busy()) {
        // A copy: the procedure lets the mutex go, and close may remove it.
        SyncProc proc = m_syncProc;
        // Other threads may change the queue while the procedure has released the mutex. The delay
        // is therefore measured afterwards, and an empty queue then simply measures 0.
        proc(frame, m_lockHelper, m_userInfo);
    }
    if (policyBits == 0) {
        return result;
    }
    uint64_t t = static_cast<uint64_t>(frame->getPushTime());
    // Two threads may stamp frames before they queue them: a frame stamped
    // before the oldest one measures a negative delay, which means none.
    int64_t measured = m_frameList->getQueueDelay(t);
    uint64_t delay = measured > 0 ? static_cast<uint64_t>(measured) : 0;
    // The cap applies to the queue's own delay; the extra delay from the bandwidth procedure is
    // added on top and may exceed it.
    if (delay > static_cast<uint64_t>(maxQueueDelay)) {
        delay = static_cast<uint64_t>(maxQueueDelay);
    }
    if (!m_bandwidthProc.empty() && !CFrameList::isPriorityLevel(level)) {
        m_bandwidthProc(m_userData, m_bandwidthRecord);
        if (m_bandwidthRecord.words[1] > 0) {
            delay += static_cast<uint64_t>(m_bandwidthRecord.words[1]);
        }
    }
    if (!checkStatTime(t, delay, level)) {
        return result;
    }
    int newLevel = detectNetStatus(t, delay);
    // An unchanged level still matters at both ends: at 0 the adjuster may be asked for more once
    // the resume slot has passed, and at 4 it is asked for less at each evaluation.
    if ((policyBits & adjustBits) != 0 && (newLevel != m_level || newLevel == 0 || newLevel == 4)) {
        adjustBitrate(newLevel, t, delay);
    }
    if ((policyBits & NAAConfig::DropFrame) != 0) {
        int32_t algorithm = m_algorithm;
        bool drop = true;
        uint64_t target = 0;
        // The target is the delay that should remain after the drop. With boundaries of 400, 800
        // and 1200, ALG_SVC trims to 1200 from level 3 on, ALG_DROPALL to 0, and without either
        // only level 4 drops, down to 400. ALG_SVC wins when both are set.
        if ((algorithm & ALG_SVC) != 0 && newLevel > 2) {
            target = m_thresholds[2];
        } else if ((algorithm & ALG_DROPALL) != 0 && newLevel > 2) {
            target = 0;
        } else if (newLevel == 4) {
            target = m_thresholds[0];
        } else {
            drop = false;
        }
        if (drop) {
            dropFrame(delay, target, t);
        }
    }
    // Stored last, because detectNetStatus() and adjustBitrate() compare the new level with the
    // previous one.
    m_level = newLevel;
    return result;
}

bool CNAAPolicyImp::checkStatTime(uint64_t t, uint64_t delay, int level)
{
    // Starts the clock on the first frame after construction or reset(), and again when a push
    // time lies before the last check, where the unsigned subtraction below would wrap.
    if ((m_lastCheck == 0 && m_lastAdjust == 0) || t < m_lastCheck) {
        m_lastCheck = t;
        m_lastAdjust = t;
    }
    uint64_t elapsed = t - m_lastCheck;
    int32_t statSlot = m_config[4];
    // Evaluations come twice as often once the delay reaches the first boundary: every 50 ms
    // instead of 100 with the defaults.
    uint64_t slot = static_cast<uint64_t>(delay >= m_thresholds[0] ? statSlot / 2 : statSlot);
    bool due = elapsed >= slot;
    if (!CFrameList::isPriorityLevel(level)) {
        ++m_frameCount;
    }
    if (due) {
        m_statTime += elapsed;
        if (m_statTime >= statPeriodMs) {
            // Priority frames are left out of the count. 50 frames over 2000 ms give 25 per
            // second.
            m_fps = static_cast<int32_t>(m_frameCount * 1000 / static_cast<int64_t>(m_statTime));
            m_frameCount = 0;
            m_statTime = 0;
            updateBandwidth(t);
        }
    }
    return due;
}

// Counts the boundaries the delay exceeds: with 400, 800 and 1200, a delay of 900 gives level 2.
// If the previous level was 4, the answer is 3 instead, so recovery takes several evaluations.
// Moving m_lastCheck here starts the next slot.
int CNAAPolicyImp::detectNetStatus(uint64_t t, uint64_t delay)
{
    m_lastCheck = t;
    int newLevel = 0;
    while (newLevel < levels - 1 && delay > m_thresholds[newLevel]) {
        ++newLevel;
    }
    // Up at once, down one step per evaluation.
    if (newLevel < m_level) {
        newLevel = m_level - 1;
    }
    NAA_DETAIL(printLevelInfo, "chn:%d,stream:%d, delay:%llu,oldLevel:%d,newLevel:%d\n", m_userInfo.channelId,
               m_userInfo.streamType, static_cast<unsigned long long>(delay), m_level, newLevel);
    return newLevel;
}

void CNAAPolicyImp::updateBandwidth(uint64_t t)
{
    // Both meters close their windows at the same time, so the two rates can be compared. The
    // outgoing rate stands for the bandwidth.
    m_outRate = m_outMeter.rate(t);
    m_inRate = m_inMeter.rate(t);
    m_bandwidth = m_outRate;
    NAA_DETAIL(printLevelInfo, "chn:%d,stream:%d, bitrate:%d,bandwidth:%dKbps\n", m_userInfo.channelId,
               m_userInfo.streamType, m_inRate.load(), m_bandwidth);
}

int CNAAPolicyImp::adjustBitrate(int newLevel, uint64_t t, uint64_t delay)
{
    if (!m_adjuster) {
        return -1;
    }
    int32_t threshold = m_config[3];
    int32_t resumeSlot = m_config[5];
    // An increase needs level 0, a delay below half the threshold, 200 ms by default, and more
    // than resumeSlot since the last request in either direction. m_lastAdjust is never later than
    // m_lastCheck, and checkStatTime() keeps that at or before t, so the subtraction cannot wrap.
    if (newLevel == 0 && delay < static_cast<uint64_t>(threshold / 2)) {
        if (t - m_lastAdjust <= static_cast<uint64_t>(resumeSlot)) {
            return -1;
        }
        m_lastAdjust = t;
        return m_adjuster->notifyAdjust(m_bandwidth, AdjustRequest::opIncrease);
    }
    // A decrease is asked for when the level has risen or sits at the top. Other cases, such as a
    // falling level, ask for nothing and answer -1.
    if (newLevel > m_level || newLevel == 4) {
        m_lastAdjust = t;
        int result = m_adjuster->notifyAdjust(m_bandwidth, AdjustRequest::opDecrease);
        if ((m_algorithm & ALG_SLOWRESUME) != 0) {
            m_adjuster->holdOff(static_cast<uint64_t>(resumeSlot / 2));
        }
        return result;
    }
    return -1;
}

// Turns excess delay into a number of frames: at 25 frames per second, a delay of 2000 with a
// target of 400 gives 1600 * 25 / 1000 = 40. A delay below the target gives a negative number and
// drops nothing.
int32_t CNAAPolicyImp::dropFrame(uint64_t delay, uint64_t target, uint64_t t)
{
    // The level falls one step at a time and can still be high after the delay has recovered, so
    // the delay itself is checked again.
    if (delay <= m_thresholds[0] && (m_algorithm & ALG_DROPALL) == 0) {
        return 0;
    }
    // The frames that arrived during the part of the delay above the target.
    int32_t need = (static_cast<int32_t>(delay) - static_cast<int32_t>(target)) * m_fps / 1000;
    int32_t dropped = 0;
    if (need > 0) {
        dropped = m_frameList->dropFrame(need);
        // Counts the attempts, not the frames, for a log line written at most once in five
        // seconds.
        ++m_dropCount;
    }
    if (m_dropCount > 0 && t - m_lastDropLog > dropLogPeriodMs) {
        NAA_LOG(printLevelWarn, "chn:%d,stream:%d, drop frame happened %d times!\n", m_userInfo.channelId,
                m_userInfo.streamType, m_dropCount);
        m_lastDropLog = t;
        m_dropCount = 0;
    }
    return dropped;
}

int CNAAPolicyImp::popFrame(FramePtr& frame)
{
    Infra::CGuard guard(m_mutex);
    // A procedure set through setPushFrameProc() replaces the queue entirely, and its frames do
    // not enter the outgoing rate.
    if (!m_popProc.empty()) {
        int ret = m_popProc(frame);
        INFRA_ASSERT(ret < 0 || frame.get() != NULL);
        return ret;
    }
    int popped = m_frameList->popFrame(frame);
    // Released after the popping sender marked itself busy: whoever reads
    // this false then sees that mark.
    if (m_frameList->getCount(0) == 0) {
        m_mayHaveFrames.store(false, std::memory_order_release);
    }
    if (popped != 0) {
        return -1;
    }
    m_outMeter.add(frame->getLength());
    if (CNaaStat::opened()) {
        debugStat(frame);
    }
    return 0;
}

// Runs under the mutex for each popped frame while statistics are on. The delay sampled is the
// time from the frame's push to its pop. The first call only sets the start of the period, so the
// first report covers a whole one; each report clears the three windows.
void CNAAPolicyImp::debugStat(const FramePtr& frame)
{
    uint64_t now = Infra::CTime::monotonicMilliseconds();
    if (m_lastDump == 0) {
        m_lastDump = now;
    }
    m_netDelayStat.push(static_cast<int64_t>(now) - frame->getPushTime());
    m_inRateStat.push(m_inRate);
    m_outRateStat.push(m_outRate);
    if (now - m_lastDump <= static_cast<uint64_t>(CNaaStat::dumpPeriodMs())) {
        return;
    }
    std::string names = algorithmNames(m_algorithm);
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-      naastat policy stat information          \n");
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-ChannelId  :%d\n", m_userInfo.channelId);
    NAA_LOG(printLevelInfo, "-StreamType :%d\n", m_userInfo.streamType);
    NAA_LOG(printLevelInfo, "-Uid        :%d\n", m_userInfo.uid);
    NAA_LOG(printLevelInfo, "-Fps        :%d\n", m_fps.load());
    NAA_LOG(printLevelInfo, "-Algorithm  :%s\n", names.c_str());
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-             %8s           %8s           %8s   \n", "MAX.", "MIN.", "AVG.");
    const struct {
        const char* format;
        const CWindowStat& stat;
    } rows[] = {{"-NetDelay(ms) %8d           %8d           %6.2f \n", m_netDelayStat},
                {"-InBitrate    %8d           %8d           %6.2f \n", m_inRateStat},
                {"-OutBitrate   %8d           %8d           %6.2f \n", m_outRateStat}};
    for (const auto& row : rows) {
        NAA_LOG(printLevelInfo, row.format, row.stat.maximum(), row.stat.minimum(), row.stat.average());
    }
    NAA_LOG(printLevelInfo, "%s", rule);
    m_frameList->dump();
    m_lastDump = now;
    m_netDelayStat.clear();
    m_inRateStat.clear();
    m_outRateStat.clear();
    if (!CNaaStat::debug()) {
        return;
    }
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-      naastat policy debug information        -\n");
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-ChannelId    :%d\n", m_userInfo.channelId);
    NAA_LOG(printLevelInfo, "-StreamType   :%d\n", m_userInfo.streamType);
    NAA_LOG(printLevelInfo, "-Uid          :%d\n", m_userInfo.uid);
    NAA_LOG(printLevelInfo, "-Fps          :%d\n", m_fps.load());
    NAA_LOG(printLevelInfo, "-Algorithm    :%s\n", names.c_str());
    NAA_LOG(printLevelInfo, "-Delay        :%llu\n", static_cast<unsigned long long>(m_thresholds[m_level]));
    NAA_LOG(printLevelInfo, "-DelayLevel   :%d\n", m_level);
    NAA_LOG(printLevelInfo, "%s", rule);
}

// Looks at normal frames in the queue only, so popFrame() may return a different frame when a
// priority frame or a pop procedure is present.
int CNAAPolicyImp::peekFrame(FramePtr& frame)
{
    Infra::CGuard guard(m_mutex);
    return m_frameList->peekFrame(frame);
}

// Sets the procedure that popFrame() calls in place of the queue; an empty one brings the queue
// back.
void CNAAPolicyImp::setPushFrameProc(const PopFrameProc& proc)
{
    Infra::CGuard guard(m_mutex);
    m_popProc = proc;
    // Its frames come from elsewhere: cleared again by a pop from the list.
    m_mayHaveFrames.store(true, std::memory_order_release);
    if (!m_frameWake.empty()) {
        m_frameWake();
    }
}

int32_t CNAAPolicyImp::getCount(int level)
{
    Infra::CGuard guard(m_mutex);
    return m_frameList->getCount(level);
}

int32_t CNAAPolicyImp::getLength(int level)
{
    Infra::CGuard guard(m_mutex);
    return m_frameList->getLength(level);
}

// Measures up to the present moment, whereas pushFrame() measures up to the new frame's push time.
int64_t CNAAPolicyImp::getQueueDelay()
{
    Infra::CGuard guard(m_mutex);
    return m_frameList->getQueueDelay(Infra::CTime::monotonicMilliseconds());
}

// Discards the queue and the measurements but keeps the configuration, the algorithm flags and the
// last frame rate. Setting both m_lastCheck and m_lastAdjust to 0 makes checkStatTime() start
// afresh at the next push. m_mayHaveFrames may stay true until a pop finds the queue empty.
void CNAAPolicyImp::reset()
{
    Infra::CGuard guard(m_mutex);
    if ((m_config[0] & NAAConfig::AdjustBitrate) != 0 && m_adjuster) {
        m_adjuster->resume();
    }
    m_frameList->clear();
    m_inMeter.reset();
    m_outMeter.reset();
    m_level = 0;
    m_bandwidth = 0;
    m_inRate = 0;
    m_outRate = 0;
    m_frameCount = 0;
    m_statTime = 0;
    m_lastCheck = 0;
    m_lastAdjust = 0;
    m_lastDropLog = 0;
    m_dropCount = 0;
}

void CNAAPolicyImp::setBandWidthProc(const BandwidthProc& proc)
{
    Infra::CGuard guard(m_mutex);
    m_bandwidthProc = proc;
}

// The pointer is handed to the bandwidth procedure as it is; the caller keeps ownership and must
// keep it valid while that procedure is set.
void CNAAPolicyImp::setUserData(void* userData)
{
    m_userData = userData;
}

void* CNAAPolicyImp::getUserData()
{
    return m_userData;
}

void CNAAPolicyImp::setShieldLevel(int level)
{
    Infra::CGuard guard(m_mutex);
    NAA_DETAIL(printLevelInfo, "chn:%d,stream:%d, setShieldLevel level:%d\n", m_userInfo.channelId,
               m_userInfo.streamType, level);
    m_frameList->setShieldLevel(level);
}

void CNAAPolicyImp::dump()
{
    const CNaaStat::Version& version = CNaaStat::versionNumbers();
    NAA_LOG(printLevelInfo, "Version [%d.%d.%d.%s] compiled date :%s\n", version.major, version.minor, version.revision,
            version.build, CNaaStat::buildDate());
}

int CNAAPolicyImp::setAlgorithm(int32_t flags, int32_t state, const void* param, int32_t paramLen)
{
    Infra::CGuard guard(m_mutex);
    if (state == 1) {
        m_algorithm |= flags;
    } else if (state == 0) {
        m_algorithm &= ~flags;
    } else {
        NAA_LOG(printLevelError, "chn:%d,stream:%d, setAlgorithm state error,state:%d\n", m_userInfo.channelId,
                m_userInfo.streamType, state);
        return -1;
    }
    NAA_DETAIL(printLevelInfo, "chn:%d,stream:%d, setAlgorithm:%s,state:%s\n", m_userInfo.channelId,
               m_userInfo.streamType, algorithmNames(flags).c_str(), state == 1 ? "OPEN" : "CLOSE");
    const int32_t adjusterFlags = ALG_SLOWRESUME | ALG_FORCESYNC | ALG_FIXEDRATIO;
    const int32_t listFlags = ALG_DROPALL | ALG_SVC | ALG_LGOP_REFI;
    // Pass flags of one group per call: with an adjuster present, the call ends here and the queue
    // is not told. Without one, adjuster flags are just remembered in m_algorithm.
    if ((flags & adjusterFlags) != 0 && m_adjuster) {
        return m_adjuster->setAlgorithm(flags, state, param, paramLen);
    }
    if ((flags & listFlags) != 0) {
        return m_frameList->setAlgorithm(flags, state, param, paramLen);
    }
    return 0;
}

// Only turns flags on. The adjuster gets its flags one at a time. ALG_DROPALL is not forwarded to
// the queue, since pushFrame() and dropFrame() test it in m_algorithm.
void CNAAPolicyImp::setAlgorithm(int32_t flags)
{
    Infra::CGuard guard(m_mutex);
    m_algorithm |= flags;
    if (m_adjuster) {
        for (int32_t bit : {ALG_SLOWRESUME, ALG_FORCESYNC, ALG_FIXEDRATIO}) {
            if ((flags & bit) != 0) {
                m_adjuster->setAlgorithm(bit, 1, nullptr, 0);
            }
        }
    }
    if ((flags & ALG_SVC) != 0) {
        m_frameList->setAlgorithm(ALG_SVC, 1, nullptr, 0);
    }
    if ((flags & ALG_LGOP_REFI) != 0) {
        // Needs its reference level; the bit stays set in the policy's flags.
        NAA_LOG(printLevelError, "chn:%d,stream:%d, setAlgorithm ALG_LGOP_REFI error\n", m_userInfo.channelId,
                m_userInfo.streamType);
        return;
    }
    NAA_DETAIL(printLevelInfo, "chn:%d,stream:%d, setAlgorithm:%s\n", m_userInfo.channelId, m_userInfo.streamType,
               algorithmNames(flags).c_str());
}

// Both rates are in Kbps and come from the last completed period. They are renewed by pushes, so
// they stand still while no frames arrive.
void CNAAPolicyImp::getBitrate(int32_t& inRate, int32_t& outRate)
{
    inRate = m_inRate;
    outRate = m_outRate;
}

void CNAAPolicyImp::getUserInfo(UserInfo& info)
{
    info = m_userInfo;
}

void CNAAPolicyImp::getConfig(NAAConfig& config)
{
    config = loadConfig();
}

int32_t CNAAPolicyImp::getFps()
{
    return m_fps;
}

int CNAAPolicyImp::setSyncProc(const SyncProc& proc)
{
    Infra::CGuard guard(m_mutex);
    if (!proc.empty() && !m_syncProc.empty()) {
        return -1;
    }
    m_syncProc = proc;
    return 0;
}

// Installing the procedure does not call it for frames already queued, so the sender should check
// mayHaveFrames() afterwards before it sleeps.
void CNAAPolicyImp::setFrameWake(const FrameWakeProc& proc)
{
    Infra::CGuard guard(m_mutex);
    m_frameWake = proc;
}

} // namespace NetAutoAdaptor
} // namespace Orvik
