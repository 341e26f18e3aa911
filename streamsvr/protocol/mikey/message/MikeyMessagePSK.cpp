/*
 * Runs both ends of MIKEY's pre-shared-key exchange, with the key agreement object as the state
 * that the calls share. The initiator's constructor assembles header, time stamp, policies, RAND
 * and a KEMAC carrying the TGK. At the receiver the order is authenticate, then setOffer, which
 * recovers the TGK, then buildResponderMessage, which answers if the offer asked for it. The
 * initiator puts that answer through authenticate and then parseResponse. Authentication has to
 * come first, because setOffer and parseResponse remove the header it looks for.
 */
#include "streamsvr/protocol/mikey/message/MikeyMessagePSK.h"

#include <algorithm>
#include <cstring>
#include <openssl/rand.h>

#include "streamsvr/protocol/mikey/keyagreement/KeyAgreementPSK.h"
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

namespace {

// Size of the IV block that deriveTransportKeys clears and fills, so every buffer passed to it as
// iv needs this many bytes.
const int ivLength = 16;

// An agreement without a map gets an empty one, so the header then ends after its fixed fields.
std::unique_ptr<CMikeyPayload> header(const CKeyAgreement& ka, int dataType, int v)
{
    const CMikeyCsIdMapSRTP* map = ka.csIdMap();
    return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadHDR(
        dataType, v, 0, ka.csbId(), ka.nCs(), ka.csIdMapType(), map != nullptr ? *map : CMikeyCsIdMapSRTP()));
}

} // namespace

CMikeyMessagePSK::CMikeyMessagePSK(CKeyAgreementPSK& ka, int encrAlg, int macAlg)
{
    // Zero counts as "no CSB ID yet"; an ID already in ka is kept. It has to be settled before the
    // header is built and before any key is derived, since both use it.
    if (ka.csbId() == 0) {
        uint8_t csbId[4] = {};
        RAND_bytes(csbId, sizeof(csbId));
        ka.setCsbId(Mikey::readBe(csbId, 4));
    }
    addPayload(header(ka, HDR_DATA_TYPE_PSK_INIT, 1));
    // The raw pointer stays usable after addPayload because the message now owns the payload; ts()
    // is read through it below.
    CMikeyPayloadT* t = new CMikeyPayloadT();
    addPayload(std::unique_ptr<CMikeyPayload>(t));
    appendPolicies(ka);
    // Kept for two uses: the IV mixes in this time stamp, and verifyV later needs it to check the
    // responder's MAC.
    ka.setTsSent(t->ts());
    CMikeyPayloadRAND* rand = new CMikeyPayloadRAND();
    addPayload(std::unique_ptr<CMikeyPayload>(rand));
    // RAND is an input of MIKEY key derivation, so it must be in ka before deriveTransportKeys
    // runs.
    ka.setRand(rand->randData().data(), static_cast<int>(rand->randData().size()));

    std::vector<uint8_t> encrKey;
    uint8_t iv[ivLength] = {};
    deriveTransportKeys(ka, encrAlg, macAlg, ka.tsSent(), encrKey, iv);
    CMikeyPayloadKeyData keyData(KEYDATA_TYPE_TGK, ka.tgk().data(), static_cast<int>(ka.tgk().size()));
    // The key data payload is encoded on its own first, because its bytes are the plaintext of the
    // KEMAC and not a payload of the outer message.
    std::vector<uint8_t> data(static_cast<size_t>(keyData.length()));
    keyData.writeData(data.data(), keyData.length());
    // The KEMAC goes in last: its MAC covers what precedes it, and authenticate refuses an
    // I_MESSAGE that ends in another payload.
    appendKemac(data.data(), static_cast<int>(data.size()), encrKey.data(), iv, ka.authKey().data(), encrAlg, macAlg);
}

// Encryption and MAC are handled independently, so an unknown algorithm on one side does not stop
// the other from being set up. For the null or an unknown MAC, ka receives an empty authentication
// key.
bool CMikeyMessagePSK::deriveTransportKeys(
    CKeyAgreementPSK& ka, int encrAlg, int macAlg, uint64_t ts, std::vector<uint8_t>& encrKey, uint8_t* iv)
{
    bool known = true;
    // Cleared up front so that null encryption returns an empty key and a zero IV rather than
    // whatever the caller's buffers held.
    encrKey.clear();
    memset(iv, 0, ivLength);
    if (encrAlg == MIKEY_ENCR_AES_CM_128) {
        // The IV of RFC 3830 section 4.2.3: salt XOR (CSB ID, time stamp).
        encrKey.resize(16);
        ka.deriveKemacEncrKey(encrKey.data(), 16);
        // The 14 salt bytes fill iv[0] to iv[13]; iv[14] and iv[15] stay zero for the block
        // counter. The first two salt bytes are used as they are, the other twelve are XORed with
        // mixed. With CSB ID 0x01020304, iv[2] is salt[2] ^ 0x01 and iv[5] is salt[5] ^ 0x04; the
        // time stamp covers iv[6] to iv[13].
        uint8_t salt[14];
        ka.deriveKemacSalt(salt, 14);
        uint8_t mixed[12];
        Mikey::writeBe(mixed, ka.csbId(), 4);
        Mikey::writeBe(mixed + 4, ts, 8);
        iv[0] = salt[0];
        iv[1] = salt[1];
        for (int i = 0; i < 12; ++i) {
            iv[2 + i] = salt[2 + i] ^ mixed[i];
        }
    } else if (encrAlg != MIKEY_ENCR_NULL) {
        known = false;
    }
    std::vector<uint8_t> authKey;
    if (macAlg == MIKEY_MAC_HMAC_SHA1_160) {
        authKey.resize(MIKEY_MAC_LENGTH);
        ka.deriveAuthKey(authKey.data(), MIKEY_MAC_LENGTH);
    } else if (macAlg != MIKEY_MAC_NULL) {
        known = false;
    }
    ka.setMacAlg(macAlg);
    ka.setAuthKey(authKey.data(), static_cast<int>(authKey.size()));
    return known;
}

// Gives -1 unless a header comes first. Once setOffer or parseResponse has removed the header, the
// message therefore counts as neither initiator nor responder message.
int CMikeyMessagePSK::dataType() const
{
    const CMikeyPayloadHDR* hdr = dynamic_cast<const CMikeyPayloadHDR*>(firstPayload());
    return hdr != nullptr ? hdr->dataType() : -1;
}

bool CMikeyMessagePSK::isInitiatorMessage() const { return dataType() == HDR_DATA_TYPE_PSK_INIT; }

bool CMikeyMessagePSK::isResponderMessage() const { return dataType() == HDR_DATA_TYPE_PSK_RESP; }

int CMikeyMessagePSK::keyAgreementKind() const { return KEY_AGREEMENT_TYPE_PSK; }

// Returns true when the message is refused and false when it is authentic, the reverse of
// setOffer.
bool CMikeyMessagePSK::authenticate(CKeyAgreement* agreement)
{
    CKeyAgreementPSK* ka = dynamic_cast<CKeyAgreementPSK*>(agreement);
    if (ka == nullptr) {
        STREAMSVR_LOG(this, Error, " error ka == NULL \n");
        return true;
    }
    // Every derivation from an empty key gives the same bytes.
    if (ka->psk().empty()) {
        STREAMSVR_LOG(this, Error, "empty pre-shared key\n");
        return true;
    }
    // A RAND already in ka is kept. The initiator relies on this when checking the answer, since
    // buildResponderMessage puts no RAND payload into it.
    if (ka->rand().empty()) {
        const CMikeyPayloadRAND* rand
            = dynamic_cast<const CMikeyPayloadRAND*>(findPayload(MIKEYPAYLOAD_RAND_PAYLOAD_TYPE));
        if (rand == nullptr) {
            STREAMSVR_LOG(this, Error, "mikey message no find rand payload!\n");
            return true;
        }
        ka->setRand(rand->randData().data(), static_cast<int>(rand->randData().size()));
    }
    if (isInitiatorMessage()) {
        // The KEMAC MAC covers the message before it; payloads after it
        // would travel unprotected.
        const CMikeyPayload* last = lastPayload();
        if (last == nullptr || last->payloadType() != MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE) {
            STREAMSVR_LOG(this, Error, "payload->Type() = %d invaild!\n", last != nullptr ? last->payloadType() : 0);
            return true;
        }
        // The receiver has no CSB ID of its own yet, and the authentication key depends on it, so
        // it is taken from the message before the MAC is checked.
        ka->setCsbId(csbId());
        if (!verifyKemac(*ka)) {
            STREAMSVR_LOG(this, Error, "VerifyKemac error !\n");
            return true;
        }
        return false;
    }
    if (isResponderMessage()) {
        // Here the ID was chosen earlier by this side, so it is compared and not adopted; an
        // answer to another exchange is refused.
        if (ka->csbId() != csbId()) {
            STREAMSVR_LOG(this, Error, "CSB ID is not macth!\n");
            return true;
        }
        if (!verifyV(*ka)) {
            STREAMSVR_LOG(this, Error, "VerifyV error !\n");
            return true;
        }
        return false;
    }
    return true;
}

// Only HMAC-SHA1-160 is accepted; a KEMAC naming the null MAC proves nothing about the sender and
// fails.
bool CMikeyMessagePSK::verifyKemac(CKeyAgreementPSK& ka)
{
    const CMikeyPayloadKEMAC* kemac
        = dynamic_cast<const CMikeyPayloadKEMAC*>(findPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE));
    if (kemac == nullptr || kemac->macAlg() != MIKEY_MAC_HMAC_SHA1_160) {
        return false;
    }
    // The MAC is the last 20 bytes of the message, which holds because authenticate has checked
    // that the KEMAC comes last. In a 200-byte message the first 180 bytes are covered.
    return verify_mac(ka, kemac->macAlg(), kemac->macData(), rawMessageData(), length() - MIKEY_MAC_LENGTH);
}

// Checks the responder's MAC over the answer together with the time stamp this side sent. The
// responder feeds in the same value as tsReceived, which ties the answer to that one I_MESSAGE.
bool CMikeyMessagePSK::verifyV(CKeyAgreementPSK& ka)
{
    const CMikeyPayloadV* v = dynamic_cast<const CMikeyPayloadV*>(findPayload(MIKEYPAYLOAD_V_PAYLOAD_TYPE));
    if (v == nullptr || v->macAlg() != MIKEY_MAC_HMAC_SHA1_160) {
        return false;
    }
    std::vector<uint8_t> covered = macInput(rawMessageData(), length(), ka.tsSent());
    return verify_mac(ka, v->macAlg(), v->verData(), covered.data(), static_cast<int>(covered.size()));
}

void CMikeyMessagePSK::storePolicies(CKeyAgreement& ka)
{
    // Each pass removes the payload it has handled, which is what moves findPayload on to the next
    // one and ends the loop.
    while (
        const CMikeyPayloadSP* sp = dynamic_cast<const CMikeyPayloadSP*>(findPayload(MIKEYPAYLOAD_SP_PAYLOAD_TYPE))) {
        std::vector<const MikeyPolicyParam*> params;
        for (const MikeyPolicyParam& param : sp->params()) {
            params.push_back(&param);
        }
        // Parameters are handed over in ascending type order; the stable sort keeps repeated types
        // in the order the payload lists them.
        std::stable_sort(params.begin(), params.end(),
            [](const MikeyPolicyParam* a, const MikeyPolicyParam* b) { return a->type < b->type; });
        for (const MikeyPolicyParam* param : params) {
            ka.setPolicyParam(sp->policyNo(), sp->protType(), param->type, static_cast<uint8_t>(param->value.size()),
                param->value.data());
        }
        // Must stay after the loop above, because params points into sp.
        removePayload(sp);
    }
}

// Moves the responder's map and policies into ka. The exchange ends with this message, so there is
// nothing to send back and the result is null on success too.
std::unique_ptr<CMikeyMessage> CMikeyMessagePSK::parseResponse(CKeyAgreement* agreement)
{
    CKeyAgreementPSK* ka = dynamic_cast<CKeyAgreementPSK*>(agreement);
    if (ka == nullptr) {
        STREAMSVR_LOG(this, Error, " error ka == NULL \n");
        return nullptr;
    }
    const CMikeyPayloadHDR* hdr = dynamic_cast<const CMikeyPayloadHDR*>(findPayload(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE));
    if (hdr == nullptr) {
        STREAMSVR_LOG(this, Error, "parse response no find hdr!\n");
        return nullptr;
    }
    STREAMSVR_LOG(this, Error, " SetCsIdMap\n");
    // The header parser reads the map as SRTP-ID entries whatever its type, so for another type
    // the entries are dropped in favour of an empty map.
    ka->setCsIdMap(
        hdr->csIdMapType() == HDR_CS_ID_MAP_TYPE_SRTP_ID ? hdr->csIdMap() : CMikeyCsIdMapSRTP());
    removePayload(hdr);
    storePolicies(*ka);
    return nullptr;
}

// Takes the offer apart payload by payload, storing each in ka and removing it. On false, values
// stored before the failing step remain in ka, and the payloads already consumed are gone from the
// message.
bool CMikeyMessagePSK::setOffer(CKeyAgreement* agreement)
{
    CKeyAgreementPSK* ka = dynamic_cast<CKeyAgreementPSK*>(agreement);
    if (ka == nullptr) {
        STREAMSVR_LOG(this, Error, " error ka == NULL \n");
        return false;
    }
    const CMikeyPayloadHDR* hdr = dynamic_cast<const CMikeyPayloadHDR*>(findPayload(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE));
    if (hdr == nullptr) {
        STREAMSVR_LOG(this, Error, "error\n");
        return false;
    }
    if (hdr->dataType() != HDR_DATA_TYPE_PSK_INIT) {
        STREAMSVR_LOG(this, Error, " error\n");
        return false;
    }
    ka->setnCs(static_cast<uint8_t>(hdr->nCs()));
    ka->setCsbId(hdr->csbId());
    ka->setVerifyRequested(hdr->v());
    if (hdr->csIdMapType() != HDR_CS_ID_MAP_TYPE_SRTP_ID && hdr->csIdMapType() != 7) {
        STREAMSVR_LOG(this, Error, " error\n");
        return false;
    }
    ka->setCsIdMap(hdr->csIdMap());
    ka->setCsIdMapType(static_cast<uint8_t>(hdr->csIdMapType()));
    // The header's fields have all been copied by now; hdr must not be used past this point.
    removePayload(hdr);

    const CMikeyPayloadT* t = dynamic_cast<const CMikeyPayloadT*>(findPayload(MIKEYPAYLOAD_T_PAYLOAD_TYPE));
    if (t == nullptr) {
        STREAMSVR_LOG(this, Error, " error\n");
        return false;
    }
    // Nothing follows from the check: the responder has held the time stamp
    // against its clock and its replay cache before taking the offer.
    t->checkOffset(0);
    // Needed before the keys are derived, as the IV has to be built from the initiator's time
    // stamp, and again for the MAC of the answer.
    ka->setTsReceived(t->ts());
    removePayload(t);
    storePolicies(*ka);

    const CMikeyPayloadRAND* rand = dynamic_cast<const CMikeyPayloadRAND*>(findPayload(MIKEYPAYLOAD_RAND_PAYLOAD_TYPE));
    if (rand == nullptr) {
        STREAMSVR_LOG(this, Error, "mikey message no find rand payload!\n");
        return false;
    }
    ka->setRand(rand->randData().data(), static_cast<int>(rand->randData().size()));
    removePayload(rand);

    const CMikeyPayloadKEMAC* kemac
        = dynamic_cast<const CMikeyPayloadKEMAC*>(findPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE));
    if (kemac == nullptr) {
        STREAMSVR_LOG(this, Error, "kemac is null \n");
        return false;
    }
    ka->setMacAlg(kemac->macAlg());
    std::vector<uint8_t> encrKey;
    uint8_t iv[ivLength];
    // Besides the KEMAC key and IV, this leaves the authentication key in ka, where
    // buildResponderMessage picks it up.
    deriveTransportKeys(*ka, kemac->encrAlg(), kemac->macAlg(), ka->tsReceived(), encrKey, iv);
    std::unique_ptr<CMikeyPayloads> subPayloads
        = kemac->decodeKeyData(MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE, encrKey.data(), static_cast<int>(encrKey.size()), iv);
    if (!subPayloads) {
        STREAMSVR_LOG(this, Error, "subPayloads is null \n");
        return false;
    }
    // Only the first sub-payload is considered; if it is not key data the offer fails.
    const CMikeyPayloadKeyData* keyData = dynamic_cast<const CMikeyPayloadKeyData*>(subPayloads->firstPayload());
    if (keyData == nullptr) {
        STREAMSVR_LOG(this, Error, "keyData is null \n");
        return false;
    }
    // An empty TGK would give every crypto session the same TEK.
    if (keyData->keyData().empty()) {
        STREAMSVR_LOG(this, Error, "keyData is empty \n");
        return false;
    }
    ka->setTgk(keyData->keyData().data(), static_cast<int>(keyData->keyData().size()));
    return true;
}

// Needs the MAC algorithm, time stamp and authentication key that setOffer left in ka. Null means
// there is no answer to send, either because ka is of the wrong kind or because none was
// requested.
std::unique_ptr<CMikeyMessage> CMikeyMessagePSK::buildResponderMessage(CKeyAgreement* agreement)
{
    CKeyAgreementPSK* ka = dynamic_cast<CKeyAgreementPSK*>(agreement);
    if (ka == nullptr) {
        STREAMSVR_LOG(this, Error, " error ka == NULL \n");
        return nullptr;
    }
    if (ka->verifyRequested() == 0) {
        // The authentication key has no further use once the answer is settled, so it is dropped
        // on this path as well.
        ka->setAuthKey(nullptr, 0);
        return nullptr;
    }
    std::unique_ptr<CMikeyMessage> message(new CMikeyMessage());
    message->addPayload(header(*ka, HDR_DATA_TYPE_PSK_RESP, 0));
    message->addPayload(std::unique_ptr<CMikeyPayload>(new CMikeyPayloadT()));
    message->appendPolicies(*ka);
    // Comes last so that the MAC covers the payloads added above, and before the key is cleared
    // below.
    message->appendVerification(
        ka->macAlg(), ka->tsReceived(), ka->authKey().data(), static_cast<int>(ka->authKey().size()));
    ka->setAuthKey(nullptr, 0);
    return message;
}

} // namespace StreamSvr
} // namespace Orvik
