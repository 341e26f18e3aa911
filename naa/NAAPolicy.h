// The adaptive send policy's interface: what one outgoing stream does when
// the network cannot take its data as fast as it is produced.
#pragma once

#include <cstdint>

#include "base/Infra3/Function.h"
#include "base/Memory/SharedPtr.h"
#include "naa/MediaFrameInterface.h"
#include "naa/UserInfo.h"

namespace Orvik {
namespace NetAutoAdaptor {

enum {
    // At levels 3 and 4 drop down to an empty queue.
    ALG_DROPALL = 0x4,
};

struct NAAConfig {
    enum { AdjustBitrate = 0x1, DropFrame = 0x100 };
    int32_t policy = 0;
    // Milliseconds: the delay of the top level, and where congestion starts.
    int32_t maxQueueDelay = 0;
    // KiB of queue.
    int32_t maxDataLength = 0;
    int32_t threshold = 0;
    // Milliseconds between two evaluations of the delay.
    int32_t statSlot = 0;
    // Milliseconds between two requests to raise the bit rate.
    int32_t resumeSlot = 0;
    int32_t reserved[10] = {};
};

static_assert(sizeof(NAAConfig) == 64, "NAAConfig is a 64-byte record");

// Filled by a bandwidth procedure; its second word is extra delay in ms.
struct BandwidthRecord {
    int32_t words[16] = {};
};

class INAAPolicy {
public:
    typedef Memory::TSharedPtr<IMediaFrame> FramePtr;

    // Lets a synchronous sender release the policy while it writes.
    class ILockHelper {
    public:
        virtual void enter() = 0;
        virtual void leave() = 0;
        virtual ~ILockHelper() = default;
    };

    typedef Infra::TFunction1<int, FramePtr&> PopFrameProc;
    typedef Infra::TFunction2<void, void*, BandwidthRecord&> BandwidthProc;
    typedef Infra::TFunction3<int, const FramePtr&, ILockHelper&, const UserInfo&> SyncProc;
    typedef Infra::TFunction0<void> FrameWakeProc;

    virtual ~INAAPolicy() = default;
    virtual int config(const NAAConfig& config) = 0;
    virtual int pushFrame(const FramePtr& frame) = 0;
    virtual int popFrame(FramePtr& frame) = 0;
    virtual int peekFrame(FramePtr& frame) = 0;
    virtual void setPushFrameProc(const PopFrameProc& proc) = 0;
    virtual int32_t getCount(int level) = 0;
    virtual int32_t getLength(int level) = 0;
    virtual int64_t getQueueDelay() = 0;
    virtual void reset() = 0;
    virtual void setBandWidthProc(const BandwidthProc& proc) = 0;
    virtual void setUserData(void* userData) = 0;
    virtual void* getUserData() = 0;
    virtual void setShieldLevel(int level) = 0;
    virtual void dump() = 0;
    virtual int setAlgorithm(int32_t, int32_t, const void*, int32_t) { return -1; }
    virtual void setAlgorithm(int32_t flags) = 0;
    virtual void getBitrate(int32_t& inRate, int32_t& outRate) = 0;
    virtual void getUserInfo(UserInfo& info) = 0;
    virtual void getConfig(NAAConfig& config) = 0;
    virtual int32_t getFps() = 0;
    // -1 for a second non-empty procedure; an empty one removes it.
    virtual int setSyncProc(const SyncProc& proc) = 0;
    // Reserved: each sets the calling thread's last error to "not supported"
    // and answers false.
    virtual bool reservedOperation1() { return notSupported(); }
    virtual bool reservedOperation2() { return notSupported(); }
    virtual bool reservedOperation3() { return notSupported(); }
    virtual bool reservedOperation4() { return notSupported(); }
    virtual bool reservedOperation5() { return notSupported(); }
    virtual bool reservedOperation6() { return notSupported(); }
    virtual bool reservedOperation7() { return notSupported(); }
    virtual bool reservedOperation8() { return notSupported(); }
    virtual bool reservedOperation9() { return notSupported(); }
    virtual bool reservedOperation10() { return notSupported(); }
    virtual bool reservedOperation11() { return notSupported(); }
    virtual bool reservedOperation12() { return notSupported(); }
    virtual bool reservedOperation13() { return notSupported(); }
    virtual bool reservedOperation14() { return notSupported(); }
    virtual bool reservedOperation15() { return notSupported(); }
    virtual bool reservedOperation16() { return notSupported(); }
    virtual bool reservedOperation17() { return notSupported(); }
    virtual bool reservedOperation18() { return notSupported(); }
    // The two below follow the reserved slots: the channel handlers sleep
    // while their policies hold nothing and need to be woken by a push.
    // Read without the policy's lock: false only while no frame is queued and
    // popFrame has nothing else to take them from, so a sender may skip it.
    virtual bool mayHaveFrames() const { return true; }
    // Called on the pushing thread, with the policy's lock held, each time
    // mayHaveFrames has become true; an empty procedure removes it. A policy
    // whose mayHaveFrames can answer false must call it: the sender may
    // sleep until it does.
    virtual void setFrameWake(const FrameWakeProc&) {}

protected:
    // The reserved slots' body.
    static bool notSupported();
};

} // namespace NetAutoAdaptor
} // namespace Orvik
