/*
 * Converts the common header between its fields and the wire form, ten fixed bytes followed by the
 * crypto-session map. Parsing works in two steps, since the map's size is known only once the
 * session count in the fixed part has been read. A failed step returns before setEnd, which marks
 * the payload invalid.
 */
#include "streamsvr/protocol/mikey/payload/MikeyPayloadHDR.h"

#include <cstring>

#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {
const int fixedLength = 10;
}

CMikeyPayloadHDR::CMikeyPayloadHDR(
    int dataType, int v, int prfFunc, uint32_t csbId, int nCs, int mapType, const CMikeyCsIdMapSRTP& map)
    : CMikeyPayload(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE)
    , m_dataType(dataType)
    , m_v(v)
    , m_prfFunc(prfFunc)
    , m_csbId(csbId)
    , m_nCs(nCs)
    , m_csIdMapType(mapType)
    , m_map(map)
{
}

CMikeyPayloadHDR::CMikeyPayloadHDR(const uint8_t* start, int remaining)
    : CMikeyPayload(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE, start)
{
    if (start == nullptr) {
        STREAMSVR_LOG(this, Error, "CMikeyPayloadHDR: input param is NULL\n");
        return;
    }
    if (!fits(fixedLength, remaining, "header")) {
        return;
    }
    m_version = start[0];
    m_dataType = start[1];
    setNextPayloadType(start[2]);
    // One byte carries both fields: V in the top bit and the PRF function in the lower seven. 0x80
    // means V = 1 and PRF function 0.
    m_v = start[3] >> 7;
    m_prfFunc = start[3] & 0x7F;
    m_csbId = Mikey::readBe(start + 4, 4);
    m_nCs = start[8];
    m_csIdMapType = start[9];
    // The map is read as SRTP-ID whatever the map type says.
    int size = fixedLength + CMikeyCsIdMapSRTP::entrySize * m_nCs;
    if (!fits(size, remaining, "CS ID map")) {
        return;
    }
    m_map = CMikeyCsIdMapSRTP(start + fixedLength, size - fixedLength);
    setEnd(size);
}

int CMikeyPayloadHDR::length() const { return fixedLength + m_map.length(); }

void CMikeyPayloadHDR::writeData(uint8_t* buffer, int bufferLength) const
{
    // Clears the full bufferLength, not just this payload's bytes, so the header has to be written
    // before anything placed behind it.
    memset(buffer, 0, static_cast<size_t>(bufferLength));
    buffer[0] = static_cast<uint8_t>(m_version);
    buffer[1] = static_cast<uint8_t>(m_dataType);
    buffer[2] = static_cast<uint8_t>(nextPayloadType());
    buffer[3] = static_cast<uint8_t>(((m_v & 1) << 7) | (m_prfFunc & 0x7F));
    Mikey::writeBe(buffer + 4, m_csbId, 4);
    buffer[8] = static_cast<uint8_t>(m_nCs);
    buffer[9] = static_cast<uint8_t>(m_csIdMapType);
    m_map.writeData(buffer + fixedLength);
}

void CMikeyPayloadHDR::DebugDump() const
{
    STREAMSVR_LOG(this, Info,
        "MikeyPayloadHDR: version=<%d> data_type=<%d> next_payload=<%d> V=<%d> PRF_func=<%d> CSB_id=<%u> "
        "#CS=<%d> CS ID map type=<%d>\n",
        m_version, m_dataType, nextPayloadType(), m_v, m_prfFunc, m_csbId, m_nCs, m_csIdMapType);
    m_map.DebugDump();
}

} // namespace StreamSvr
} // namespace Orvik
