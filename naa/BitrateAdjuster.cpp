/*
 * Computes the next bit rate of one stream within a range. update sets that range and setCurrent
 * the rate in use, so both come before the steps and getLoad. increase and decrease start from the
 * rate in the passed settings, clamp the result to the range and hand it to write, which stores it
 * there. m_current stays as it was until the next setCurrent.
 */
#include "naa/BitrateAdjuster.h"

#include <algorithm>

#include "naa/NaaLog.h"
#include "naa/NaaStat.h"

namespace {

const char naaLogSource[] = ".\\Src\\BitrateAdjuster";

} // namespace

namespace Orvik {
namespace NetAutoAdaptor {

int CAdjuster::increase(int32_t, EncodeSettings&)
{
    return -1;
}

int CAdjuster::decrease(int32_t, EncodeSettings&)
{
    return -1;
}

int CAdjuster::setCurrent(const EncodeSettings&)
{
    return -1;
}

int CAdjuster::update(const EncodeSettings&, int32_t, int32_t)
{
    return -1;
}

int CAdjuster::getLoad()
{
    return 0;
}

// flag is a mask, so one call can switch several bits; a state other than 0 or 1 changes nothing
// and still returns 0.
int CAdjuster::setAlgorithm(int32_t flag, int32_t state, const void*, int32_t)
{
    if (state == 0) {
        m_flags &= ~flag;
    } else if (state == 1) {
        m_flags |= flag;
    }
    return 0;
}

int CBitrateAdjuster::write(int32_t bandwidth, int32_t oldRate, int32_t newRate, EncodeSettings& settings)
{
    settings.setBitrate(newRate);
    NAA_LOG(Infra::printLevelInfo, "chn:%d,stream:%d, bandwidth:%d,min:%d,max:%d,oldBitrate:%d,newBitrate:%d\n",
            m_identity.channelId, m_identity.streamType, bandwidth, m_min, m_max, oldRate, newRate);
    return 1;
}

int CBitrateAdjuster::increase(int32_t bandwidth, EncodeSettings& settings)
{
    int32_t old = settings.bitrate();
    if (old == m_max || m_current > m_max) {
        NAA_LOG(Infra::printLevelWarn, "chn:%d,stream:%d, bitrate:%d, maximum already\n", m_identity.channelId,
                m_identity.streamType, old);
        return -1;
    }
    int32_t next;
    if ((m_flags & ALG_FIXEDRATIO) != 0) {
        next = static_cast<int32_t>(old * 1.1f);
    } else {
        // A fiftieth of the range plus a fifth of the gap to the maximum, so steps shrink near the
        // top. With range 1000..4000 and both rates at 2000: 2000 + 60 + 400 = 2460.
        next = old + (m_max - m_min) / 50 + (m_max - m_current) / 5;
        if (next <= old) {
            return 0;
        }
        // Climb back at most to the bandwidth seen at the last lowering.
        if (next > m_lastDecreaseBandwidth && m_lastDecreaseBandwidth > old) {
            next = m_lastDecreaseBandwidth;
        }
    }
    return write(bandwidth, old, std::min(next, m_max), settings);
}

int CBitrateAdjuster::decrease(int32_t bandwidth, EncodeSettings& settings)
{
    int32_t old = settings.bitrate();
    if (old == m_min) {
        NAA_LOG(Infra::printLevelWarn, "chn:%d,stream:%d, bitrate:%d, minimally already\n", m_identity.channelId,
                m_identity.streamType, old);
        return -1;
    }
    int32_t next;
    if ((m_flags & ALG_FIXEDRATIO) != 0) {
        next = static_cast<int32_t>(old * 0.85f);
    } else {
        // Aims a sixteenth below the bandwidth, and a rate already at or under that stays.
        int32_t target = bandwidth * 15 / 16;
        if (target >= old) {
            return 0;
        }
        // Cuts by at least a tenth: at bandwidth 2400 and rate 2300 the target is 2250, but 2070
        // is taken.
        next = std::min(target, old * 9 / 10);
        m_lastDecreaseBandwidth = bandwidth;
    }
    return write(bandwidth, old, std::max(next, m_min), settings);
}

int CBitrateAdjuster::setCurrent(const EncodeSettings& settings)
{
    m_current = settings.bitrate();
    return 0;
}

int CBitrateAdjuster::update(const EncodeSettings& settings, int32_t minimum, int32_t)
{
    m_max = settings.bitrate();
    m_min = minimum;
    if (CNaaStat::detailPrint()) {
        NAA_LOG(Infra::printLevelInfo, "chn:%d,stream:%d, m_max:%d,m_min:%d\n", m_identity.channelId,
                m_identity.streamType, m_max, m_min);
    }
    return 0;
}

int CBitrateAdjuster::getLoad()
{
    // An empty range reports full load, which also keeps the divisor below above zero.
    if (m_current < m_min || m_max - m_min <= 0) {
        return 100;
    }
    return (m_current - m_min) * 100 / (m_max - m_min);
}

} // namespace NetAutoAdaptor
} // namespace Orvik
