// Parses fuzzed bytes as a received MIKEY message and runs the responder's
// checks over it with a fixed pre-shared key.
#include <cstdint>
#include <memory>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/protocol/mikey/keyagreement/KeyAgreementPSK.h"
#include "streamsvr/protocol/mikey/message/MikeyMessage.h"

using namespace Orvik::StreamSvr;

// The log lines are still formatted, but not written.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x20000) {
        return 0;
    }
    // A copy of exactly the message's bytes, so that any read past them is seen.
    std::vector<uint8_t> bytes(data, data + size);
    std::unique_ptr<CMikeyMessage> message
        = CMikeyMessage::parseMessage(bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()));
    if (!message) {
        return 0;
    }
    static const uint8_t psk[] = "fuzz-key";
    CKeyAgreementPSK ka(psk, sizeof(psk) - 1);
    ka.generateTgk(192);
    message->rawMessageData();
    if (!message->authenticate(&ka) && message->setOffer(&ka)) {
        message->buildResponderMessage(&ka);
    }
    return 0;
}
