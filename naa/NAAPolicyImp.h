// The adaptive send policy of one stream: a frame list as its queue, the
// queue delay mapped to a network level 0..4, drops by priority level and
// requests to the bit-rate adjust manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/Infra3/SimpleMutex.h"
#include "naa/AdjustManager.h"
#include "naa/EncodeConfig.h"
#include "naa/FrameList.h"
#include "naa/NAAPolicy.h"

namespace Orvik {
namespace NetAutoAdaptor {

// Bytes over time in kbit/s (1024 bits); the policy's mutex guards it.
class CRateMeter {
public:
    void add(int32_t bytes);
    // The rate since the last reading, 0 when none can be given.
    int32_t rate(uint64_t nowMs);
    void reset();

private:
    uint64_t m_start = 0;
    float m_sum = 0;
    int32_t m_rate = 0;
    bool m_started = false;
};

// Minimum, maximum and average of the samples since the last clear.
class CWindowStat {
public:
    void push(int64_t value);
    void clear();
    int32_t minimum() const { return m_min; }
    int32_t maximum() const { return m_max; }
    double average() const { return m_count == 0 ? 0.0 : static_cast<double>(m_sum) / m_count; }

private:
    int32_t m_min = -1;
    int32_t m_max = 0;
    // 64 bits: a second's rates over a long dump period leave 32.
    int64_t m_sum = 0;
    int32_t m_count = 0;
};

// The pushing thread (through the strategy) and a channel-handler thread
// (popping) enter it; the console reads the configuration. m_mutex guards the
// frame list, the measurements and the adjuster; fps, the rates and the
// configuration words are atomics, read without it while frames flow.
class CNAAPolicyImp : public INAAPolicy {
public:
    // Releases and retakes the policy's mutex around a synchronous send; the
    // counter holds one send at a time.
    class CLockHelper : public ILockHelper {
    public:
        explicit CLockHelper(Infra::CSimpleMutex& mutex) : m_mutex(mutex) { }
        void enter() override;
        void leave() override;
        bool busy() const { return m_flag != 0; }

    private:
        Infra::CSimpleMutex& m_mutex;
        std::atomic<int32_t> m_flag {0};
    };

    static Memory::TSharedPtr<INAAPolicy> create(const UserInfo& info,
                                                 const Memory::TSharedPtr<IEncodeConfig>& encoder);
    ~CNAAPolicyImp() override;

    int config(const NAAConfig& config) override;
    int pushFrame(const FramePtr& frame) override;
    int popFrame(FramePtr& frame) override;
    int peekFrame(FramePtr& frame) override;
    void setPushFrameProc(const PopFrameProc& proc) override;
    int32_t getCount(int level) override;
    int32_t getLength(int level) override;
    int64_t getQueueDelay() override;
    void reset() override;
    void setBandWidthProc(const BandwidthProc& proc) override;
    void setUserData(void* userData) override;
    void* getUserData() override;
    void setShieldLevel(int level) override;
    void dump() override;
    int setAlgorithm(int32_t flags, int32_t state, const void* param, int32_t paramLen) override;
    void setAlgorithm(int32_t flags) override;
    void getBitrate(int32_t& inRate, int32_t& outRate) override;
    void getUserInfo(UserInfo& info) override;
    void getConfig(NAAConfig& config) override;
    int32_t getFps() override;
    int setSyncProc(const SyncProc& proc) override;
    bool mayHaveFrames() const override { return m_mayHaveFrames.load(std::memory_order_acquire); }
    void setFrameWake(const FrameWakeProc& proc) override;

private:
    enum { levels = 5 };

    CNAAPolicyImp(const UserInfo& info, const Memory::TSharedPtr<IEncodeConfig>& encoder);

    bool checkConfigValid(const NAAConfig& config);
    int setThresholds(int32_t threshold, int32_t maxQueueDelay);
    bool checkStatTime(uint64_t t, uint64_t delay, int level);
    int detectNetStatus(uint64_t t, uint64_t delay);
    void updateBandwidth(uint64_t t);
    int adjustBitrate(int newLevel, uint64_t t, uint64_t delay);
    int32_t dropFrame(uint64_t delay, uint64_t target, uint64_t t);
    void debugStat(const FramePtr& frame);
    NAAConfig loadConfig() const;

    const UserInfo m_userInfo;
    Memory::TSharedPtr<IEncodeConfig> m_encodeConfig;
    std::atomic<int32_t> m_fps {25};
    BandwidthProc m_bandwidthProc;
    PopFrameProc m_popProc;
    SyncProc m_syncProc;
    FrameWakeProc m_frameWake;
    Infra::CSimpleMutex m_mutex;
    CLockHelper m_lockHelper {m_mutex};
    std::atomic<void*> m_userData {nullptr};
    std::atomic<int32_t> m_config[sizeof(NAAConfig) / sizeof(int32_t)];
    std::unique_ptr<CAdjustManager> m_adjuster;
    std::unique_ptr<CFrameList> m_frameList;
    CRateMeter m_inMeter;
    CRateMeter m_outMeter;
    int32_t m_level = 0;
    int32_t m_bandwidth = 0;
    BandwidthRecord m_bandwidthRecord;
    std::atomic<int32_t> m_inRate {0};
    std::atomic<int32_t> m_outRate {0};
    std::atomic<int32_t> m_algorithm {0};
    // Set by a push or a pop procedure, cleared by popFrame only when it
    // leaves the list empty; both under m_mutex, so it is never false while
    // a frame is queued.
    std::atomic<bool> m_mayHaveFrames {false};
    int32_t m_frameCount = 0;
    uint64_t m_statTime = 0;
    uint64_t m_lastCheck = 0;
    uint64_t m_lastAdjust = 0;
    uint64_t m_thresholds[levels] = {400, 800, 1200, 1600, 2000};
    CWindowStat m_netDelayStat;
    CWindowStat m_inRateStat;
    CWindowStat m_outRateStat;
    uint64_t m_lastDump = 0;
    uint64_t m_lastDropLog = 0;
    int32_t m_dropCount = 0;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
