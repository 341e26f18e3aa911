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

    int tsType() const { return m_tsType; }
    uint64_t ts() const { return m_ts; }
    // True when no offset error is found. NTP time stamps are never compared
    // with the local clock; a counter or an unknown type is an error.
    bool checkOffset(uint64_t allowedOffset) const;

private:
    int m_tsType = T_TYPE_NTP_UTC;
    uint64_t m_ts = 0;
};

} // namespace StreamSvr
} // namespace Orvik
