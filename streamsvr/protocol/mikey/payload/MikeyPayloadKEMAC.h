// Key data transport payload: the encrypted key-data sub-payloads and the
// MAC over the message up to the MAC field.
#pragma once

#include <memory>
#include <vector>

#include "streamsvr/protocol/mikey/payload/MikeyPayload.h"

namespace Orvik {
namespace StreamSvr {

class CMikeyPayloads;

enum { MIKEY_ENCR_NULL = 0, MIKEY_ENCR_AES_CM_128 = 1 };

class CMikeyPayloadKEMAC : public CMikeyPayload {
public:
    // mac: 20 bytes for MAC algorithm 1, else unused (may be null).
    CMikeyPayloadKEMAC(int encrAlg, int encrDataLength, const uint8_t* encrData, int macAlg, const uint8_t* mac);
    CMikeyPayloadKEMAC(const uint8_t* start, int remaining);

    int length() const override;
    void writeData(uint8_t* buffer, int bufferLength) const override;
    void DebugDump() const override;

    int encrAlg() const { return m_encrAlg; }
    const std::vector<uint8_t>& encrData() const { return m_encrData; }
    int macAlg() const { return m_macAlg; }
    const uint8_t* macData() const { return m_mac; }
    void setMac(const uint8_t* mac);
    // Decrypts the data (encryption algorithm 0 or 1; key of keyLength bytes,
    // 16-byte IV) and parses it as a chain starting with firstType; null for
    // another algorithm or data that does not parse.
    std::unique_ptr<CMikeyPayloads> decodeKeyData(
        int firstType, const uint8_t* key, int keyLength, const uint8_t* iv) const;

private:
    int m_encrAlg = 0;
    std::vector<uint8_t> m_encrData;
    int m_macAlg = 0;
    uint8_t m_mac[MIKEY_MAC_LENGTH] = {};
};

} // namespace StreamSvr
} // namespace Orvik
