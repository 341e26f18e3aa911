// The common header payload: version, data type, V flag, PRF function,
// CSB ID and the SRTP-ID crypto-session map.
#pragma once

#include "streamsvr/protocol/mikey/payload/MikeyCsIdMapSRTP.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayload.h"

namespace Orvik {
namespace StreamSvr {

// Data types the header can announce, followed by a crypto-session map type, which belongs to a
// different field.
enum {
    HDR_DATA_TYPE_PSK_INIT = 0,
    HDR_DATA_TYPE_PSK_RESP = 1,
    HDR_DATA_TYPE_ERROR = 6,
    HDR_CS_ID_MAP_TYPE_SRTP_ID = 0,
};

class CMikeyPayloadHDR : public CMikeyPayload {
public:
    // The count and the map are stored as given. A reader expects nCs entries of 9 bytes, so the
    // map should hold exactly that many.
    CMikeyPayloadHDR(
        int dataType, int v, int prfFunc, uint32_t csbId, int nCs, int mapType, const CMikeyCsIdMapSRTP& map);
    // After a failure, fields not yet read keep the defaults below; check isValid() before using
    // them.
    CMikeyPayloadHDR(const uint8_t* start, int remaining);

    int length() const override;
    void writeData(uint8_t* buffer, int bufferLength) const override;
    void DebugDump() const override;

    int version() const { return m_version; }
    int dataType() const { return m_dataType; }
    int v() const { return m_v; }
    int prfFunc() const { return m_prfFunc; }
    uint32_t csbId() const { return m_csbId; }
    int nCs() const { return m_nCs; }
    int csIdMapType() const { return m_csIdMapType; }
    const CMikeyCsIdMapSRTP& csIdMap() const { return m_map; }

private:
    // The building constructor does not set this, so built headers carry version 1; parsing
    // overwrites it with the received value.
    int m_version = 1;
    int m_dataType = 0;
    int m_v = 0;
    int m_prfFunc = 0;
    uint32_t m_csbId = 0;
    int m_nCs = 0;
    int m_csIdMapType = 0;
    CMikeyCsIdMapSRTP m_map;
};

} // namespace StreamSvr
} // namespace Orvik
