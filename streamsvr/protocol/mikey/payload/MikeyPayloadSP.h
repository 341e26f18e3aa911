// Security policy payload: the parameters of one policy number.
#pragma once

#include <list>
#include <vector>

#include "streamsvr/protocol/mikey/payload/MikeyPayload.h"

namespace Orvik {
namespace StreamSvr {

struct MikeyPolicyParam {
    uint8_t type;
    std::vector<uint8_t> value;
};

class CMikeyPayloadSP : public CMikeyPayload {
public:
    CMikeyPayloadSP(uint8_t policyNo, uint8_t protType);
    CMikeyPayloadSP(const uint8_t* start, int remaining);

    int length() const override;
    void writeData(uint8_t* buffer, int bufferLength) const override;
    void DebugDump() const override;

    // Replaces a parameter of the same type, appending the new one.
    void addMikeyPolicyParam(uint8_t type, uint8_t length, const uint8_t* value);
    // First parameter of the type, or null.
    const MikeyPolicyParam* getParameterType(uint8_t type) const;

    uint8_t policyNo() const { return m_policyNo; }
    uint8_t protType() const { return m_protType; }
    int paramLength() const { return m_paramLength; }
    const std::list<MikeyPolicyParam>& params() const { return m_params; }

private:
    uint8_t m_policyNo = 0;
    uint8_t m_protType = 0;
    int m_paramLength = 0;
    std::list<MikeyPolicyParam> m_params;
};

} // namespace StreamSvr
} // namespace Orvik
