// The frame rate a fixed-rate writer times by: the frame's own, else one
// read from the spacing of the timestamps seen so far, else 25.
#pragma once

#include <cstdint>

#include "streampackage/StreamPackageAPI.h"

namespace Orvik {
namespace StreamPackage {

class CRateGuess {
public:
    enum : uint32_t { fallback = 25 };

    // Counts the frame's timestamp and answers the rate for it.
    uint32_t Rate(const SG_FRAME_INFO& frame)
    {
        if (frame.frameRate != 0) {
            return frame.frameRate;
        }
        if (frame.timestamp != 0 || m_count != 0) {
            if (m_count == 0) {
                m_first = frame.timestamp;
            }
            m_last = frame.timestamp;
            ++m_count;
        }
        return Derived();
    }
    // What the timestamps say so far, or the fallback.
    uint32_t Derived() const
    {
        if (m_count < 2 || m_last <= m_first) {
            return fallback;
        }
        uint64_t rate = (uint64_t(m_count - 1) * 1000 + (m_last - m_first) / 2) / (m_last - m_first);
        return rate == 0 ? 1 : rate > 1000 ? 1000 : static_cast<uint32_t>(rate);
    }

private:
    uint32_t m_first = 0;
    uint32_t m_last = 0;
    uint32_t m_count = 0;
};

} // namespace StreamPackage
} // namespace Orvik
