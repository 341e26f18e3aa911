// MIKEY messages of the pre-shared-key exchange (RFC 3830): the initiator's
// I_MESSAGE carrying the encrypted TGK and the responder's verification
// message R_MESSAGE.
#pragma once

#include "streamsvr/protocol/mikey/message/MikeyMessage.h"

namespace Orvik {
namespace StreamSvr {

class CMikeyMessagePSK : public CMikeyMessage {
public:
    CMikeyMessagePSK() = default;
    // Builds an I_MESSAGE; leaves CSB ID, RAND, tsSent, MAC algorithm and
    // authentication key in ka.
    CMikeyMessagePSK(CKeyAgreementPSK& ka, int encrAlg, int macAlg);

    std::unique_ptr<CMikeyMessage> parseResponse(CKeyAgreement* ka) override;
    bool setOffer(CKeyAgreement* ka) override;
    std::unique_ptr<CMikeyMessage> buildResponderMessage(CKeyAgreement* ka) override;
    bool authenticate(CKeyAgreement* ka) override;
    bool isInitiatorMessage() const override;
    bool isResponderMessage() const override;
    int keyAgreementKind() const override;

    // KEMAC key and IV (16 bytes) for encrAlg; stores macAlg and the
    // authentication key in ka. False for an unknown algorithm.
    static bool deriveTransportKeys(
        CKeyAgreementPSK& ka, int encrAlg, int macAlg, uint64_t ts, std::vector<uint8_t>& encrKey, uint8_t* iv);

private:
    int dataType() const;
    void storePolicies(CKeyAgreement& ka);
    bool verifyKemac(CKeyAgreementPSK& ka);
    bool verifyV(CKeyAgreementPSK& ka);
};

} // namespace StreamSvr
} // namespace Orvik
