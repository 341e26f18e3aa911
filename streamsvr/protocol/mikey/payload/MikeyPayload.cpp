/*
 * Sets up the state common to all payloads and offers the bounds check and MAC copy that they
 * share.
 */
#include "streamsvr/protocol/mikey/payload/MikeyPayload.h"

#include <cstring>

#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

CMikeyPayload::CMikeyPayload(int payloadType)
    : m_parsed(0)
    , m_start(nullptr)
    , m_end(nullptr)
    , m_nextPayload(MIKEYPAYLOAD_LAST_PAYLOAD)
    , m_payloadType(payloadType)
{
}

// Starts out invalid: m_end stays null until the derived parser calls setEnd, so any early return
// leaves the payload refused.
CMikeyPayload::CMikeyPayload(int payloadType, const uint8_t* start)
    : m_parsed(1)
    , m_start(start)
    , m_end(nullptr)
    , m_nextPayload(MIKEYPAYLOAD_LAST_PAYLOAD)
    , m_payloadType(payloadType)
{
}

bool CMikeyPayload::fits(int needed, int remaining, const char* field)
{
    if (needed <= remaining) {
        return true;
    }
    STREAMSVR_LOG(this, Error, "payload type %d: %s reaches past the message (%d of %d bytes)\n", m_payloadType, field,
        needed, remaining);
    return false;
}

// The field is always filled, with zeros when there is no usable MAC, so it never holds stale
// bytes.
void CMikeyPayload::copyMac(int macAlg, const uint8_t* mac, uint8_t* field)
{
    if (macAlg == MIKEY_MAC_HMAC_SHA1_160 && mac != nullptr) {
        memcpy(field, mac, MIKEY_MAC_LENGTH);
    } else {
        memset(field, 0, MIKEY_MAC_LENGTH);
    }
}

} // namespace StreamSvr
} // namespace Orvik
