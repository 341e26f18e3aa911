// A MIKEY message (RFC 3830): the header payload first, then payloads each
// naming the type of the next. CMikeyPayloads is the chain with its parser
// and serialiser; CMikeyMessage adds the exchange operations, which the
// pre-shared-key message fills in.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "streamsvr/protocol/mikey/payload/MikeyPayload.h"

namespace Orvik {
namespace StreamSvr {

class CKeyAgreement;
class CKeyAgreementPSK;

using MikeyPayloadList = std::list<std::unique_ptr<CMikeyPayload>>;

class CMikeyPayloads {
public:
    CMikeyPayloads() = default;
    // Parses the chain of `bytes` starting with a payload of firstType (the
    // key-data sub-payloads of a KEMAC); an unparsable chain leaves it empty.
    CMikeyPayloads(int firstType, std::vector<uint8_t> bytes);
    virtual ~CMikeyPayloads() = default;
    CMikeyPayloads(const CMikeyPayloads&) = delete;
    CMikeyPayloads& operator=(const CMikeyPayloads&) = delete;

    // Appends, naming its type in the next-payload field of the last payload
    // (a header names none).
    void addPayload(std::unique_ptr<CMikeyPayload> payload);
    // Sum of the payloads' lengths.
    int length() const;
    // The received bytes of a parsed message; else the chain serialised anew
    // (an earlier pointer becomes invalid).
    const uint8_t* rawMessageData();
    void setRawMessageData(std::vector<uint8_t> bytes);
    CMikeyPayload* findPayload(int payloadType) const;
    // Takes the payload out of the chain and deletes it.
    void removePayload(const CMikeyPayload* payload);
    CMikeyPayload* firstPayload() const;
    CMikeyPayload* lastPayload() const;
    const MikeyPayloadList& payloads() const { return m_payloads; }
    // CSB ID of the header.
    uint32_t csbId() const;

    // False (with a log line) when a payload of the chain is unknown or does
    // not fit in the bytes; list is then left empty.
    static bool parsePayloads(int firstType, const uint8_t* bytes, int length, MikeyPayloadList& list);
    static std::unique_ptr<CMikeyPayload> createPayload(int payloadType, const uint8_t* bytes, int remaining);
    // HMAC-SHA-1 with the exchange's authentication key over the bytes,
    // compared with mac (20 bytes); any other MAC algorithm fails.
    static bool verify_mac(CKeyAgreementPSK& ka, int macAlg, const uint8_t* mac, const uint8_t* bytes, int length);

protected:
    // Cleared when a payload changed after it was added.
    void setCompiled(bool compiled) { m_compiled = compiled; }

    MikeyPayloadList m_payloads;

private:
    bool m_compiled = false;
    std::vector<uint8_t> m_rawData;
};

class CMikeyMessage : public CMikeyPayloads {
public:
    CMikeyMessage() = default;

    // Appends a KEMAC holding data encrypted with encrKey and iv (AES-CM,
    // encrAlg 1) and, for macAlg 1, the MAC keyed with authKey (20 bytes)
    // over the whole message up to the MAC field.
    void appendKemac(const uint8_t* data, int length, const uint8_t* encrKey, const uint8_t* iv, const uint8_t* authKey,
        int encrAlg, int macAlg);
    // Appends a V payload whose MAC covers the message up to the MAC field
    // followed by the initiator's time stamp.
    void appendVerification(int macAlg, uint64_t ts, const uint8_t* authKey, int authKeyLength);
    // One SP payload per policy number of the key agreement.
    void appendPolicies(const CKeyAgreement& ka);

    // Initiator side: takes the crypto-session map and the policies of a
    // received responder message; there is never a message to answer.
    virtual std::unique_ptr<CMikeyMessage> parseResponse(CKeyAgreement* ka);
    // Responder side: takes the offer of an authenticated initiator message;
    // false when it could not be taken whole.
    virtual bool setOffer(CKeyAgreement* ka);
    virtual std::unique_ptr<CMikeyMessage> buildResponderMessage(CKeyAgreement* ka);
    // True means authentication failed.
    virtual bool authenticate(CKeyAgreement* ka);
    virtual bool isInitiatorMessage() const { return false; }
    virtual bool isResponderMessage() const { return false; }
    virtual int keyAgreementKind() const;

    // What the V MAC covers: the message up to the MAC field, then the
    // initiator's time stamp (64 bits).
    static std::vector<uint8_t> macInput(const uint8_t* message, int length, uint64_t ts);
    // A new message from received bytes (copied), or null.
    static std::unique_ptr<CMikeyMessage> parseMessage(const uint8_t* bytes, int length);
};

} // namespace StreamSvr
} // namespace Orvik
