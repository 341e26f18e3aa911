/*
 * Encodes an error number as a four-byte payload: next payload type, the number's low byte and two
 * zero bytes.
 */
#include "streamsvr/protocol/mikey/payload/MikeyPayloadERR.h"

namespace Orvik {
namespace StreamSvr {

CMikeyPayloadERR::CMikeyPayloadERR(int errNo)
    : CMikeyPayload(MIKEYPAYLOAD_ERR_PAYLOAD_TYPE)
    , m_errNo(errNo)
{
}

void CMikeyPayloadERR::writeData(uint8_t* buffer, int) const
{
    buffer[0] = static_cast<uint8_t>(nextPayloadType());
    buffer[1] = static_cast<uint8_t>(m_errNo);
    buffer[2] = 0;
    buffer[3] = 0;
}

} // namespace StreamSvr
} // namespace Orvik
