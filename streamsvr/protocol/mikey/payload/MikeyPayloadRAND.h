// RAND payload: the random bytes that enter every key derivation.
#pragma once

#include <vector>

#include "streamsvr/protocol/mikey/payload/MikeyPayload.h"

namespace Orvik {
namespace StreamSvr {

class CMikeyPayloadRAND : public CMikeyPayload {
public:
    // 16 bytes from a cryptographically strong source.
    CMikeyPayloadRAND();
    CMikeyPayloadRAND(const uint8_t* start, int remaining);

    int length() const override;
    void writeData(uint8_t* buffer, int bufferLength) const override;
    void DebugDump() const override;

    const std::vector<uint8_t>& randData() const { return m_rand; }

private:
    std::vector<uint8_t> m_rand;
};

} // namespace StreamSvr
} // namespace Orvik
