/*
 * Feeds media frames into an adaptive send policy and steers the stream channel that drains it
 * towards a frame callback. init builds the policy, builds the channel on top of it and opens the
 * gate that the other instance methods check first; before that they log and return -1, or null.
 * After init, setFrameCallback connects the writer, Start allows frames in, and pushFrame stamps
 * them and hands them to the policy. Pause shuts the intake until the next Start. The handler
 * threads behind the channels are process-wide, set up by globalInit.
 */
#include "streamsvr/transport/TransportStrategy.h"

#include <climits>

#include "base/Infra3/Time.h"
#include "naa/Assistance.h"
#include "naa/FrameList.h"
#include "naa/NAAPolicyImp.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

using NetAutoAdaptor::ChannelInfo;
using NetAutoAdaptor::NAAConfig;

namespace {

// Set by a successful globalInit, cleared by globalUninit; both run at
// start-up and exit only, on one thread.
bool s_naa_thread_init = false;

// The channel ids of the strategies, one per init.
std::atomic<int32_t> s_channelCounter {0};

// {policy, maxQueueDelay ms, maxDataLength KiB, threshold ms, statSlot ms,
// resumeSlot ms} of strategies 1 to 4: drop frames, keep the bit rate.
NAAConfig strategyConfig(int32_t maxQueueDelay, int32_t maxDataLength, int32_t threshold, int32_t statSlot,
                         int32_t resumeSlot)
{
    NAAConfig config;
    config.policy = NAAConfig::DropFrame;
    config.maxQueueDelay = maxQueueDelay;
    config.maxDataLength = maxDataLength;
    config.threshold = threshold;
    config.statSlot = statSlot;
    config.resumeSlot = resumeSlot;
    return config;
}

// Indexed by strategy number minus one. Strategy 3 has the tightest limits: 500 ms of queue, 2048
// KiB, a 100 ms threshold and a 50 ms statistics slot. Strategy 4 differs from strategy 1 only in
// its resume slot, 10000 ms instead of 20000 ms.
const NAAConfig s_strategies[4] = {
    strategyConfig(2000, 8192, 400, 100, 20000),
    strategyConfig(3000, 8192, 1000, 100, 20000),
    strategyConfig(500, 2048, 100, 50, 20000),
    strategyConfig(2000, 8192, 400, 100, 10000),
};

// The strategy's own encoder: it knows no bit rate, so only frame dropping
// acts.
class CEncConfig : public NetAutoAdaptor::IEncodeConfig {
public:
    // The reference arguments stay unwritten, so a caller must look at the -1 before it uses them.
    int getTmpConfig(int, int, NetAutoAdaptor::EncodeSettings&) override { return -1; }
    int setEncodeConfig(int, int, NetAutoAdaptor::EncodeSettings) override { return -1; }
    int getEncodeConfig(int, int, NetAutoAdaptor::EncodeSettings&) override { return -1; }
    int GetBitrateRange(int, int, int32_t&, int32_t&) override { return -1; }
};

} // namespace

namespace Detail {

int32_t nextChannelId(std::atomic<int32_t>& counter)
{
    // The compare-exchange stores next only if the counter still holds current; otherwise it
    // reloads current and the loop computes next again. Two strategies initialised at once
    // therefore get different ids: with the counter at 4, one takes 5 and the other retries and
    // takes 6.
    int32_t current = counter.load();
    int32_t next;
    do {
        // The limit is tested before adding, because INT32_MAX + 1 would overflow a signed
        // integer. A counter that is somehow negative also restarts at 1.
        next = current >= INT32_MAX || current < 0 ? 1 : current + 1;
    } while (!counter.compare_exchange_weak(current, next));
    return next;
}

} // namespace Detail

// State behind one CTransportStrategy. policy and channel are null until init has created them, so
// a method must pass initialised() before it dereferences either.
class CTransportStrategyImpl {
public:
    // Start leads to started from any state, and Pause leads from started to paused. A channel
    // call that fails in either of them drops the state back to idle.
    enum { stateIdle, stateStarted, statePaused };

    // Gate for the public methods; operation is the method name that goes into the log line.
    bool initialised(const char* operation) const
    {
        if (!m_initialised) {
            STREAMSVR_LOG(this, Error, "CTransportStrategy::%s>>> not initialized.\n", operation);
        }
        return m_initialised;
    }

    std::atomic<int32_t> strategy {1};
    Memory::TSharedPtr<NetAutoAdaptor::INAAPolicy> policy;
    Memory::TSharedPtr<NetAutoAdaptor::CStreamChannel> channel;
    // Kept together with frameCallback because the channel takes both in one config call:
    // whichever of the two changes later is sent along with the stored other one.
    ChannelInfo channelInfo;
    CTransportStrategy::FrameCallback frameCallback;
    bool callbackSet = false;
    std::atomic<bool> m_initialised {false};
    // Started and paused are never both true: one state.
    std::atomic<int> state {stateIdle};
};

// A repeated call succeeds without looking at its arguments, so new thread or slot settings need a
// globalUninit first. A failing step leaves the flag false, and the call can then be made again.
int CTransportStrategy::globalInit(int threadNum, int priority, int policy, int slotMs)
{
    if (s_naa_thread_init) {
        STREAMSVR_LOG(nullptr, Info, "globalInit>>>  naa thread has been init already! \n");
        return 0;
    }
    // Slot and thread settings are handed over before CAssistance::init, which is the step that
    // takes the thread count.
    if (NetAutoAdaptor::CAssistance::setSlot(slotMs) != 0) {
        STREAMSVR_LOG(nullptr, Error, "globalInit>>>  CAssistance::setSlot failed. \n");
        return -1;
    }
    if (NetAutoAdaptor::CAssistance::setThread(priority, policy) != 0) {
        STREAMSVR_LOG(nullptr, Error, "globalInit>>>  CAssistance::setThread failed. \n");
        return -1;
    }
    if (NetAutoAdaptor::CAssistance::init(threadNum) != 0) {
        STREAMSVR_LOG(nullptr, Error, "globalInit>>>  CAssistance::init failed. \n");
        return -1;
    }
    s_naa_thread_init = true;
    STREAMSVR_LOG(nullptr, Info, "naa thread init success. s_naa_thread_init[%d].\n", 1);
    return 0;
}

int CTransportStrategy::globalUninit()
{
    int result = NetAutoAdaptor::CAssistance::uninit();
    // Cleared whatever uninit answered, so a later globalInit runs its steps again.
    s_naa_thread_init = false;
    return result;
}

CTransportStrategy::CTransportStrategy()
    : m_impl(new CTransportStrategyImpl)
{
}

CTransportStrategy::~CTransportStrategy()
{
    // The policy lives on while the stream channel or a handler holds it.
    m_impl->policy = Memory::TSharedPtr<NetAutoAdaptor::INAAPolicy>();
    delete m_impl;
}

int CTransportStrategy::init(int srcMode, int handlePolicy, const NetAutoAdaptor::UserInfo* userInfo,
                             NetAutoAdaptor::IEncodeConfig* encodeConfig)
{
    NetAutoAdaptor::UserInfo info;
    info.channelId = Detail::nextChannelId(s_channelCounter);
    info.uid = 1;
    // The caller's record replaces the default one whole, including the generated channel id; that
    // number is used up all the same.
    if (userInfo != nullptr) {
        info = *userInfo;
    }
    // Wrapping the pointer at once gives it an owner before anything can fail: on an early return
    // a caller's encoder config is released here, and the caller must not delete it.
    Memory::TSharedPtr<NetAutoAdaptor::IEncodeConfig> encoder(
        encodeConfig != nullptr ? encodeConfig : new CEncConfig);
    m_impl->policy = NetAutoAdaptor::CNAAPolicyImp::create(info, encoder);
    if (!m_impl->policy) {
        STREAMSVR_LOG(this, Error, "CTransportStrategy::init>>>create naa object failed.\n");
        return -1;
    }
    m_impl->channel = NetAutoAdaptor::CStreamChannel::create(m_impl->policy);
    if (!m_impl->channel) {
        STREAMSVR_LOG(this, Error, "CTransportStrategy::init>>>create StreamChannel failed\n");
        return -1;
    }
    // Must precede the two calls below, which check this flag themselves and would otherwise
    // refuse.
    m_impl->m_initialised = true;
    // The default record selects strategy 1; the caller can choose another with setTransStrategy
    // afterwards.
    StreamSendStrategyConfig config;
    if (setTransStrategy(config) != 0) {
        STREAMSVR_LOG(this, Error, "CTransportStrategy::init>>> setTransStrategy failed.\n");
        return -1;
    }
    ChannelInfo channelInfo;
    channelInfo.hdlPolicy = handlePolicy;
    channelInfo.srcMode = srcMode;
    channelInfo.sendMode = handlePolicy == ChannelInfo::HdlNone ? ChannelInfo::SendModeFast : ChannelInfo::SendModeNormal;
    STREAMSVR_LOG(this, Info, "chn_info.hdlPolicy=%d , chn_info.sendMode=%d\n", channelInfo.hdlPolicy,
                  channelInfo.sendMode);
    // With no frame callback set yet, this only stores the information; setFrameCallback passes it
    // to the channel later.
    if (setChannelStrategy(channelInfo) != 0) {
        STREAMSVR_LOG(this, Error, "CTransportStrategy::init>>> setChannelStrategy failed.\n");
        return -1;
    }
    return 0;
}

int CTransportStrategy::setTransStrategy(StreamSendStrategyConfig& config)
{
    if (!m_impl->initialised("setTransStrategy")) {
        return -1;
    }
    // Example: 7 is logged, rewritten to 1 in the caller's record and then served from row 0. The
    // call goes on and does not fail because of it.
    if (config.optionStrategy < 1 || config.optionStrategy > 5) {
        STREAMSVR_LOG(this, Error, "User option StreamStrategy is not define,optionStrategy:%d!\n",
                      config.optionStrategy);
        config.optionStrategy = 1;
    }
    NAAConfig naaConfig;
    if (config.optionStrategy == 5) {
        // Strategy 5 starts from row 0 so that the two fields the caller cannot give are filled:
        // statSlot stays 100 ms and resumeSlot 20000 ms. The caller's four values go to the policy
        // without a range check here.
        naaConfig = s_strategies[0];
        naaConfig.policy = config.policy;
        naaConfig.maxQueueDelay = config.maxQueueDelay;
        naaConfig.maxDataLength = config.maxDataLength;
        naaConfig.threshold = config.threshold;
    } else {
        naaConfig = s_strategies[config.optionStrategy - 1];
    }
    int result = configTransStrategy(naaConfig);
    // The number is recorded only once the policy has taken the configuration, so after a -1
    // getTransStrategy still reports the previous one.
    if (result != -1) {
        m_impl->strategy = config.optionStrategy;
    }
    return result;
}

int CTransportStrategy::configTransStrategy(const NAAConfig& config)
{
    if (!m_impl->initialised("configTransStrategy")) {
        return -1;
    }
    // Passes the configuration straight on; the strategy number stays as it was.
    return m_impl->policy->config(config);
}

int CTransportStrategy::setAlgorithm(int flags)
{
    if (!m_impl->initialised("setAlgorithm")) {
        return -1;
    }
    if (flags < 0) {
        STREAMSVR_LOG(this, Error, "CTransportStrategy::setAlgorithm>>> invalid parameter.\n");
        return -1;
    }
    // An exact comparison, not a bit test: a value that combines this constant with other bits
    // takes the plain call below.
    if (flags == NetAutoAdaptor::ALG_LGOP_REFI) {
        // Frames of reference level 2 and above go first under congestion.
        int referenceLevel = 2;
        m_impl->policy->setAlgorithm(flags, 1, &referenceLevel, sizeof(referenceLevel));
    } else {
        m_impl->policy->setAlgorithm(flags);
    }
    return 0;
}

int CTransportStrategy::setFrameCallback(const FrameCallback& callback)
{
    if (!m_impl->initialised("setFrameCallback")) {
        return -1;
    }
    // The channel is configured first and the callback remembered only on success, so
    // setChannelStrategy never re-applies a callback that the channel refused.
    int result = m_impl->channel->config(m_impl->channelInfo, callback);
    if (result != 0) {
        return result;
    }
    m_impl->frameCallback = callback;
    m_impl->callbackSet = true;
    return 0;
}

int CTransportStrategy::setChannelStrategy(const ChannelInfo& info)
{
    if (!m_impl->initialised("setChannelStrategy")) {
        return -1;
    }
    // Stored even when no callback exists yet, which lets this method and setFrameCallback come in
    // either order.
    m_impl->channelInfo = info;
    if (m_impl->callbackSet) {
        return m_impl->channel->config(m_impl->channelInfo, m_impl->frameCallback);
    }
    return 0;
}

int CTransportStrategy::Start()
{
    if (!m_impl->initialised("Start")) {
        return -1;
    }
    // The present state is not tested, so this is also the way out of paused.
    if (m_impl->channel->start(m_impl->channel) == 0) {
        m_impl->state = CTransportStrategyImpl::stateStarted;
        return 0;
    }
    m_impl->state = CTransportStrategyImpl::stateIdle;
    return -1;
}

// The frame is dereferenced without a null test, so the caller must pass a valid pointer. On
// acceptance the policy's own result is returned.
int CTransportStrategy::pushFrame(FramePtr& frame)
{
    if (!m_impl->initialised("pushFrame")) {
        return -1;
    }
    // Read once into a local, because Pause may run on another thread: both comparisons then judge
    // the same value.
    int state = m_impl->state;
    if (state == CTransportStrategyImpl::stateStarted) {
        // Level 0 is raised to 1 before queuing, so the policy sees no frame of level 0 from here;
        // other levels pass unchanged.
        if (frame->getLevel() == 0) {
            frame->setLevel(1);
        }
        // Monotonic time keeps the measured waiting time right when the wall clock is changed.
        frame->setPushTime(static_cast<int64_t>(Infra::CTime::monotonicMilliseconds()));
        return m_impl->policy->pushFrame(frame);
    }
    // Refused without a log line, since frames may well keep arriving during a pause; pushing
    // while idle is logged as an error.
    if (state == CTransportStrategyImpl::statePaused) {
        return -1;
    }
    STREAMSVR_LOG(this, Error, "CTransportStrategy::pushFrame>>> channel is not start.\n");
    return -1;
}

int CTransportStrategy::Pause()
{
    if (!m_impl->initialised("Pause")) {
        return -1;
    }
    // A second Pause in a row therefore returns -1 and leaves the state paused.
    if (m_impl->state != CTransportStrategyImpl::stateStarted) {
        STREAMSVR_LOG(this, Error, "CTransportStrategy::Pause>>> channel is not start.\n");
        return -1;
    }
    if (m_impl->channel->pause() == 0) {
        m_impl->state = CTransportStrategyImpl::statePaused;
        return 0;
    }
    m_impl->state = CTransportStrategyImpl::stateIdle;
    return -1;
}

int CTransportStrategy::resetbuffer()
{
    if (!m_impl->initialised("resetbuffer")) {
        return -1;
    }
    // The state does not change: a started strategy goes on accepting frames straight after the
    // reset.
    m_impl->policy->reset();
    STREAMSVR_LOG(this, Info, "resetbuffer \n");
    return 0;
}

int CTransportStrategy::close()
{
    if (!m_impl->initialised("close")) {
        return -1;
    }
    return m_impl->channel->close();
}

int CTransportStrategy::setPushFrameProc(const NetAutoAdaptor::INAAPolicy::PopFrameProc& proc)
{
    if (!m_impl->initialised("setPushFrameProc")) {
        return -1;
    }
    // Allowed while idle or paused; a running strategy has to be paused before its procedure is
    // exchanged.
    if (m_impl->state == CTransportStrategyImpl::stateStarted) {
        STREAMSVR_LOG(this, Error,
                      "CTransportStrategy::setPushFrameProc>>> set when channel is not start or paused.\n");
        return -1;
    }
    m_impl->policy->setPushFrameProc(proc);
    return 0;
}

int CTransportStrategy::setBandWidthProc(const NetAutoAdaptor::INAAPolicy::BandwidthProc& proc)
{
    if (!m_impl->initialised("setBandWidthProc")) {
        return -1;
    }
    m_impl->policy->setBandWidthProc(proc);
    return 0;
}

int CTransportStrategy::setUserData(void* userData)
{
    if (!m_impl->initialised("setUserData")) {
        return -1;
    }
    // Null is refused, so a pointer once set can be replaced but not cleared through this method.
    if (userData == nullptr) {
        STREAMSVR_LOG(this, Error, "CTransportStrategy::setUserData>>> invalid parameter.\n");
        return -1;
    }
    m_impl->policy->setUserData(userData);
    return 0;
}

void* CTransportStrategy::getUserData()
{
    if (!m_impl->initialised("getUserData")) {
        return nullptr;
    }
    return m_impl->policy->getUserData();
}

int CTransportStrategy::getTransStrategy()
{
    if (!m_impl->initialised("getTransStrategy")) {
        return -1;
    }
    return m_impl->strategy;
}

int CTransportStrategy::setFrameShieldLevel(int level)
{
    if (!m_impl->initialised("setFrameShieldLevel")) {
        return -1;
    }
    if (level <= 0) {
        STREAMSVR_LOG(this, Error, "CTransportStrategy::setFrameShieldLevel>>> invalid parameter.\n");
        return -1;
    }
    m_impl->policy->setShieldLevel(level);
    return 0;
}

int CTransportStrategy::getTransConfig(NAAConfig& config)
{
    if (!m_impl->initialised("getTransConfig")) {
        return -1;
    }
    m_impl->policy->getConfig(config);
    return 0;
}

} // namespace StreamSvr
} // namespace Orvik
