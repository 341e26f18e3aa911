// The MIKEY facade: an initiator and a responder agree on TEKs through the
// Base64 texts the SDP carries, and refuse what cannot give matching keys.
#include "streamsvr/protocol/mikey/Mikey.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Utils/Base64.h"
#include "base/tests/PrintCapture.h"
#include "streamsvr/protocol/mikey/MikeyReplayCache.h"
#include "streamsvr/protocol/mikey/keyagreement/KeyAgreementPSK.h"
#include "streamsvr/protocol/mikey/message/MikeyMessagePSK.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKEMAC.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadT.h"
#include "streamsvr/tests/StreamLogCapture.h"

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

const int64_t minute = 60;
const int64_t hour = 60 * minute;
const int64_t year = 365 * 24 * hour;

bool responderTakes(const std::string& offer, std::shared_ptr<CMikeyReplayCache> cache = nullptr)
{
    CMikey responder;
    configure(responder);
    if (cache) {
        EXPECT_EQ(responder.setReplayCache(cache), 0);
    }
    return responder.responderAuthenticate(offer.c_str(), static_cast<int32_t>(offer.size()));
}

std::string freshOffer()
{
    CMikey initiator;
    configure(initiator);
    initiator.addSender(1);
    return offerOf(initiator);
}

// An offer our initiator stamps now, read by a responder whose clock is set
// off by the given offset: the offer is stamped that far before or after it.
TEST(Mikey, ResponderRefusesTimeStampsOutsideTheClockSkew)
{
    const int64_t defaultSkew = -1;
    const struct {
        int64_t skew;
        int64_t offset;
        bool accepted;
    } cases[] = {
        { defaultSkew, -20 * year, false },
        { defaultSkew, -2 * hour, false },
        { defaultSkew, -59 * minute, true },
        { defaultSkew, 0, true },
        { defaultSkew, 59 * minute, true },
        { defaultSkew, 2 * hour, false },
        { defaultSkew, 20 * year, false },
        { 3 * hour, -20 * year, false },
        { 3 * hour, -2 * hour, true },
        { 3 * hour, -59 * minute, true },
        { 3 * hour, 0, true },
        { 3 * hour, 59 * minute, true },
        { 3 * hour, 2 * hour, true },
        { 3 * hour, 20 * year, false },
        { 30 * minute, -2 * hour, false },
        { 30 * minute, -59 * minute, false },
        { 30 * minute, 0, true },
        { 30 * minute, 59 * minute, false },
        { 30 * minute, 2 * hour, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "skew " << c.skew << " s, offset " << c.offset << " s");
        Orvik::Test::CPrintCapture log;
        Orvik::Test::CStreamLogCapture streamLog;
        const uint64_t shift = static_cast<uint64_t>(c.offset) << 32;
        auto cache = std::make_shared<CMikeyReplayCache>([shift] { return CMikeyPayloadT::ntpNow() - shift; });
        if (c.skew != defaultSkew) {
            ASSERT_EQ(cache->setClockSkew(c.skew), 0);
        }
        EXPECT_EQ(responderTakes(freshOffer(), cache), c.accepted);
        EXPECT_EQ(log.contains("time stamp out of the clock skew or message replayed.\n"), !c.accepted);
        EXPECT_EQ(streamLog.contains("s off the local clock, more than the"), !c.accepted);
        EXPECT_EQ(cache->size(), c.accepted ? 1u : 0u);
    }
}

// The process's responders share one cache: the same offer again, even to
// another responder, is refused; a fresh one is taken.
TEST(Mikey, ResponderRefusesAReplayedOffer)
{
    CMikey initiator;
    configure(initiator);
    initiator.addSender(7);
    std::string offer = offerOf(initiator);
    CMikey responder;
    configure(responder);
    ASSERT_TRUE(responder.responderAuthenticate(offer.c_str(), static_cast<int32_t>(offer.size())));
    EXPECT_EQ(tek(responder, 7), tek(initiator, 7));

    Orvik::Test::CStreamLogCapture log;
    for (int again = 0; again < 2; ++again) {
        CMikey replayed;
        configure(replayed);
        EXPECT_FALSE(replayed.responderAuthenticate(offer.c_str(), static_cast<int32_t>(offer.size())));
        EXPECT_EQ(replayed.getState(), CMikey::stateResponder);
    }
    EXPECT_TRUE(log.contains("replayed MIKEY message refused\n"));
    EXPECT_FALSE(responder.responderAuthenticate(offer.c_str(), static_cast<int32_t>(offer.size())));
    EXPECT_TRUE(responderTakes(offerOf(initiator)));

    CMikey none;
    EXPECT_EQ(none.setReplayCache(nullptr), -1);
}

// Sessions on several threads given the same offers: each offer is taken
// by exactly one of them.
TEST(Mikey, EachOfferIsTakenOnceAcrossThreads)
{
    const int threadCount = 4;
    std::vector<std::string> offers;
    for (int i = 0; i < threadCount; ++i) {
        offers.push_back(freshOffer());
    }
    auto cache = std::make_shared<CMikeyReplayCache>();
    std::vector<std::atomic<int>> taken(offers.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < offers.size(); ++i) {
                const std::string& offer = offers[(i + static_cast<size_t>(t)) % offers.size()];
                if (responderTakes(offer, cache)) {
                    ++taken[(i + static_cast<size_t>(t)) % offers.size()];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < offers.size(); ++i) {
        EXPECT_EQ(taken[i].load(), 1) << i;
    }
    EXPECT_EQ(cache->size(), offers.size());
}

std::vector<uint8_t> messageBytes(char tag) { return std::vector<uint8_t>(40, static_cast<uint8_t>(tag)); }

bool admit(CMikeyReplayCache& cache, char tag, uint64_t ts)
{
    std::vector<uint8_t> bytes = messageBytes(tag);
    return cache.admit(CMikeyPayloadT(T_TYPE_NTP_UTC, ts), bytes.data(), static_cast<int>(bytes.size()));
}

// The cache keeps a message while its time stamp lies within the skew, as
// the skew is at the time, and no longer.
TEST(MikeyReplayCache, ForgetsWhatLeavesTheSkew)
{
    const uint64_t second = uint64_t(1) << 32;
    const uint64_t start = CMikeyPayloadT::ntpNow();
    std::atomic<uint64_t> now(start);
    CMikeyReplayCache cache([&now] { return now.load(); });
    EXPECT_EQ(cache.clockSkew(), 3600);
    ASSERT_TRUE(admit(cache, 'a', start));
    EXPECT_FALSE(admit(cache, 'a', start));
    now = start + 3600 * second;
    EXPECT_FALSE(admit(cache, 'a', start));
    ASSERT_TRUE(admit(cache, 'b', now));
    EXPECT_EQ(cache.size(), 2u);

    // One second later the stamp of 'a' has left the skew: it is forgotten,
    // and refused for its stamp alone.
    now = start + 3601 * second;
    ASSERT_TRUE(admit(cache, 'c', now));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(admit(cache, 'a', start));

    // A wider skew keeps 'b' longer, and refuses it again.
    ASSERT_EQ(cache.setClockSkew(2 * 3600), 0);
    now = start + 3600 * second + 2 * 3600 * second;
    EXPECT_FALSE(admit(cache, 'b', start + 3600 * second));
    now += second;
    ASSERT_TRUE(admit(cache, 'd', now));
    EXPECT_EQ(cache.size(), 2u);

    EXPECT_EQ(cache.setClockSkew(-1), -1);
    EXPECT_EQ(cache.setClockSkew(int64_t(INT32_MAX) + 1), -1);
    EXPECT_EQ(cache.clockSkew(), 2 * 3600);
    // The widest skew spans the whole NTP era each way.
    ASSERT_EQ(cache.setClockSkew(INT32_MAX), 0);
    EXPECT_TRUE(admit(cache, 'e', now + 60 * 365 * 24 * 3600 * second));
}

// The count bound: a full cache forgets the message with the oldest stamp.
TEST(MikeyReplayCache, AFullCacheForgetsTheOldestMessage)
{
    const uint64_t second = uint64_t(1) << 32;
    const uint64_t now = CMikeyPayloadT::ntpNow();
    CMikeyReplayCache cache([now] { return now; }, 2);
    Orvik::Test::CStreamLogCapture log;
    ASSERT_TRUE(admit(cache, 'a', now - 2 * second));
    ASSERT_TRUE(admit(cache, 'b', now - second));
    ASSERT_TRUE(admit(cache, 'c', now));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(log.contains("replay cache full (2), forgetting the oldest message\n"));
    EXPECT_FALSE(admit(cache, 'b', now - second));
    EXPECT_FALSE(admit(cache, 'c', now));
    EXPECT_TRUE(admit(cache, 'a', now - 2 * second));
    EXPECT_FALSE(admit(cache, 'c', now));
    EXPECT_EQ(cache.size(), 2u);
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
