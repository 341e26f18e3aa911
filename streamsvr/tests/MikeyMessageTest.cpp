// MIKEY messages of the pre-shared-key exchange: the payload chain, the
// I_MESSAGE and R_MESSAGE we build, a round trip between an initiator and a
// responder key agreement, and the changes a receiver must refuse.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamsvr/protocol/mikey/keyagreement/KeyAgreementPSK.h"
#include "streamsvr/protocol/mikey/message/MikeyMessagePSK.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadHDR.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKEMAC.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadRAND.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadT.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadV.h"
#include "streamsvr/tests/StreamLogCapture.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Bytes = std::vector<uint8_t>;

// Both peers take this key by default, so an exchange between two plain keyAgreement() objects
// authenticates unless a test changes something.
const std::string presharedKey = "stream-key-0123";

// The result holds nothing but the pre-shared key: no TGK, no sessions and no policies. Whatever a
// receiver has after taking an offer therefore came from the offer.
std::unique_ptr<CKeyAgreementPSK> keyAgreement(const std::string& psk = presharedKey)
{
    return std::unique_ptr<CKeyAgreementPSK>(
        new CKeyAgreementPSK(reinterpret_cast<const uint8_t*>(psk.data()), static_cast<int>(psk.size())));
}

// The initiator of the facade: one default policy and two crypto sessions
// per sender, a 192-byte TGK.
std::unique_ptr<CKeyAgreementPSK> initiator(std::vector<uint32_t> senders)
{
    std::unique_ptr<CKeyAgreementPSK> ka = keyAgreement();
    ka->generateTgk(192);
    for (uint32_t ssrc : senders) {
        // Every sender gets a policy number of its own. For two senders the policies are 0 and 1,
        // with 26 entries in all, and the senders' SSRCs land in sessions 1 and 3.
        uint8_t policy = ka->addDefaultSrtpPolicy(MIKEY_PROTO_SRTP);
        ka->addCryptoSession(ssrc, 0, policy);
        // The session with SSRC 0 leaves room for the other side, which can put its own SSRC there
        // with setSsrc before it answers.
        ka->addCryptoSession(0, 0, policy);
    }
    return ka;
}

// Returns a copy of the wire bytes, which a test can change or cut and which does not depend on
// the message any more.
Bytes serialised(CMikeyMessage& message)
{
    const uint8_t* raw = message.rawMessageData();
    return Bytes(raw, raw + message.length());
}

Bytes tek(const CKeyAgreement& ka, uint8_t csId)
{
    Bytes key(16);
    ka.deriveTek(csId, key.data(), 16);
    return key;
}

TEST(MikeyMessage, ChainNamesEachNextPayload)
{
    CMikeyMessage message;
    message.addPayload(std::unique_ptr<CMikeyPayload>(new CMikeyPayloadHDR(0, 0, 0, 1, 0, 0, CMikeyCsIdMapSRTP())));
    message.addPayload(std::unique_ptr<CMikeyPayload>(new CMikeyPayloadT(T_TYPE_COUNTER, 9)));
    message.addPayload(std::unique_ptr<CMikeyPayload>(new CMikeyPayloadV(MIKEY_MAC_NULL, nullptr)));
    message.addPayload(std::unique_ptr<CMikeyPayload>(new CMikeyPayloadHDR(0, 0, 0, 2, 0, 0, CMikeyCsIdMapSRTP())));
    // Adding a payload writes its type into the payload before it, so the header now names T and T
    // names V, although both were built without knowing what follows.
    EXPECT_EQ(message.firstPayload()->nextPayloadType(), MIKEYPAYLOAD_T_PAYLOAD_TYPE);
    EXPECT_EQ(message.findPayload(MIKEYPAYLOAD_T_PAYLOAD_TYPE)->nextPayloadType(), MIKEYPAYLOAD_V_PAYLOAD_TYPE);
    // A second header names nothing in the payload before it.
    EXPECT_EQ(message.findPayload(MIKEYPAYLOAD_V_PAYLOAD_TYPE)->nextPayloadType(), MIKEYPAYLOAD_LAST_PAYLOAD);
    // Header 10 without sessions, counter time stamp 6, V without MAC 2 and the second header 10.
    EXPECT_EQ(message.length(), 10 + 6 + 2 + 10);
    // With two headers in the chain the CSB ID comes from the first one, 1, and not from the one
    // added last.
    EXPECT_EQ(message.csbId(), 1u);
    // This takes out the second header. V already said that nothing follows, so what remains is a
    // complete chain of 18 bytes: the header names 5, T names 9 and V ends with 0.
    message.removePayload(message.lastPayload());
    EXPECT_EQ(serialised(message), Bytes({1, 0, 5, 0, 0, 0, 0, 1, 0, 0, 9, 2, 0, 0, 0, 9, 0, 0}));
}

TEST(MikeyMessage, ParserAcceptsOnlyKnownChains)
{
    Orvik::Test::CStreamLogCapture log;
    // Header, then a T payload; two trailing bytes after the last payload.
    Bytes bytes = { 1, 0, 5, 0, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 9, 0xAB, 0xCD };
    std::unique_ptr<CMikeyMessage> message = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->payloads().size(), 2u);
    // The length counts the parsed payloads, 10 + 6, while the raw data keeps all 18 received
    // bytes. Code that copies a received message by its length loses the trailing bytes.
    EXPECT_EQ(message->length(), 16);
    EXPECT_EQ(Bytes(message->rawMessageData(), message->rawMessageData() + 18), bytes);
    EXPECT_TRUE(message->isInitiatorMessage());

    // An error message parses, but into the base class and not into the pre-shared-key class, so
    // none of the key handling applies to it.
    bytes[1] = HDR_DATA_TYPE_ERROR;
    message = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(dynamic_cast<CMikeyMessagePSK*>(message.get()), nullptr);
    auto ka = keyAgreement();
    // authenticate() returns true when the message is refused and false when it is accepted. Every
    // check of it in these tests reads that way round.
    EXPECT_TRUE(message->authenticate(ka.get()));

    // The first two messages are whole but of a kind that is not handled. The third announces 16
    // bytes of RAND and brings one, and the last has no bytes at all. Each must give no message
    // and a log line of its own.
    struct Case {
        const char* what;
        Bytes bytes;
        const char* logged;
    } cases[] = {
        { "ID payload", { 1, 0, 6, 0, 0, 0, 0, 7, 0, 0, 0, 0 }, "PlayType not support!!!\n" },
        { "data type 3", { 1, 3, 0, 0, 0, 0, 0, 7, 0, 0 }, "Unimplemented type of message in INVITE\n" },
        { "RAND past the message", { 1, 0, 11, 0, 0, 0, 0, 7, 0, 0, 0, 16, 1 }, "RAND reaches past the message" },
        { "empty", {}, "No payloads\n" },
    };
    for (const Case& c : cases) {
        // Without clearing, a line logged by an earlier case could satisfy the check of a later
        // one.
        log.clear();
        EXPECT_EQ(CMikeyMessage::parseMessage(c.bytes.data(), static_cast<int>(c.bytes.size())), nullptr) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what;
    }
}

TEST(MikeyMessage, InitiatorMessageOfOneSender)
{
    auto ka = initiator({ 0x1234 });
    std::unique_ptr<CMikeyMessage> message = ka->createMessage();
    // Header with two sessions 28, time stamp 10, policy 44, RAND 18 and KEMAC 221 bytes. The
    // tampering test below takes its offsets from the same layout.
    ASSERT_EQ(message->length(), 321);
    std::vector<int> types;
    for (const auto& payload : message->payloads()) {
        types.push_back(payload->payloadType());
    }
    // The header reports -1, as no other payload can name it as its successor. The KEMAC, type 1,
    // has to be the last, because its MAC covers what stands before it.
    EXPECT_EQ(types, std::vector<int>({ -1, 5, 10, 11, 1 }));
    // Building the message also fills the key agreement: CSB ID, RAND, authentication key and MAC
    // algorithm are stored there and are needed when the response arrives.
    EXPECT_NE(ka->csbId(), 0u);
    EXPECT_EQ(ka->rand().size(), 16u);
    EXPECT_EQ(ka->authKey().size(), 20u);
    EXPECT_EQ(ka->macAlg(), MIKEY_MAC_HMAC_SHA1_160);
    Bytes bytes = serialised(*message);
    // The top bit of this byte is the V flag, which asks the responder for a verification message;
    // the seven bits below it, the PRF, are 0.
    EXPECT_EQ(bytes[3], 0x80);
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 10), Bytes({ 2, 0 }));
}

// Initiator to responder and back: equal TEKs per SSRC, and the responder's
// message verifies only with the initiator's own time stamp.
TEST(MikeyMessage, RoundTripGivesEqualTeks)
{
    auto sender = initiator({ 0x1111, 0x2222 });
    std::unique_ptr<CMikeyMessage> offer = sender->createMessage();
    Bytes bytes = serialised(*offer);

    auto receiver = keyAgreement();
    // The receiver starts with a random TGK of its own, so the equality below can only hold if
    // setOffer replaced it by the one from the offer.
    receiver->generateTgk(192);
    std::unique_ptr<CMikeyMessage> received = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_NE(received, nullptr);
    ASSERT_FALSE(received->authenticate(receiver.get()));
    ASSERT_TRUE(received->setOffer(receiver.get()));
    EXPECT_EQ(receiver->tgk(), sender->tgk());
    EXPECT_EQ(receiver->nCs(), 4);
    EXPECT_EQ(receiver->policies().size(), 26u);
    // The TEK is looked up by SSRC on both sides: 0x1111 is session 1 and 0x2222 session 3,
    // because each sender is followed by an entry with SSRC 0.
    for (uint32_t ssrc : { 0x1111u, 0x2222u }) {
        uint8_t csId = receiver->csIdOf(ssrc);
        EXPECT_EQ(csId, sender->csIdOf(ssrc));
        EXPECT_EQ(tek(*receiver, csId), tek(*sender, csId)) << ssrc;
    }

    std::unique_ptr<CMikeyMessage> answer = received->buildResponderMessage(receiver.get());
    ASSERT_NE(answer, nullptr);
    // Once the response is built, the responder no longer holds an authentication key.
    EXPECT_TRUE(receiver->authKey().empty());
    Bytes answerBytes = serialised(*answer);
    std::unique_ptr<CMikeyMessage> verification
        = CMikeyMessage::parseMessage(answerBytes.data(), static_cast<int>(answerBytes.size()));
    ASSERT_NE(verification, nullptr);
    EXPECT_TRUE(verification->isResponderMessage());
    EXPECT_FALSE(verification->authenticate(sender.get()));
    // The MAC of the response covers the time stamp of the offer, which the initiator has to
    // remember. Moving the remembered value by one unit is enough to make the same response fail.
    sender->setTsSent(sender->tsSent() + 1);
    EXPECT_TRUE(verification->authenticate(sender.get()));
    EXPECT_EQ(sender->errorText(), "MAC mismatch.");
}

// A byte changed in a received I_MESSAGE, or a payload taken out.
TEST(MikeyMessage, RefusesATamperedInitiatorMessage)
{
    auto sender = initiator({ 0x1111 });
    std::unique_ptr<CMikeyMessage> offer = sender->createMessage();
    const Bytes original = serialised(*offer);
    // The KEMAC is the last payload and takes 221 bytes, so it starts at 100, right after the
    // RAND.
    const size_t kemac = 321 - 221;
    // Offsets within the 321 bytes: header 0 to 27, T 28 to 37, SP 38 to 81, RAND 82 to 99 and
    // KEMAC from 100. Within the KEMAC the encrypted data is at 104 to 299, the MAC algorithm at
    // 300 and the MAC at 301 to 320.
    struct Case {
        const char* what;
        size_t at; // byte changed (xor 1)
        bool mismatch; // the MAC was computed and differs
    } cases[] = {
        { "CSB ID", 5, true },
        { "V flag", 3, true },
        { "T value", 28 + 9, true },
        { "RAND", 28 + 10 + 44 + 5, true },
        { "key data", kemac + 30, true },
        { "MAC", original.size() - 1, true },
        { "MAC algorithm 0", kemac + 4 + 196, false },
    };
    for (const Case& c : cases) {
        Orvik::Test::CStreamLogCapture log;
        Bytes bytes = original;
        // Flipping the lowest bit keeps each message parseable, so the refusal has to come from
        // authenticate. At offset 300 it turns MAC algorithm 1 into 0, no MAC.
        bytes[c.at] ^= 1;
        // A new receiver for each case, so that an error text left by the case before cannot count
        // for this one.
        auto receiver = keyAgreement();
        std::unique_ptr<CMikeyMessage> received
            = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
        ASSERT_NE(received, nullptr) << c.what;
        EXPECT_TRUE(received->authenticate(receiver.get())) << c.what;
        EXPECT_TRUE(log.contains("VerifyKemac error !\n")) << c.what;
        // With algorithm 0 there is no MAC to compare, so the message is refused without an error
        // text. The other cases compute a MAC and report the mismatch.
        EXPECT_EQ(receiver->errorText(), c.mismatch ? "MAC mismatch." : "") << c.what;
    }

    Orvik::Test::CStreamLogCapture log;
    std::unique_ptr<CMikeyMessage> noRand = CMikeyMessage::parseMessage(original.data(), 321);
    // The payload is taken out after parsing, so the rest of the message is intact. The keys are
    // derived with the RAND, and without it the refusal has a log line of its own.
    noRand->removePayload(noRand->findPayload(MIKEYPAYLOAD_RAND_PAYLOAD_TYPE));
    auto receiver = keyAgreement();
    EXPECT_TRUE(noRand->authenticate(receiver.get()));
    EXPECT_TRUE(log.contains("mikey message no find rand payload!\n"));

    // A message cut anywhere never authenticates (and is never read past).
    for (int length = 1; length < 321; ++length) {
        // Each cut is a vector of its own length, so the bytes of the original do not stand behind
        // it and a read past the end cannot find them.
        Bytes cut(original.begin(), original.begin() + length);
        std::unique_ptr<CMikeyMessage> message = CMikeyMessage::parseMessage(cut.data(), length);
        auto ka = keyAgreement();
        // Either outcome is a refusal: the parser returns no message when a payload is cut, or
        // authenticate returns true for what was parsed.
        EXPECT_TRUE(message == nullptr || message->authenticate(ka.get())) << length;
    }
}

// The KEMAC MAC protects only what comes before it: a payload after the
// KEMAC refuses the message before any MAC is looked at.
TEST(MikeyMessage, RefusesPayloadsAfterTheKemac)
{
    Orvik::Test::CStreamLogCapture log;
    auto sender = initiator({ 0x1111 });
    std::unique_ptr<CMikeyMessage> offer = sender->createMessage();
    // Appending to the finished offer changes the KEMAC's next payload field from 0 to 9. The
    // bytes still parse as a correct chain, so only authenticate can object.
    offer->addPayload(std::unique_ptr<CMikeyPayload>(new CMikeyPayloadV(MIKEY_MAC_NULL, nullptr)));
    Bytes bytes = serialised(*offer);
    std::unique_ptr<CMikeyMessage> received = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_NE(received, nullptr);
    auto receiver = keyAgreement();
    EXPECT_TRUE(received->authenticate(receiver.get()));
    EXPECT_TRUE(log.contains("payload->Type() = 9 invaild!\n"));
    // The absence of this line shows the order: the payload list is checked before the MAC is
    // verified.
    EXPECT_FALSE(log.contains("VerifyKemac error"));
}

// An offer that authenticates but whose key cannot be taken fails the
// exchange instead of leaving the responder's own random TGK; so does an
// empty pre-shared key, from which every key derives the same.
TEST(MikeyMessage, RefusesAnOfferWithoutUsableKeys)
{
    struct Case {
        const char* what;
        int encrAlg;
        int tgkLength;
        const char* logged;
    } cases[] = {
        { "unknown encryption algorithm", 2, 192, "subPayloads is null \n" },
        { "empty TGK", MIKEY_ENCR_AES_CM_128, 0, "keyData is empty \n" },
    };
    for (const Case& c : cases) {
        Orvik::Test::CStreamLogCapture log;
        auto sender = initiator({ 0x1111 });
        // This replaces the 192-byte TGK made by initiator(); with length 0 the offer carries key
        // data without a key.
        sender->generateTgk(c.tgkLength);
        // The message is built directly because createMessage takes no arguments and leaves no way
        // to ask for another encryption algorithm.
        CMikeyMessagePSK offer(*sender, c.encrAlg, MIKEY_MAC_HMAC_SHA1_160);
        Bytes bytes = serialised(offer);
        auto receiver = keyAgreement();
        receiver->generateTgk(192);
        std::unique_ptr<CMikeyMessage> received
            = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
        ASSERT_NE(received, nullptr) << c.what;
        // The offer is accepted here because its MAC is correct; the MAC says nothing about
        // whether the key inside can be used. Only setOffer finds that out, and it returns false
        // on failure, so a caller has to check both results.
        ASSERT_FALSE(received->authenticate(receiver.get())) << c.what;
        EXPECT_FALSE(received->setOffer(receiver.get())) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what;
    }

    Orvik::Test::CStreamLogCapture log;
    auto sender = keyAgreement("");
    sender->generateTgk(192);
    sender->addCryptoSession(5, 0, sender->addDefaultSrtpPolicy(MIKEY_PROTO_SRTP));
    std::unique_ptr<CMikeyMessage> offer = sender->createMessage();
    Bytes bytes = serialised(*offer);
    // Both sides hold the same empty key and would compute the same MAC, so a MAC check alone
    // would let this offer pass. The refusal has to come from looking at the key itself.
    auto receiver = keyAgreement("");
    std::unique_ptr<CMikeyMessage> received = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_TRUE(received->authenticate(receiver.get()));
    EXPECT_TRUE(log.contains("empty pre-shared key\n"));
}

TEST(MikeyMessage, RefusesAForeignResponderMessage)
{
    Orvik::Test::CStreamLogCapture log;
    auto sender = initiator({ 0x1111 });
    std::unique_ptr<CMikeyMessage> offer = sender->createMessage();
    Bytes bytes = serialised(*offer);
    auto receiver = keyAgreement();
    std::unique_ptr<CMikeyMessage> received = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_FALSE(received->authenticate(receiver.get()));
    ASSERT_TRUE(received->setOffer(receiver.get()));
    std::unique_ptr<CMikeyMessage> answer = received->buildResponderMessage(receiver.get());
    Bytes answerBytes = serialised(*answer);
    std::unique_ptr<CMikeyMessage> verification
        = CMikeyMessage::parseMessage(answerBytes.data(), static_cast<int>(answerBytes.size()));
    // The answer carries the CSB ID of the offer; changing the initiator's own ID afterwards makes
    // it look like the answer to another exchange.
    sender->setCsbId(sender->csbId() + 1);
    EXPECT_TRUE(verification->authenticate(sender.get()));
    EXPECT_TRUE(log.contains("CSB ID is not macth!\n"));
    // The CSB ID is compared first, so a foreign response is refused before any MAC is looked at.
    EXPECT_FALSE(log.contains("verify_mac"));

    log.clear();
    const uint8_t mac[20] = {};
    // Called directly with MAC algorithm 2, the check returns false and leaves no verify_mac line
    // in the log.
    EXPECT_FALSE(CMikeyPayloads::verify_mac(*sender, 2, mac, bytes.data(), 10));
    EXPECT_FALSE(log.contains("verify_mac"));
}

// The initiator side of a responder message: the map and the policies go to
// the key agreement, the header leaves the message, and nothing is answered.
TEST(MikeyMessage, ParsedResponseGivesTheMapAndThePolicies)
{
    auto sender = initiator({ 0x1111 });
    std::unique_ptr<CMikeyMessage> offer = sender->createMessage();
    Bytes bytes = serialised(*offer);
    auto receiver = keyAgreement();
    std::unique_ptr<CMikeyMessage> received = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_FALSE(received->authenticate(receiver.get()));
    ASSERT_TRUE(received->setOffer(receiver.get()));
    // Session 2 was offered with SSRC 0. The responder puts its own SSRC there before it builds
    // the answer, which is how the value reaches the other side.
    receiver->setSsrc(0x2222, 2);
    std::unique_ptr<CMikeyMessage> answer = received->buildResponderMessage(receiver.get());
    Bytes answerBytes = serialised(*answer);
    std::unique_ptr<CMikeyMessage> response
        = CMikeyMessage::parseMessage(answerBytes.data(), static_cast<int>(answerBytes.size()));
    ASSERT_NE(response, nullptr);

    Orvik::Test::CStreamLogCapture log;
    // A new key agreement without a map or policies, so that all it holds after parseResponse came
    // from the response.
    auto taker = keyAgreement();
    // The null result means that there is no message to send back. It does not signal an error:
    // the map and the policies were taken.
    EXPECT_EQ(response->parseResponse(taker.get()), nullptr);
    EXPECT_TRUE(log.contains(" SetCsIdMap\n")) << log.text();
    ASSERT_NE(taker->csIdMap(), nullptr);
    EXPECT_EQ(taker->csIdOf(0x2222), 2);
    EXPECT_EQ(taker->policies().size(), 13u);
    EXPECT_EQ(response->findPayload(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE), nullptr);
    EXPECT_EQ(response->findPayload(MIKEYPAYLOAD_SP_PAYLOAD_TYPE), nullptr);
    // The first call took the header and the policies out of the message, so parseResponse works
    // once per message. A second call finds no header, logs that and changes nothing more.
    EXPECT_EQ(response->parseResponse(taker.get()), nullptr);
    EXPECT_TRUE(log.contains("parse response no find hdr!\n")) << log.text();

    log.clear();
    // The base class does not handle responses at all; it also returns null, and only the log line
    // tells the two cases apart.
    CMikeyMessage plain;
    EXPECT_EQ(plain.parseResponse(taker.get()), nullptr);
    EXPECT_TRUE(log.contains("param is unsupport!\n")) << log.text();
}

// Taking an offer runs the time stamp's offset check; nothing follows from
// its result, so a time stamp of an unknown kind only draws the warning.
TEST(MikeyMessage, OfferRunsTheOffsetCheck)
{
    auto sender = initiator({ 0x1111 });
    std::unique_ptr<CMikeyMessage> offer = sender->createMessage();
    Bytes bytes = serialised(*offer);
    // The header with two sessions takes 10 + 2 * 9 = 28 bytes, so T starts there and its type is
    // the byte after. The assertion below guards this offset against a change of the layout.
    const int tAt = 10 + 2 * 9;
    ASSERT_EQ(bytes[tAt + 1], T_TYPE_NTP_UTC);
    // A time stamp of unknown type is read with 8 value bytes, as an NTP one is, so the payloads
    // behind it stay in place and the offer still parses.
    bytes[tAt + 1] = 7;
    auto receiver = keyAgreement();
    std::unique_ptr<CMikeyMessage> received = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_NE(received, nullptr);
    Orvik::Test::CStreamLogCapture log;
    // authenticate is left out on purpose of the check: the changed byte lies under the MAC and
    // would refuse the message before the offset check could run.
    EXPECT_TRUE(received->setOffer(receiver.get()));
    EXPECT_TRUE(log.contains("Unknown type of time stamp in T payload\n")) << log.text();
    EXPECT_EQ(receiver->tgk(), sender->tgk());
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
