/*
 * Stores the MAC algorithm and the MAC of a verification payload and converts them to and from the
 * wire. The algorithm decides the layout: length() is 22 bytes with HMAC-SHA1-160 and 2 without a
 * MAC, and writeData needs a buffer of that size.
 */
#include "streamsvr/protocol/mikey/payload/MikeyPayloadV.h"

#include <cstring>
#include <string>

#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

CMikeyPayloadV::CMikeyPayloadV(int macAlg, const uint8_t* mac)
    : CMikeyPayload(MIKEYPAYLOAD_V_PAYLOAD_TYPE)
    , m_macAlg(macAlg)
{
    setMac(mac);
}

CMikeyPayloadV::CMikeyPayloadV(const uint8_t* start, int remaining)
    : CMikeyPayload(MIKEYPAYLOAD_V_PAYLOAD_TYPE, start)
{
    if (start == nullptr) {
        STREAMSVR_LOG(this, Error, "CMikeyPayloadV::CMikeyPayloadV null pointer\n");
        return;
    }
    if (!fits(2, remaining, "V header")) {
        return;
    }
    setNextPayloadType(start[0]);
    m_macAlg = start[1];
    // Unknown algorithms must be refused before length() is used, because it would count them as
    // having no MAC and put the end at 2 bytes.
    if (m_macAlg != MIKEY_MAC_NULL && m_macAlg != MIKEY_MAC_HMAC_SHA1_160) {
        STREAMSVR_LOG(this, Error, "CMikeyPayloadV: unknown MAC algorithm %d\n", m_macAlg);
        return;
    }
    if (!fits(length(), remaining, "V MAC")) {
        return;
    }
    setMac(start + 2);
    setEnd(length());
}

// Works by the stored algorithm, so m_macAlg has to be set first, as both constructors do.
void CMikeyPayloadV::setMac(const uint8_t* mac) { copyMac(m_macAlg, mac, m_mac); }

int CMikeyPayloadV::length() const { return m_macAlg == MIKEY_MAC_HMAC_SHA1_160 ? 2 + MIKEY_MAC_LENGTH : 2; }

void CMikeyPayloadV::writeData(uint8_t* buffer, int) const
{
    buffer[0] = static_cast<uint8_t>(nextPayloadType());
    buffer[1] = static_cast<uint8_t>(m_macAlg);
    if (m_macAlg == MIKEY_MAC_HMAC_SHA1_160) {
        memcpy(buffer + 2, m_mac, MIKEY_MAC_LENGTH);
    }
}

void CMikeyPayloadV::DebugDump() const
{
    std::string mac = m_macAlg == MIKEY_MAC_HMAC_SHA1_160 ? Mikey::hexOf(m_mac, MIKEY_MAC_LENGTH) : "NULL";
    STREAMSVR_LOG(this, Info, "CMikeyPayloadV m_mac_alg<%d>  m_ver_data<%s>\n", m_macAlg, mac.c_str());
}

} // namespace StreamSvr
} // namespace Orvik
