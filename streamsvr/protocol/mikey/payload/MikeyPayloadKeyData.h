// Key data sub-payload inside a KEMAC: one key (the TGK), without salt or
// key validity data.
#pragma once

#include <vector>

#include "streamsvr/protocol/mikey/payload/MikeyPayload.h"

namespace Orvik {
namespace StreamSvr {

enum { KEYDATA_TYPE_TGK = 0, KEYVALIDITY_NULL = 0 };

class CMikeyPayloadKeyData : public CMikeyPayload {
public:
    CMikeyPayloadKeyData(int keyType, const uint8_t* keyData, int keyDataLength);
    CMikeyPayloadKeyData(const uint8_t* start, int remaining);

    int length() const override;
    void writeData(uint8_t* buffer, int bufferLength) const override;
    void DebugDump() const override;

    int keyType() const { return m_keyType; }
    int kvType() const { return m_kvType; }
    const std::vector<uint8_t>& keyData() const { return m_keyData; }

private:
    int m_keyType = KEYDATA_TYPE_TGK;
    int m_kvType = KEYVALIDITY_NULL;
    std::vector<uint8_t> m_keyData;
};

} // namespace StreamSvr
} // namespace Orvik
