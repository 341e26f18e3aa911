// Bit-rate adjusters: the next encoder bit rate of one stream, stepped up
// toward its configured rate and down below the measured bandwidth.
#pragma once

#include <cstdint>

#include "naa/EncodeConfig.h"
#include "naa/UserInfo.h"

namespace Orvik {
namespace NetAutoAdaptor {

enum {
    // Hold off raising after a lowering; one increase at a time in a group.
    ALG_SLOWRESUME = 0x1,
    // Only the group's least loaded stream may raise its rate.
    ALG_FORCESYNC = 0x2,
    // Steps of a fixed ratio instead of ones from the range.
    ALG_FIXEDRATIO = 0x10,
};

// The base answers "nothing to do". Used under its manager's lock.
class CAdjuster {
public:
    explicit CAdjuster(const UserInfo& identity) : m_identity(identity) { }
    virtual ~CAdjuster() = default;

    // 1 when a new rate was written into settings, 0 when none is needed,
    // -1 at the limit.
    virtual int increase(int32_t bandwidth, EncodeSettings& settings);
    virtual int decrease(int32_t bandwidth, EncodeSettings& settings);
    virtual int setCurrent(const EncodeSettings& settings);
    virtual int update(const EncodeSettings& settings, int32_t minimum, int32_t maximum);
    // 0 at the minimum rate, 100 at the maximum.
    virtual int getLoad();
    virtual int setAlgorithm(int32_t flag, int32_t state, const void* param, int32_t paramLen);

protected:
    UserInfo m_identity;
    int32_t m_current = 0;
    int32_t m_max = 0;
    int32_t m_min = 0;
    int32_t m_lastDecreaseBandwidth = 0;
    int32_t m_flags = 0;
};

class CBitrateAdjuster : public CAdjuster {
public:
    using CAdjuster::CAdjuster;

    int increase(int32_t bandwidth, EncodeSettings& settings) override;
    int decrease(int32_t bandwidth, EncodeSettings& settings) override;
    int setCurrent(const EncodeSettings& settings) override;
    int update(const EncodeSettings& settings, int32_t minimum, int32_t maximum) override;
    int getLoad() override;

private:
    int write(int32_t bandwidth, int32_t oldRate, int32_t newRate, EncodeSettings& settings);
};

} // namespace NetAutoAdaptor
} // namespace Orvik
