// The bit-rate adjust manager of one stream: takes the policy's requests to
// lower or raise the encoder's bit rate into the stream's group, and carries
// them out when the group's worker serves them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/SharedPtr.h"
#include "naa/BitrateAdjuster.h"
#include "naa/EncodeConfig.h"
#include "naa/SimpleFactory.h"
#include "naa/UserInfo.h"

namespace Orvik {
namespace NetAutoAdaptor {

class CAdjustGroup;

struct AdjustRequest {
    enum { opWithdraw = 0, opIncrease = 1, opDecrease = 2, opResume = 4 };
    int32_t op = opWithdraw;
    int32_t bandwidth = 0;
};

// The policy's pushing thread calls init, notifyAdjust, resume, holdOff and
// setAlgorithm; the group's worker calls adjust (and resume through it).
// m_mutex guards the adjusters and the settings snapshot; it is never held
// while calling the group, whose lock is taken before it.
class CAdjustManager {
public:
    class CFactory : public ISimpleFactory {
    public:
        CFactory();
        ~CFactory() override;
        virtual CAdjustManager* create();
    };
    // Registers the factory under "CAdjustManager" on the first call.
    static void registerFactory();

    enum { AdjustBitrate = 0x1 };

    CAdjustManager() = default;
    // Leaves the group first, so the worker is done with this manager.
    virtual ~CAdjustManager();
    CAdjustManager(const CAdjustManager&) = delete;
    CAdjustManager& operator=(const CAdjustManager&) = delete;

    virtual int init(const UserInfo& identity, int32_t policy, const Memory::TSharedPtr<IEncodeConfig>& encoder);
    // op 1 raise, 2 lower: 0 when queued, -1 when refused.
    virtual int notifyAdjust(int32_t bandwidth, int32_t op);
    // Writes the configured settings back to the encoder.
    virtual int resume();
    // One request, on the group's worker.
    virtual int adjust(const AdjustRequest& request);
    virtual int32_t getBitrate();
    virtual int getLoad();
    virtual int holdOff(uint64_t ms);
    virtual int setAlgorithm(int32_t flag, int32_t state, const void* param, int32_t paramLen);

private:
    // Reads the configured settings and range into the snapshot and the
    // adjusters; m_mutex held.
    int updateConfigLocked();

    UserInfo m_identity;
    int32_t m_policy = 0;
    EncodeSettings m_settings;
    // The last range the encoder gave; kept when it cannot give one.
    int32_t m_minimum = 0;
    int32_t m_maximum = 0;
    std::vector<std::unique_ptr<CAdjuster>> m_adjusters;
    Memory::TSharedPtr<IEncodeConfig> m_encoder;
    Infra::CSimpleMutex m_mutex;
    // The group joined at init; it lives while this manager is a member.
    CAdjustGroup* m_group = nullptr;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
