/*
 * Derives the keys that protect an exchange from a copy of the pre-shared key, and creates the
 * initiator message. The three derivations differ only in their label constant, so the CSB ID and
 * the RAND must be set before the first of them and stay unchanged between them.
 */
#include "streamsvr/protocol/mikey/keyagreement/KeyAgreementPSK.h"

#include "streamsvr/protocol/mikey/message/MikeyMessagePSK.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKEMAC.h"

namespace Orvik {
namespace StreamSvr {

CKeyAgreementPSK::CKeyAgreementPSK(const uint8_t* psk, int pskLength)
    : m_psk(psk, psk + pskLength)
{
}

std::unique_ptr<CMikeyMessage> CKeyAgreementPSK::createMessage()
{
    return std::unique_ptr<CMikeyMessage>(new CMikeyMessagePSK(*this, MIKEY_ENCR_AES_CM_128, MIKEY_MAC_HMAC_SHA1_160));
}

void CKeyAgreementPSK::deriveFromPsk(uint32_t constant, uint8_t* output, int length) const
{
    // 0xFF fills the crypto session byte of the label, because these keys belong to the whole
    // exchange.
    deriveKey(0xFF, csbId(), m_psk.data(), static_cast<int>(m_psk.size()), output, length, constant);
}

void CKeyAgreementPSK::deriveKemacEncrKey(uint8_t* output, int length) const
{
    deriveFromPsk(MIKEY_KEY_DERIV_ENCR, output, length);
}

void CKeyAgreementPSK::deriveKemacSalt(uint8_t* output, int length) const
{
    deriveFromPsk(MIKEY_KEY_DERIV_SALT, output, length);
}

void CKeyAgreementPSK::deriveAuthKey(uint8_t* output, int length) const
{
    deriveFromPsk(MIKEY_KEY_DERIV_AUTH, output, length);
}

} // namespace StreamSvr
} // namespace Orvik
