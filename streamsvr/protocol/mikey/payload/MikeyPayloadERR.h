// Error payload; built only, never parsed.
#pragma once

#include "streamsvr/protocol/mikey/payload/MikeyPayload.h"

namespace Orvik {
namespace StreamSvr {

class CMikeyPayloadERR : public CMikeyPayload {
public:
    explicit CMikeyPayloadERR(int errNo);

    int length() const override { return 4; }
    void writeData(uint8_t* buffer, int bufferLength) const override;

    int errNo() const { return m_errNo; }

private:
    int m_errNo;
};

} // namespace StreamSvr
} // namespace Orvik
