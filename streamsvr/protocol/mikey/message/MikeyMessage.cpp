/*
 * Parses received bytes into a chain of payloads, serialises a chain back into bytes, and adds the
 * encrypted and authenticated payloads to it. parseMessage reads the chain first and picks the
 * message class from the header's data type. Serialised bytes are cached only when they were
 * handed in, so a received message keeps its exact bytes while one being built is written anew on
 * request. The append methods rely on this: they add a payload, compute the MAC over the current
 * bytes and then store it in that payload. Payloads must be appended in their final order, since a
 * MAC covers everything before it.
 */
#include "streamsvr/protocol/mikey/message/MikeyMessage.h"

#include <map>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "streamsvr/protocol/mikey/keyagreement/AesCmCipher.h"
#include "streamsvr/protocol/mikey/keyagreement/KeyAgreementPSK.h"
#include "streamsvr/protocol/mikey/message/MikeyMessagePSK.h"
#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadHDR.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKEMAC.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKeyData.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadRAND.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadSP.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadT.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadV.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

CMikeyPayloads::CMikeyPayloads(int firstType, std::vector<uint8_t> bytes)
{
    // Parsing comes first because the next line moves the bytes away. They are kept as raw data
    // even when the chain could not be parsed.
    parsePayloads(firstType, bytes.data(), static_cast<int>(bytes.size()), m_payloads);
    setRawMessageData(std::move(bytes));
}

void CMikeyPayloads::addPayload(std::unique_ptr<CMikeyPayload> payload)
{
    // Bytes cached from a received message no longer match the chain once it grows.
    m_compiled = false;
    if (payload->payloadType() != MIKEYPAYLOAD_HDR_PAYLOAD_TYPE && !m_payloads.empty()) {
        m_payloads.back()->setNextPayloadType(payload->payloadType());
    }
    m_payloads.push_back(std::move(payload));
}

int CMikeyPayloads::length() const
{
    int length = 0;
    for (const auto& payload : m_payloads) {
        length += payload->length();
    }
    return length;
}

const uint8_t* CMikeyPayloads::rawMessageData()
{
    if (m_compiled) {
        return m_rawData.data();
    }
    // m_compiled stays false here, so the next call serialises again and picks up a MAC set in the
    // meantime.
    m_rawData.assign(static_cast<size_t>(length()), 0);
    uint8_t* at = m_rawData.data();
    for (const auto& payload : m_payloads) {
        payload->writeData(at, payload->length());
        at += payload->length();
    }
    return m_rawData.data();
}

void CMikeyPayloads::setRawMessageData(std::vector<uint8_t> bytes)
{
    m_rawData = std::move(bytes);
    m_compiled = true;
}

CMikeyPayload* CMikeyPayloads::findPayload(int payloadType) const
{
    for (const auto& payload : m_payloads) {
        if (payload->payloadType() == payloadType) {
            return payload.get();
        }
    }
    return nullptr;
}

void CMikeyPayloads::removePayload(const CMikeyPayload* payload)
{
    for (auto it = m_payloads.begin(); it != m_payloads.end(); ++it) {
        if (it->get() == payload) {
            m_payloads.erase(it);
            return;
        }
    }
}

CMikeyPayload* CMikeyPayloads::firstPayload() const { return m_payloads.empty() ? nullptr : m_payloads.front().get(); }

CMikeyPayload* CMikeyPayloads::lastPayload() const { return m_payloads.empty() ? nullptr : m_payloads.back().get(); }

uint32_t CMikeyPayloads::csbId() const
{
    // A chain that does not start with a header, such as key-data sub-payloads, gives 0.
    const CMikeyPayloadHDR* hdr = dynamic_cast<const CMikeyPayloadHDR*>(firstPayload());
    return hdr != nullptr ? hdr->csbId() : 0;
}

// Each payload class parses its own bytes in its constructor. Unknown types and invalid payloads
// both come back as null, so the caller has one failure to check.
std::unique_ptr<CMikeyPayload> CMikeyPayloads::createPayload(int payloadType, const uint8_t* bytes, int remaining)
{
    std::unique_ptr<CMikeyPayload> payload;
    switch (payloadType) {
    case MIKEYPAYLOAD_HDR_PAYLOAD_TYPE:
        payload.reset(new CMikeyPayloadHDR(bytes, remaining));
        break;
    case MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE:
        payload.reset(new CMikeyPayloadKEMAC(bytes, remaining));
        break;
    case MIKEYPAYLOAD_T_PAYLOAD_TYPE:
        payload.reset(new CMikeyPayloadT(bytes, remaining));
        break;
    case MIKEYPAYLOAD_V_PAYLOAD_TYPE:
        payload.reset(new CMikeyPayloadV(bytes, remaining));
        break;
    case MIKEYPAYLOAD_SP_PAYLOAD_TYPE:
        payload.reset(new CMikeyPayloadSP(bytes, remaining));
        break;
    case MIKEYPAYLOAD_RAND_PAYLOAD_TYPE:
        payload.reset(new CMikeyPayloadRAND(bytes, remaining));
        break;
    case MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE:
        payload.reset(new CMikeyPayloadKeyData(bytes, remaining));
        break;
    case MIKEYPAYLOAD_LAST_PAYLOAD:
        STREAMSVR_LOG(nullptr, Error, "MIKEYPAYLOAD_LAST_PAYLOAD:!!\n");
        return nullptr;
    default:
        STREAMSVR_LOG(nullptr, Error, "PlayType not support!!!\n");
        return nullptr;
    }
    // The payload has logged which field reaches past the bytes.
    return payload->isValid() ? std::move(payload) : nullptr;
}

bool CMikeyPayloads::parsePayloads(int firstType, const uint8_t* bytes, int length, MikeyPayloadList& list)
{
    const uint8_t* end = bytes + length;
    const uint8_t* at = bytes;
    int next = firstType;
    // The body runs before the test, so at least one payload is demanded and empty input is passed
    // on with 0 bytes remaining. The chain ends at the last-payload marker or when the bytes run
    // out, whichever comes first; bytes behind the marker are not read.
    do {
        std::unique_ptr<CMikeyPayload> payload = createPayload(next, at, static_cast<int>(end - at));
        if (!payload) {
            list.clear();
            return false;
        }
        // Each payload reports where it ended, and the next one starts there with the type this
        // one named.
        at = payload->end();
        next = payload->nextPayloadType();
        list.push_back(std::move(payload));
    } while (at < end && next != MIKEYPAYLOAD_LAST_PAYLOAD);
    return true;
}

bool CMikeyPayloads::verify_mac(CKeyAgreementPSK& ka, int macAlg, const uint8_t* mac, const uint8_t* bytes, int length)
{
    // An unsupported algorithm fails without an error text; only a mismatch sets one.
    if (macAlg != MIKEY_MAC_HMAC_SHA1_160) {
        return false;
    }
    uint8_t authKey[MIKEY_MAC_LENGTH];
    // The key is derived anew from the agreement, so its CSB ID and RAND must already be those of
    // the message being checked.
    ka.deriveAuthKey(authKey, MIKEY_MAC_LENGTH);
    uint8_t computed[EVP_MAX_MD_SIZE];
    HMAC(EVP_sha1(), authKey, MIKEY_MAC_LENGTH, bytes, static_cast<size_t>(length), computed, nullptr);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a MAC was right.
    if (CRYPTO_memcmp(computed, mac, MIKEY_MAC_LENGTH) != 0) {
        ka.setErrorText("MAC mismatch.");
        STREAMSVR_LOG(nullptr, Error, "CMikeyPayloads::verify_mac error \n");
        return false;
    }
    return true;
}

void CMikeyMessage::appendKemac(const uint8_t* data, int length, const uint8_t* encrKey, const uint8_t* iv,
    const uint8_t* authKey, int encrAlg, int macAlg)
{
    // Serves as the output buffer for AES-CM; with another encrAlg the data goes into the payload
    // as it is.
    std::vector<uint8_t> encrypted(data, data + length);
    if (encrAlg == MIKEY_ENCR_AES_CM_128) {
        CAesCmCipher cipher(encrKey, 16);
        cipher.process(iv, data, encrypted.data(), length);
    }
    CMikeyPayloadKEMAC* kemac = new CMikeyPayloadKEMAC(encrAlg, length, encrypted.data(), macAlg, nullptr);
    // The payload joins the chain before the MAC is computed, so that the covered bytes include
    // its own fields and the updated next-payload field of its predecessor. The chain owns it from
    // here, and the raw pointer stays usable for setMac.
    addPayload(std::unique_ptr<CMikeyPayload>(kemac));
    if (macAlg == MIKEY_MAC_HMAC_SHA1_160) {
        uint8_t mac[EVP_MAX_MD_SIZE];
        // The MAC field is the last 20 bytes, so a 200-byte message has 180 covered bytes. this->
        // is required because the parameter length hides the method.
        HMAC(EVP_sha1(), authKey, MIKEY_MAC_LENGTH, rawMessageData(),
            static_cast<size_t>(this->length() - MIKEY_MAC_LENGTH), mac, nullptr);
        kemac->setMac(mac);
    }
    setCompiled(false);
}

void CMikeyMessage::appendVerification(int macAlg, uint64_t ts, const uint8_t* authKey, int authKeyLength)
{
    CMikeyPayloadV* v = new CMikeyPayloadV(macAlg, nullptr);
    // Added first for the same reason as the KEMAC: the predecessor must already name the V
    // payload when the MAC is taken.
    addPayload(std::unique_ptr<CMikeyPayload>(v));
    if (macAlg == MIKEY_MAC_HMAC_SHA1_160) {
        uint8_t mac[EVP_MAX_MD_SIZE];
        std::vector<uint8_t> covered = macInput(rawMessageData(), length(), ts);
        HMAC(EVP_sha1(), authKey, authKeyLength, covered.data(), covered.size(), mac, nullptr);
        v->setMac(mac);
    }
    setCompiled(false);
}

std::vector<uint8_t> CMikeyMessage::macInput(const uint8_t* message, int length, uint64_t ts)
{
    // The message must be at least as long as the MAC. A 100-byte message gives 80 bytes, and the
    // time stamp brings them to 88.
    std::vector<uint8_t> covered(message, message + length - MIKEY_MAC_LENGTH);
    covered.resize(covered.size() + 8);
    Mikey::writeBe(covered.data() + covered.size() - 8, ts, 8);
    return covered;
}

void CMikeyMessage::appendPolicies(const CKeyAgreement& ka)
{
    std::map<int, CMikeyPayloadSP*> policies;
    for (const PolicyParam& param : ka.policies()) {
        // protType is below 256, so each pair has its own key: policy 2 with protocol 0 gives 512.
        // A new key starts as a null pointer, and sp is a reference so that the assignment below
        // lands in the map.
        CMikeyPayloadSP*& sp = policies[param.policyNo * 256 + param.protType];
        if (sp == nullptr) {
            sp = new CMikeyPayloadSP(param.policyNo, param.protType);
            // Adding the payload before its parameters is fine because lengths are asked for only
            // on serialising. SP payloads follow the order in which their policies first appear in
            // the list.
            addPayload(std::unique_ptr<CMikeyPayload>(sp));
        }
        sp->addMikeyPolicyParam(param.type, static_cast<uint8_t>(param.value.size()), param.value.data());
    }
}

// The base versions from here on serve messages without an exchange of their own, such as error
// messages: they log and report failure.
std::unique_ptr<CMikeyMessage> CMikeyMessage::parseResponse(CKeyAgreement*)
{
    STREAMSVR_LOG(this, Error, "param is unsupport!\n");
    return nullptr;
}

bool CMikeyMessage::setOffer(CKeyAgreement*)
{
    STREAMSVR_LOG(this, Error, "setOffer unsupport!\n");
    return false;
}

std::unique_ptr<CMikeyMessage> CMikeyMessage::buildResponderMessage(CKeyAgreement*)
{
    STREAMSVR_LOG(this, Error, "param is unsupport!\n");
    return nullptr;
}

bool CMikeyMessage::authenticate(CKeyAgreement*)
{
    STREAMSVR_LOG(this, Error, "param is unsupport!\n");
    // Reports failure, so a message class without its own check is not taken as authenticated.
    return true;
}

int CMikeyMessage::keyAgreementKind() const
{
    STREAMSVR_LOG(this, Error, "param is unsupport!\n");
    return -1;
}

std::unique_ptr<CMikeyMessage> CMikeyMessage::parseMessage(const uint8_t* bytes, int length)
{
    // The payloads are gathered in a local list because the class to create is known only once the
    // header has been read.
    MikeyPayloadList payloads;
    if (bytes == nullptr || length <= 0 || !parsePayloads(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE, bytes, length, payloads)) {
        STREAMSVR_LOG(nullptr, Info, "No payloads\n");
        return nullptr;
    }
    const CMikeyPayloadHDR* hdr = dynamic_cast<const CMikeyPayloadHDR*>(payloads.front().get());
    if (hdr == nullptr) {
        STREAMSVR_LOG(nullptr, Error, "No header in the payload\n");
        return nullptr;
    }
    std::unique_ptr<CMikeyMessage> message;
    switch (hdr->dataType()) {
    // Both directions of the pre-shared-key exchange use one class.
    case HDR_DATA_TYPE_PSK_INIT:
    case HDR_DATA_TYPE_PSK_RESP:
        message.reset(new CMikeyMessagePSK());
        break;
    case HDR_DATA_TYPE_ERROR:
        message.reset(new CMikeyMessage());
        break;
    default:
        STREAMSVR_LOG(nullptr, Error, "Unimplemented type of message in INVITE\n");
        return nullptr;
    }
    for (auto& payload : payloads) {
        // Moved straight into the list, since addPayload would rewrite the next-payload fields
        // that were received.
        message->m_payloads.push_back(std::move(payload));
    }
    // Keeps the bytes as received, so a MAC can be checked over what the peer sent and not over a
    // new serialisation.
    message->setRawMessageData(std::vector<uint8_t>(bytes, bytes + length));
    return message;
}

} // namespace StreamSvr
} // namespace Orvik
