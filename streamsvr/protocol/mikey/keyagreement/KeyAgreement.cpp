/*
 * Holds the state of a key exchange and turns its secrets into keys through an HMAC-SHA-1 based
 * function. deriveKey builds a label from the identifiers and the RAND, and prf runs each piece of
 * the key through prfBlock and XORs the results. The RAND, the CSB ID and the TGK must therefore
 * be in place before a TEK is derived, as a later change to them gives another key. The session
 * methods forward to a map that may not exist yet, and the policy methods work on one flat list of
 * parameters.
 */
#include "streamsvr/protocol/mikey/keyagreement/KeyAgreement.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "streamsvr/protocol/mikey/message/MikeyMessage.h"
#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

const int sha1Length = 20;
const int prfKeyBlock = 32;

// The index is the parameter type and the entry its one-byte value, so type 1 defaults to 16.
// Reordering the entries changes what both addDefaultSrtpPolicy and policyParamValue give.
const uint8_t defaultSrtpPolicy[] = { 1, 16, 1, 20, 14, 0, 0, 1, 1, 0, 1, 10, 0 };
const int defaultSrtpPolicyCount = sizeof(defaultSrtpPolicy);

void hmacSha1(const uint8_t* key, int keyLength, const uint8_t* data, size_t dataLength, uint8_t* output)
{
    // HMAC refuses a null key even with length 0.
    static const uint8_t emptyKey = 0;
    HMAC(EVP_sha1(), keyLength > 0 ? key : &emptyKey, keyLength, data, dataLength, output, nullptr);
}

} // namespace

void prfBlock(const uint8_t* s, int sLength, const uint8_t* label, int labelLength, int m, uint8_t* output)
{
    // Holds the running value a in the first 20 bytes and the label behind it; the rounds rewrite
    // only the first part.
    std::vector<uint8_t> input(sha1Length + static_cast<size_t>(labelLength));
    if (labelLength > 0) {
        memcpy(input.data() + sha1Length, label, static_cast<size_t>(labelLength));
    }
    uint8_t a[sha1Length];
    hmacSha1(s, sLength, label, static_cast<size_t>(labelLength), a);
    for (int i = 0; i < m; ++i) {
        if (i > 0) {
            // a is an HMAC chain that starts from the label, and each round's output block is the
            // HMAC of a and the label together.
            hmacSha1(s, sLength, a, sha1Length, a);
        }
        memcpy(input.data(), a, sha1Length);
        hmacSha1(s, sLength, input.data(), input.size(), output + sha1Length * i);
    }
}

void prf(const uint8_t* key, int keyLength, const uint8_t* label, int labelLength, uint8_t* output, int outputLength)
{
    // Rounds up to whole SHA-1 blocks: 30 output bytes need m = 2, and 10 of the 40 bytes produced
    // are dropped.
    int m = (outputLength + sha1Length - 1) / sha1Length;
    int n = (keyLength + prfKeyBlock - 1) / prfKeyBlock;
    // The key pieces are combined by XOR, so the output has to start at zero. With keyLength 0 the
    // loop below does not run and the zeros remain.
    memset(output, 0, static_cast<size_t>(outputLength));
    std::vector<uint8_t> block(static_cast<size_t>(sha1Length * m));
    for (int j = 1; j <= n; ++j) {
        int blockLength = prfKeyBlock;
        // A 16-byte key is one piece of 16 bytes; a 48-byte key is a piece of 32 and one of 16.
        if (j == n && keyLength != prfKeyBlock) {
            blockLength = keyLength % prfKeyBlock;
        }
        prfBlock(key + prfKeyBlock * (j - 1), blockLength, label, labelLength, m, block.data());
        for (int i = 0; i < outputLength; ++i) {
            output[i] ^= block[i];
        }
    }
}

CKeyAgreement::CKeyAgreement() = default;

CKeyAgreement::~CKeyAgreement() = default;

void CKeyAgreement::setInitData(std::unique_ptr<CMikeyMessage> message) { m_initData = std::move(message); }

void CKeyAgreement::setResponseData(std::unique_ptr<CMikeyMessage> message) { m_responseData = std::move(message); }

void CKeyAgreement::setTgk(const uint8_t* tgk, int length)
{
    if (tgk != nullptr) {
        m_tgk.assign(tgk, tgk + length);
        return;
    }
    m_tgk.assign(static_cast<size_t>(length), 0);
    if (length > 0 && RAND_bytes(m_tgk.data(), length) != 1) {
        STREAMSVR_LOG(this, Error, "no random bytes for the TGK\n");
    }
}

void CKeyAgreement::setCsIdMap(const CMikeyCsIdMapSRTP& map) { m_csIdMap.reset(new CMikeyCsIdMapSRTP(map)); }

void CKeyAgreement::addCryptoSession(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t csId)
{
    if (!m_csIdMap) {
        m_csIdMap.reset(new CMikeyCsIdMapSRTP());
    }
    m_csIdMap->addEntry(ssrc, roc, policyNo, csId);
    // A nonzero csId leaves the count as it is.
    if (csId == 0) {
        ++m_nCs;
    }
}

// Guards the accessors below: without a map the setters do nothing and the getters return their
// marker value.
bool CKeyAgreement::mapMissing() const
{
    if (m_csIdMap) {
        return false;
    }
    STREAMSVR_LOG(this, Error, "m_csId_map is NULL\n");
    return true;
}

uint8_t CKeyAgreement::csIdOf(uint32_t ssrc) const { return mapMissing() ? 255 : m_csIdMap->csIdOf(ssrc); }

void CKeyAgreement::setSsrc(uint32_t ssrc, uint8_t csId)
{
    if (!mapMissing()) {
        m_csIdMap->setSsrc(ssrc, csId);
    }
}

void CKeyAgreement::setRoc(uint32_t roc, uint8_t csId)
{
    if (!mapMissing()) {
        m_csIdMap->setRoc(roc, csId);
    }
}

uint8_t CKeyAgreement::policyNoOf(uint32_t ssrc) const { return mapMissing() ? 255 : m_csIdMap->policyNoOf(ssrc); }

int64_t CKeyAgreement::rocOf(uint32_t ssrc) const
{
    // The 64-bit result keeps -1 apart from every 32-bit counter value.
    return mapMissing() ? -1 : static_cast<int64_t>(m_csIdMap->rocOf(ssrc));
}

uint8_t CKeyAgreement::addDefaultSrtpPolicy(uint8_t protType)
{
    uint8_t policyNo = 0;
    for (auto it = m_policies.begin(); it != m_policies.end();) {
        if (it->policyNo == policyNo) {
            ++policyNo;
            // The list is not sorted by number, so the search starts over after each step. With
            // policies 1 and 0 in that order it passes 0, goes back, finds 1 and ends at 2.
            it = m_policies.begin();
        } else {
            ++it;
        }
    }
    if (protType != MIKEY_PROTO_SRTP) {
        STREAMSVR_LOG(this, Error, "not support proto type : %d\n", protType);
        return policyNo;
    }
    for (int type = 0; type < defaultSrtpPolicyCount; ++type) {
        m_policies.push_back({ policyNo, protType, static_cast<uint8_t>(type), { defaultSrtpPolicy[type] } });
    }
    return policyNo;
}

void CKeyAgreement::setPolicyParam(
    uint8_t policyNo, uint8_t protType, uint8_t type, uint8_t length, const uint8_t* value)
{
    // At most one entry is replaced, and the new one goes to the end of the list, so the order of
    // parameters can change.
    for (auto it = m_policies.begin(); it != m_policies.end(); ++it) {
        if (it->policyNo == policyNo && it->protType == protType && it->type == type) {
            m_policies.erase(it);
            break;
        }
    }
    m_policies.push_back({ policyNo, protType, type, std::vector<uint8_t>(value, value + length) });
}

uint8_t CKeyAgreement::policyParamValue(uint8_t policyNo, uint8_t protType, uint8_t type) const
{
    for (const PolicyParam& param : m_policies) {
        // Only one-byte values can be returned here. A longer value or an unknown policy number
        // falls through to the SRTP default.
        if (param.policyNo == policyNo && param.protType == protType && param.type == type && param.value.size() == 1) {
            return param.value[0];
        }
    }
    if (protType != MIKEY_PROTO_SRTP) {
        return 255;
    }
    if (type < defaultSrtpPolicyCount) {
        return defaultSrtpPolicy[type];
    }
    STREAMSVR_LOG(this, Error, "MIKEY_PROTO_SRTP type out of range %d", type);
    return 255;
}

void CKeyAgreement::deriveKey(uint8_t csId, uint32_t csbId, const uint8_t* key, int keyLength, uint8_t* output,
    int outputLength, uint32_t constant) const
{
    // The constant takes bytes 0 to 3, csId byte 4, csbId bytes 5 to 8 and the RAND the rest, so a
    // 16-byte RAND makes a 25-byte label. Peers must build identical bytes to get the same key.
    std::vector<uint8_t> label(9 + m_rand.size());
    Mikey::writeBe(label.data(), constant, 4);
    label[4] = csId;
    Mikey::writeBe(label.data() + 5, csbId, 4);
    // An empty vector may return a null pointer, which memcpy must not be given.
    if (!m_rand.empty()) {
        memcpy(label.data() + 9, m_rand.data(), m_rand.size());
    }
    prf(key, keyLength, label.data(), static_cast<int>(label.size()), output, outputLength);
}

void CKeyAgreement::deriveTek(uint8_t csId, uint8_t* output, int length) const
{
    deriveKey(csId, m_csbId, m_tgk.data(), static_cast<int>(m_tgk.size()), output, length, MIKEY_KEY_DERIV_TEK);
}

} // namespace StreamSvr
} // namespace Orvik
