// The state of one MIKEY exchange (RFC 3830): TGK, RAND, CSB ID, crypto
// sessions with their SRTP policies, and the key derivation.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "streamsvr/protocol/mikey/payload/MikeyCsIdMapSRTP.h"

namespace Orvik {
namespace StreamSvr {

class CMikeyMessage;

enum { MIKEY_PROTO_SRTP = 0, KEY_AGREEMENT_TYPE_PSK = 1 };

// Label constants of the derivations (RFC 3830 section 4.1.3).
enum : uint32_t {
    MIKEY_KEY_DERIV_TEK = 0x2AD01C64,
    MIKEY_KEY_DERIV_ENCR = 0x150533E1,
    MIKEY_KEY_DERIV_SALT = 0x29B88916,
    MIKEY_KEY_DERIV_AUTH = 0x2D22AC75,
};

struct PolicyParam {
    uint8_t policyNo;
    uint8_t protType;
    uint8_t type;
    std::vector<uint8_t> value;
};

// P-SHA1 of RFC 3830 section 4.1.2 over one key block: 20 * m bytes into
// output. An empty block is a zero-length HMAC key.
void prfBlock(const uint8_t* s, int sLength, const uint8_t* label, int labelLength, int m, uint8_t* output);

// The MIKEY PRF as the devices compute it: the key is cut into 32-byte blocks,
// but the last block is keyLength mod 32 bytes long unless the key is exactly
// 32 bytes. A key of a multiple of 32 bytes above 32 thus ends in an empty
// block and its last 32 bytes take no part (the 192-byte TGK is five blocks
// and an empty one). Peers derive so; changing it breaks every exchange.
void prf(const uint8_t* key, int keyLength, const uint8_t* label, int labelLength, uint8_t* output, int outputLength);

// Called on the thread that runs the exchange (the facade serialises it).
class CKeyAgreement {
public:
    CKeyAgreement();
    virtual ~CKeyAgreement();
    CKeyAgreement(const CKeyAgreement&) = delete;
    CKeyAgreement& operator=(const CKeyAgreement&) = delete;

    virtual int keyAgreementKind() const = 0;
    virtual void setCsbId(uint32_t csbId) { m_csbId = csbId; }
    virtual const char* agreementName() const { return "KeyAgreement"; }
    // A new initiator message of this exchange.
    virtual std::unique_ptr<CMikeyMessage> createMessage() = 0;

    // A copy of tgk, or with tgk null a fresh random key of that length.
    void setTgk(const uint8_t* tgk, int length);
    void generateTgk(int length) { setTgk(nullptr, length); }
    const std::vector<uint8_t>& tgk() const { return m_tgk; }
    void setRand(const uint8_t* rand, int length) { m_rand.assign(rand, rand + length); }
    const std::vector<uint8_t>& rand() const { return m_rand; }
    uint32_t csbId() const { return m_csbId; }

    // Replaces the map by a copy.
    void setCsIdMap(const CMikeyCsIdMapSRTP& map);
    const CMikeyCsIdMapSRTP* csIdMap() const { return m_csIdMap.get(); }
    uint8_t nCs() const { return m_nCs; }
    void setnCs(uint8_t nCs) { m_nCs = nCs; }
    uint8_t csIdMapType() const { return m_csIdMapType; }
    void setCsIdMapType(uint8_t type) { m_csIdMapType = type; }
    const std::string& errorText() const { return m_errorText; }
    void setErrorText(const std::string& text) { m_errorText = text; }
    // The received initiator and responder messages, owned from here on.
    CMikeyMessage* initData() const { return m_initData.get(); }
    void setInitData(std::unique_ptr<CMikeyMessage> message);
    CMikeyMessage* responseData() const { return m_responseData.get(); }
    void setResponseData(std::unique_ptr<CMikeyMessage> message);

    // Creates the map when there is none; csId 0 appends a crypto session.
    void addCryptoSession(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t csId = 0);
    // 255 without a map.
    uint8_t csIdOf(uint32_t ssrc) const;
    void setSsrc(uint32_t ssrc, uint8_t csId);
    void setRoc(uint32_t roc, uint8_t csId);
    // 255 without a map.
    uint8_t policyNoOf(uint32_t ssrc) const;
    // -1 without a map.
    int64_t rocOf(uint32_t ssrc) const;

    // Appends the 13 default SRTP parameters under the lowest free policy
    // number and returns that number (adds nothing for another protocol).
    uint8_t addDefaultSrtpPolicy(uint8_t protType);
    void setPolicyParam(uint8_t policyNo, uint8_t protType, uint8_t type, uint8_t length, const uint8_t* value);
    uint8_t policyParamValue(uint8_t policyNo, uint8_t protType, uint8_t type) const;
    const std::list<PolicyParam>& policies() const { return m_policies; }

    // prf(key, label constant || csId || csbId || RAND) into output.
    void deriveKey(uint8_t csId, uint32_t csbId, const uint8_t* key, int keyLength, uint8_t* output, int outputLength,
        uint32_t constant) const;
    void deriveTek(uint8_t csId, uint8_t* output, int length) const;

private:
    bool mapMissing() const;

    std::list<PolicyParam> m_policies;
    std::vector<uint8_t> m_tgk;
    std::vector<uint8_t> m_rand;
    uint32_t m_csbId = 0;
    std::unique_ptr<CMikeyCsIdMapSRTP> m_csIdMap;
    uint8_t m_nCs = 0;
    uint8_t m_csIdMapType = 0;
    std::unique_ptr<CMikeyMessage> m_initData;
    std::unique_ptr<CMikeyMessage> m_responseData;
    std::string m_errorText;
};

} // namespace StreamSvr
} // namespace Orvik
