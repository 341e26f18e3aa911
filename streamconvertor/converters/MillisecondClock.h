// A frame clock in milliseconds without the wrap of sources that count in
// 16 bits (VXAV's every 65.5 s): each stamp is read as the value nearest
// the last one with the same low 16 bits, so stamps up to 32 s apart keep
// their order. Used by the one thread that drives its converter.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamConvertor {

class CMillisecondClock {
public:
    uint32_t unwrap(int32_t stamp)
    {
        const uint32_t raw = static_cast<uint32_t>(stamp);
        m_last = m_started ? m_last + static_cast<int16_t>(static_cast<uint16_t>(raw - m_last)) : raw;
        m_started = true;
        return m_last;
    }

private:
    bool m_started = false;
    uint32_t m_last = 0;
};

} // namespace StreamConvertor
} // namespace Orvik
