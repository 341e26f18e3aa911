// The MIKEY facade: an initiator and a responder agree on TEKs through the
// Base64 texts the SDP carries, and refuse what cannot give matching keys.
#include "streamsvr/protocol/mikey/Mikey.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Utils/Base64.h"
#include "base/tests/PrintCapture.h"
#include "streamsvr/protocol/mikey/keyagreement/KeyAgreementPSK.h"
#include "streamsvr/protocol/mikey/message/MikeyMessagePSK.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKEMAC.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string presharedKey = "facade-key";

void configure(CMikey& mikey, const std::string& key = presharedKey)
{
    ASSERT_EQ(mikey.setMikeyConfig(0, key.data(), static_cast<int32_t>(key.size())), 0);
}

std::string offerOf(CMikey& initiator)
{
    char text[2048];
    int32_t capacity = sizeof(text);
    EXPECT_EQ(initiator.initiatorCreateMessage(text, &capacity), 0);
    EXPECT_EQ(static_cast<size_t>(capacity), strlen(text) + 1);
    return text;
}

Bytes tek(CMikey& mikey, uint32_t ssrc)
{
    Bytes key(16);
    int32_t length = 0;
    EXPECT_EQ(mikey.generateTEK(ssrc, key.data(), &length), 0);
    EXPECT_EQ(length, 16);
    return key;
}

TEST(Mikey, InitiatorAndResponderAgreeOnTeksPerSsrc)
{
    CMikey initiator;
    configure(initiator);
    for (uint32_t ssrc : { 7u, 3u, 5u, 3u }) {
        initiator.addSender(ssrc);
    }
    std::string offer = offerOf(initiator);
    // Three senders: HDR 10 + 6 x 9, T 10, three SPs of 44, RAND 18, KEMAC 221.
    EXPECT_EQ(offer.size(), 4 * ((64 + 10 + 3 * 44 + 18 + 221 + 2) / 3));

    CMikey responder;
    configure(responder);
    ASSERT_TRUE(responder.responderAuthenticate(offer.c_str(), static_cast<int32_t>(offer.size())));
    EXPECT_EQ(responder.getState(), CMikey::stateAuthenticated);
    char answer[2048];
    int32_t capacity = sizeof(answer);
    ASSERT_EQ(responder.responderCreateMessage(answer, &capacity), 0);
    EXPECT_TRUE(initiator.initiatorAuthenticate(answer, capacity - 1));

    std::vector<Bytes> keys;
    for (uint32_t ssrc : { 3u, 5u, 7u, 0u }) {
        keys.push_back(tek(initiator, ssrc));
        EXPECT_EQ(tek(responder, ssrc), keys.back()) << ssrc;
    }
    for (size_t i = 1; i < keys.size(); ++i) {
        EXPECT_NE(keys[i], keys[i - 1]);
    }
}

// The offer authenticates, but its key data cannot be decrypted: the
// responder's own random TGK must not stand in for the initiator's.
TEST(Mikey, ResponderFailsAnOfferWhoseKeyCannotBeTaken)
{
    Orvik::Test::CPrintCapture log;
    CKeyAgreementPSK ka(reinterpret_cast<const uint8_t*>(presharedKey.data()), static_cast<int>(presharedKey.size()));
    ka.generateTgk(192);
    ka.addCryptoSession(9, 0, ka.addDefaultSrtpPolicy(MIKEY_PROTO_SRTP));
    CMikeyMessagePSK offer(ka, 2, MIKEY_MAC_HMAC_SHA1_160);
    std::string text(Utils::base64EncodedSize(static_cast<size_t>(offer.length())), '\0');
    Utils::encodeBase64(&text[0], offer.rawMessageData(), offer.length());

    CMikey responder;
    configure(responder);
    EXPECT_FALSE(responder.responderAuthenticate(text.c_str(), static_cast<int32_t>(text.size())));
    EXPECT_TRUE(log.contains("ResponderAuthenticate fail.\n"));
    EXPECT_EQ(responder.getState(), CMikey::stateResponder);
}

// The SDP's text is decoded into a buffer of 2048 bytes: a longer message
// is refused, not written past it.
TEST(Mikey, ResponderRefusesATextLongerThanItsBuffer)
{
    Orvik::Test::CPrintCapture log;
    CMikey responder;
    configure(responder);
    std::string text(4 * 683, 'A'); // 2049 bytes
    EXPECT_FALSE(responder.responderAuthenticate(text.c_str(), static_cast<int32_t>(text.size())));
    EXPECT_TRUE(log.contains("MikeyMessage longer than 2047 bytes\n"));
}

TEST(Mikey, RefusedConfigurations)
{
    Orvik::Test::CPrintCapture log;
    std::string longest(1023, 'k');
    CMikey mikey;
    EXPECT_EQ(mikey.setMikeyConfig(0, longest.data(), 1023), 0);
    std::string tooLong(1024, 'k');
    EXPECT_EQ(mikey.setMikeyConfig(0, tooLong.data(), 1024), -1);
    EXPECT_TRUE(log.contains("SetMikeyConfig fail.\n"));

    mikey.addSender(1);
    char text[2048];
    int32_t capacity = 300; // holds the message, not its text
    EXPECT_EQ(mikey.initiatorCreateMessage(text, &capacity), -1);
    EXPECT_TRUE(log.contains("Mikey Message length error.\n"));

    EXPECT_EQ(mikey.setMikeyConfig(1, longest.data(), 3), -1);
    EXPECT_TRUE(log.contains("Unsupport Key Exchange Type\n"));
    capacity = sizeof(text);
    EXPECT_EQ(mikey.initiatorCreateMessage(text, &capacity), -1);
    EXPECT_TRUE(log.contains("UNKOWN ExchageKeyType\n"));

    // A key whose text is empty derives the same keys for everyone.
    const char zeroFirst[] = { '\0', 'k', 'e', 'y' };
    EXPECT_EQ(mikey.setMikeyConfig(0, zeroFirst, 4), 0);
    EXPECT_EQ(mikey.initiatorCreateMessage(text, &capacity), -1);
    EXPECT_TRUE(log.contains("empty pre-shared key\n"));

    CMikey fresh;
    uint8_t key[16];
    int32_t length = 0;
    EXPECT_EQ(fresh.generateTEK(1, key, &length), -1);
    EXPECT_TRUE(log.contains("exchange_type=3, ka=(nil), state=0\n"));
    EXPECT_EQ(fresh.generateSalt(1, key, &length), -1);
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
