/*
 * Packs and unpacks the payload that carries the encrypted keys and the message's MAC. Parsing
 * checks each length before it reads the bytes concerned, and keeps copies of the data and the
 * MAC. Decryption is a separate step, decodeKeyData, because its key and IV come from the key
 * agreement. The MAC is only stored here; comparing it is left to the message.
 */
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKEMAC.h"

#include <cstring>
#include <string>

#include "streamsvr/protocol/mikey/keyagreement/AesCmCipher.h"
#include "streamsvr/protocol/mikey/message/MikeyMessage.h"
#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {
// The MAC field is 20 bytes or absent, never anything between.
int macLength(int macAlg) { return macAlg == MIKEY_MAC_HMAC_SHA1_160 ? MIKEY_MAC_LENGTH : 0; }
} // namespace

CMikeyPayloadKEMAC::CMikeyPayloadKEMAC(
    int encrAlg, int encrDataLength, const uint8_t* encrData, int macAlg, const uint8_t* mac)
    : CMikeyPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE)
    , m_encrAlg(encrAlg)
    , m_encrData(encrData, encrData + encrDataLength)
    , m_macAlg(macAlg)
{
    setMac(mac);
}

CMikeyPayloadKEMAC::CMikeyPayloadKEMAC(const uint8_t* start, int remaining)
    : CMikeyPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE, start)
{
    if (start == nullptr) {
        STREAMSVR_LOG(this, Error, "CMikeyPayloadKEMAC: input param is NULL\n");
        return;
    }
    if (!fits(4, remaining, "KEMAC header")) {
        return;
    }
    setNextPayloadType(start[0]);
    m_encrAlg = start[1];
    int dataLength = static_cast<int>(Mikey::readBe(start + 2, 2));
    // The extra byte is the MAC algorithm, which sits behind the data and decides how much more
    // must follow.
    if (!fits(4 + dataLength + 1, remaining, "KEMAC data")) {
        return;
    }
    m_encrData.assign(start + 4, start + 4 + dataLength);
    m_macAlg = start[4 + dataLength];
    // Without a known algorithm the length of the MAC, and so the end of the payload, cannot be
    // determined.
    if (m_macAlg != MIKEY_MAC_NULL && m_macAlg != MIKEY_MAC_HMAC_SHA1_160) {
        STREAMSVR_LOG(this, Error, "CMikeyPayloadKEMAC: unknown MAC algorithm %d\n", m_macAlg);
        return;
    }
    // 16 data bytes with HMAC-SHA1-160 make 5 + 16 + 20 = 41 bytes, with the null MAC 21.
    int size = 5 + dataLength + macLength(m_macAlg);
    if (!fits(size, remaining, "KEMAC MAC")) {
        return;
    }
    setMac(start + 5 + dataLength);
    setEnd(size);
}

// A null mac stores zeros. The payload's length depends on the algorithm alone, so replacing the
// MAC does not change it.
void CMikeyPayloadKEMAC::setMac(const uint8_t* mac) { copyMac(m_macAlg, mac, m_mac); }

// Decrypts a copy, leaving the stored data as received, and parses the result as a payload chain
// beginning with firstType. Null means a failed cipher, an unknown algorithm, no data or no
// payload found. For null encryption, key and iv are not used.
std::unique_ptr<CMikeyPayloads> CMikeyPayloadKEMAC::decodeKeyData(
    int firstType, const uint8_t* key, int keyLength, const uint8_t* iv) const
{
    std::vector<uint8_t> plain = m_encrData;
    if (m_encrAlg == MIKEY_ENCR_AES_CM_128) {
        CAesCmCipher cipher(key, keyLength);
        if (!cipher.process(iv, m_encrData.data(), plain.data(), static_cast<int>(plain.size()))) {
            return nullptr;
        }
    } else if (m_encrAlg != MIKEY_ENCR_NULL) {
        STREAMSVR_LOG(this, Error, "CMikeyPayloadKEMAC: unknown encryption algorithm %d\n", m_encrAlg);
        return nullptr;
    }
    if (plain.empty()) {
        return nullptr;
    }
    // The plaintext is moved into the chain, so plain must not be used afterwards.
    std::unique_ptr<CMikeyPayloads> payloads(new CMikeyPayloads(firstType, std::move(plain)));
    return payloads->firstPayload() != nullptr ? std::move(payloads) : nullptr;
}

int CMikeyPayloadKEMAC::length() const { return 5 + static_cast<int>(m_encrData.size()) + macLength(m_macAlg); }

void CMikeyPayloadKEMAC::writeData(uint8_t* buffer, int) const
{
    buffer[0] = static_cast<uint8_t>(nextPayloadType());
    buffer[1] = static_cast<uint8_t>(m_encrAlg);
    // The length field has two bytes, so the data must not exceed 65535 bytes.
    Mikey::writeBe(buffer + 2, m_encrData.size(), 2);
    if (!m_encrData.empty()) {
        memcpy(buffer + 4, m_encrData.data(), m_encrData.size());
    }
    uint8_t* mac = buffer + 4 + m_encrData.size();
    mac[0] = static_cast<uint8_t>(m_macAlg);
    // Copies nothing for the null MAC; the payload then ends with the algorithm byte.
    memcpy(mac + 1, m_mac, static_cast<size_t>(macLength(m_macAlg)));
}

void CMikeyPayloadKEMAC::DebugDump() const
{
    std::string mac = m_macAlg == MIKEY_MAC_HMAC_SHA1_160 ? Mikey::hexOf(m_mac, MIKEY_MAC_LENGTH) : "NULL";
    STREAMSVR_LOG(this, Info,
        "MikeyPayloadKEMAC: encrAlgValue=<%d> encrDataLengthValue=<%d> encrDataPtr=<%s> macAlgValue=<%d> "
        "macDataPtr=<%s>\n",
        m_encrAlg, static_cast<int>(m_encrData.size()), Mikey::hexOf(m_encrData.data(), m_encrData.size()).c_str(),
        m_macAlg, mac.c_str());
}

} // namespace StreamSvr
} // namespace Orvik
