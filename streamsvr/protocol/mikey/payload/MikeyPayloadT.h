// Time stamp payload: NTP-UTC, NTP or counter.
#pragma once

#include "streamsvr/protocol/mikey/payload/MikeyPayload.h"

namespace Orvik {
namespace StreamSvr {

enum { T_TYPE_NTP_UTC = 0, T_TYPE_NTP = 1, T_TYPE_COUNTER = 2 };

class CMikeyPayloadT : public CMikeyPayload {
public:
    // NTP-UTC time stamp of now.
    CMikeyPayloadT();
    CMikeyPayloadT(int tsType, uint64_t ts);
    CMikeyPayloadT(const uint8_t* start, int remaining);

    int length() const override;
    void writeData(uint8_t* buffer, int bufferLength) const override;
    void DebugDump() const override;

    int tsType() const { return m_tsType; }
    uint64_t ts() const { return m_ts; }
    // False, after a warning, for a counter or an unknown type, which give no
    // time to compare; an NTP time stamp passes whatever the offset.
    bool checkOffset(uint64_t allowedOffset) const;
    // True when an NTP time stamp lies at most allowedOffset seconds before
    // or after now (an NTP time stamp too; the difference is taken across
    // the wrap of the NTP era); false, logged, when it does not, and for
    // the types checkOffset refuses. The responders' replay check.
    bool isWithin(uint64_t now, uint32_t allowedOffset) const;
    // Now as an NTP time stamp, from the calendar clock.
    static uint64_t ntpNow();

private:
    int m_tsType = T_TYPE_NTP_UTC;
    uint64_t m_ts = 0;
};

} // namespace StreamSvr
} // namespace Orvik
