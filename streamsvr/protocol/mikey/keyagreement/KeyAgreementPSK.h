// Key agreement of the pre-shared-key exchange: the pre-shared key and the
// keys derived from it that protect the KEMAC and V payloads.
#pragma once

#include "streamsvr/protocol/mikey/keyagreement/KeyAgreement.h"

namespace Orvik {
namespace StreamSvr {

class CKeyAgreementPSK : public CKeyAgreement {
public:
    CKeyAgreementPSK(const uint8_t* psk, int pskLength);

    int keyAgreementKind() const override { return KEY_AGREEMENT_TYPE_PSK; }
    // An I_MESSAGE with AES-CM-128 encryption and HMAC-SHA-1-160 MAC.
    std::unique_ptr<CMikeyMessage> createMessage() override;

    // The transport keys carry the agreement's real CSB ID in their labels,
    // not 0xFFFFFFFF as RFC 3830 writes: peers derive them so.
    void deriveKemacEncrKey(uint8_t* output, int length) const;
    void deriveKemacSalt(uint8_t* output, int length) const;
    void deriveAuthKey(uint8_t* output, int length) const;

    const std::vector<uint8_t>& psk() const { return m_psk; }
    uint64_t tsReceived() const { return m_tsReceived; }
    void setTsReceived(uint64_t ts) { m_tsReceived = ts; }
    uint64_t tsSent() const { return m_tsSent; }
    void setTsSent(uint64_t ts) { m_tsSent = ts; }
    const std::vector<uint8_t>& authKey() const { return m_authKey; }
    void setAuthKey(const uint8_t* key, int length) { m_authKey.assign(key, key + length); }
    int macAlg() const { return m_macAlg; }
    void setMacAlg(int macAlg) { m_macAlg = macAlg; }
    int verifyRequested() const { return m_verifyRequested; }
    void setVerifyRequested(int v) { m_verifyRequested = v; }

private:
    void deriveFromPsk(uint32_t constant, uint8_t* output, int length) const;

    uint64_t m_tsReceived = 0;
    std::vector<uint8_t> m_authKey;
    int m_macAlg = 0;
    std::vector<uint8_t> m_psk;
    int m_verifyRequested = 0;
    uint64_t m_tsSent = 0;
};

} // namespace StreamSvr
} // namespace Orvik
