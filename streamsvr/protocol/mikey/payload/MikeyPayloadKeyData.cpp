/*
 * Reads and writes one key as a payload: next payload type, a byte holding two four-bit fields, a
 * 16-bit key length, then the key. The parsing constructor checks each part against the remaining
 * bytes before reading it and calls setEnd last, so a refused payload returns without an end set.
 * writeData ignores the buffer size it is given, so the caller must provide length() bytes.
 */
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKeyData.h"

#include <cstring>

#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

CMikeyPayloadKeyData::CMikeyPayloadKeyData(int keyType, const uint8_t* keyData, int keyDataLength)
    : CMikeyPayload(MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE)
    , m_keyType(keyType)
    , m_keyData(keyData, keyData + keyDataLength)
{
}

CMikeyPayloadKeyData::CMikeyPayloadKeyData(const uint8_t* start, int remaining)
    : CMikeyPayload(MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE, start)
{
    if (start == nullptr) {
        STREAMSVR_LOG(this, Error, "CMikeyPayloadKeyData: input param is NULL\n");
        return;
    }
    if (!fits(4, remaining, "key data header")) {
        return;
    }
    setNextPayloadType(start[0]);
    // The high four bits are the key type and the low four the validity type: 0x21 gives 2 and 1.
    m_keyType = start[1] >> 4;
    m_kvType = start[1] & 0x0F;
    // Key validity data, if any, is not read.
    int size = 4 + static_cast<int>(Mikey::readBe(start + 2, 2));
    // The length field could be read only after the first check; a key length of 16 makes size 20.
    if (!fits(size, remaining, "key data")) {
        return;
    }
    m_keyData.assign(start + 4, start + size);
    setEnd(size);
}

int CMikeyPayloadKeyData::length() const { return 4 + static_cast<int>(m_keyData.size()); }

void CMikeyPayloadKeyData::writeData(uint8_t* buffer, int) const
{
    buffer[0] = static_cast<uint8_t>(nextPayloadType());
    // The low four bits go out as 0, whatever validity type was parsed.
    buffer[1] = static_cast<uint8_t>((m_keyType & 0x0F) << 4);
    Mikey::writeBe(buffer + 2, m_keyData.size(), 2);
    if (!m_keyData.empty()) {
        memcpy(buffer + 4, m_keyData.data(), m_keyData.size());
    }
}

void CMikeyPayloadKeyData::DebugDump() const
{
    STREAMSVR_LOG(this, Info, "MikeyPayloadKeyData: nextPayloadType=<%d> type=<%d> keyDataLength=<%d> saltDataLength=<%d>\n",
        nextPayloadType(), m_keyType, static_cast<int>(m_keyData.size()), 0);
}

} // namespace StreamSvr
} // namespace Orvik
