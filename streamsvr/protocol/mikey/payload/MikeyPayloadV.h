// Verification payload of the responder message.
#pragma once

#include "streamsvr/protocol/mikey/payload/MikeyPayload.h"

namespace Orvik {
namespace StreamSvr {

class CMikeyPayloadV : public CMikeyPayload {
public:
    // mac: 20 bytes for MAC algorithm 1, else unused (may be null).
    CMikeyPayloadV(int macAlg, const uint8_t* mac);
    CMikeyPayloadV(const uint8_t* start, int remaining);

    int length() const override;
    void writeData(uint8_t* buffer, int bufferLength) const override;
    void DebugDump() const override;

    int macAlg() const { return m_macAlg; }
    const uint8_t* verData() const { return m_mac; }
    void setMac(const uint8_t* mac);

private:
    int m_macAlg = MIKEY_MAC_NULL;
    uint8_t m_mac[MIKEY_MAC_LENGTH] = {};
};

} // namespace StreamSvr
} // namespace Orvik
