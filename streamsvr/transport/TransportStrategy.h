// The adaptive-sending front of a transport channel, as the channels use it:
// frames are pushed into it and queued in an adaptive send policy, and a
// channel-handler thread calls the channel's frame callback to write them.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/Infra3/Function.h"
#include "base/Memory/SharedPtr.h"
#include "naa/EncodeConfig.h"
#include "naa/MediaFrameInterface.h"
#include "naa/NAAPolicy.h"
#include "naa/StreamChannel.h"
#include "naa/UserInfo.h"

namespace Orvik {
namespace StreamSvr {

// The caller's choice of strategy; policy to threshold are read by
// strategy 5 only.
struct StreamSendStrategyConfig {
    int32_t optionStrategy = 1;
    int32_t policy = 0;
    // Milliseconds.
    int32_t maxQueueDelay = 0;
    // KiB.
    int32_t maxDataLength = 0;
    // Milliseconds.
    int32_t threshold = 0;
    uint8_t reserved[80] = {};
};

static_assert(sizeof(StreamSendStrategyConfig) == 100, "StreamSendStrategyConfig is a 100-byte record");

class CTransportStrategyImpl;

// Set-up (init, setTransStrategy, setAlgorithm, setFrameCallback, Start) on
// the session's thread; pushFrame on the thread that delivers media; Pause
// and resetbuffer also on a reactor thread when the transport fails; the
// frame callback on a channel-handler thread. The policy and the stream
// channel lock their own state; the flags are atomics. The members are
// virtual so that channel tests can stand a queue of their own in.
class CTransportStrategy {
public:
    typedef Memory::TSharedPtr<NetAutoAdaptor::IMediaFrame> FramePtr;
    // (frame, bytes wanted, last-slice flag, the stream channel's information)
    // -> bytes accepted, 0 nothing sent, -1 send error.
    typedef Infra::TFunction4<int, FramePtr&, int, bool, const NetAutoAdaptor::UserInfo&> FrameCallback;

    // The channel-handler threads of the process (Assistance): thread number,
    // priority, scheduling policy, slot in ms. Start-up and exit only.
    static int globalInit(int threadNum, int priority, int policy, int slotMs);
    static int globalUninit();

    CTransportStrategy();
    virtual ~CTransportStrategy();
    CTransportStrategy(const CTransportStrategy&) = delete;
    CTransportStrategy& operator=(const CTransportStrategy&) = delete;

    // Once per object. handlePolicy: ChannelInfo::HdlNone, HdlUniform ...;
    // userInfo and encodeConfig may be null (the encoder config is owned from
    // now on).
    int init(int srcMode, int handlePolicy, const NetAutoAdaptor::UserInfo* userInfo = nullptr,
             NetAutoAdaptor::IEncodeConfig* encodeConfig = nullptr);
    // An optionStrategy outside 1..5 is rewritten to 1 in config.
    int setTransStrategy(StreamSendStrategyConfig& config);
    int configTransStrategy(const NetAutoAdaptor::NAAConfig& config);
    int setChannelStrategy(const NetAutoAdaptor::ChannelInfo& info);

    virtual int setAlgorithm(int flags);
    virtual int setFrameCallback(const FrameCallback& callback);
    virtual int Start();
    // A negative answer is a refusal: the frame is not queued.
    virtual int pushFrame(FramePtr& frame);
    virtual int Pause();
    // Drops the queued frames.
    virtual int resetbuffer();
    // After close no byte reaches the frame callback any more.
    virtual int close();

    int setPushFrameProc(const NetAutoAdaptor::INAAPolicy::PopFrameProc& proc);
    int setBandWidthProc(const NetAutoAdaptor::INAAPolicy::BandwidthProc& proc);
    int setUserData(void* userData);
    void* getUserData();
    // The strategy number in force (1..5); -1 before init.
    int getTransStrategy();
    int setFrameShieldLevel(int level);
    // The policy's configuration in force; -1 before init.
    int getTransConfig(NetAutoAdaptor::NAAConfig& config);

private:
    CTransportStrategyImpl* m_impl;
};

namespace Detail {

// The next channel id from counter: 1, 2, ... and after INT32_MAX 1 again,
// never 0 or negative (a negative id is refused by the handler pool).
int32_t nextChannelId(std::atomic<int32_t>& counter);

} // namespace Detail

} // namespace StreamSvr
} // namespace Orvik
