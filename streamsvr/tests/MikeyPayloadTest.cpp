// MIKEY payloads: sizes and wire layout of what we build, parsing what we
// wrote back, and refusing payloads whose length fields reach past the
// received bytes.
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadERR.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadHDR.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKEMAC.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadKeyData.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadRAND.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadSP.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadT.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadV.h"
#include "streamsvr/tests/StreamLogCapture.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Bytes = std::vector<uint8_t>;
using Parser = std::function<std::unique_ptr<CMikeyPayload>(const uint8_t*, int)>;

// Wraps the constructor of a payload class in a function, so one table can hold cases for
// different classes. Constructors report bad input through isValid(), so the pointer is set even
// for a refused payload.
template <class Payload> Parser parser()
{
    return [](const uint8_t* start, int remaining) {
        return std::unique_ptr<CMikeyPayload>(new Payload(start, remaining));
    };
}

// The buffer is filled with 0xEE first, so a byte that writeData leaves out shows up as 0xEE and
// cannot pass for a written zero.
Bytes written(const CMikeyPayload& payload)
{
    Bytes bytes(static_cast<size_t>(payload.length()), 0xEE);
    payload.writeData(bytes.data(), payload.length());
    return bytes;
}

// Parses `bytes` followed by trailing bytes that belong to the next payload;
// the parsed payload must end where `bytes` ends.
template <class Payload> std::unique_ptr<Payload> reparse(const Bytes& bytes)
{
    Bytes message = bytes;
    message.insert(message.end(), { 0xAA, 0xBB });
    std::unique_ptr<Payload> payload(new Payload(message.data(), static_cast<int>(message.size())));
    EXPECT_TRUE(payload->isValid());
    // end() is where the parser looks for the next payload. It must stop before the two added
    // bytes, whatever the number of bytes still available.
    EXPECT_EQ(payload->end(), message.data() + bytes.size());
    // Parsed payloads keep copies, not pointers into the received bytes.
    std::fill(message.begin(), message.end(), 0);
    // The received bytes have been overwritten by now and the vector goes away on return, so a
    // payload that had kept pointers into them would fail the callers' comparisons.
    return payload;
}

// Session 1 has an SSRC and ROC 0, session 2 has SSRC 0 and ROC 5. The values differ so that
// swapped fields or swapped entries show in the written bytes.
CMikeyCsIdMapSRTP twoSessions()
{
    CMikeyCsIdMapSRTP map;
    map.addEntry(0x11223344, 0, 0);
    map.addEntry(0, 5, 0);
    return map;
}

TEST(MikeyPayload, HeaderWithTwoCryptoSessions)
{
    CMikeyPayloadHDR hdr(HDR_DATA_TYPE_PSK_INIT, 1, 0, 0xCAFEBABE, 2, HDR_CS_ID_MAP_TYPE_SRTP_ID, twoSessions());
    hdr.setNextPayloadType(MIKEYPAYLOAD_T_PAYLOAD_TYPE);
    // The fourth byte holds the V flag in its top bit and the PRF in the other seven, so V 1 and
    // PRF 0 give 0x80. The CSB ID follows with the high byte first, then the number of sessions,
    // the map type and two entries of 9 bytes: 10 + 18 = 28.
    const Bytes expected = { 1, 0, 5, 0x80, 0xCA, 0xFE, 0xBA, 0xBE, 2, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 5 };
    EXPECT_EQ(hdr.length(), 28);
    EXPECT_EQ(written(hdr), expected);

    auto parsed = reparse<CMikeyPayloadHDR>(expected);
    EXPECT_EQ(parsed->payloadType(), MIKEYPAYLOAD_HDR_PAYLOAD_TYPE);
    EXPECT_EQ(parsed->nextPayloadType(), MIKEYPAYLOAD_T_PAYLOAD_TYPE);
    EXPECT_EQ(parsed->v(), 1);
    EXPECT_EQ(parsed->prfFunc(), 0);
    EXPECT_EQ(parsed->csbId(), 0xCAFEBABEu);
    EXPECT_EQ(parsed->nCs(), 2);
    EXPECT_EQ(parsed->csIdMap().csIdOf(0x11223344), 1);
    // The lookup goes by SSRC, and 0 is searched for like any other value; it finds session 2.
    EXPECT_EQ(parsed->csIdMap().rocOf(0), 5u);
    EXPECT_EQ(written(*parsed), expected);
}

TEST(MikeyPayload, SecurityPolicy)
{
    // One value per parameter type, with the index in the array being the type.
    static const uint8_t defaults[] = { 1, 16, 1, 20, 14, 0, 0, 1, 1, 0, 1, 10, 0 };
    CMikeyPayloadSP sp(3, 0);
    for (uint8_t type = 0; type < 13; ++type) {
        sp.addMikeyPolicyParam(type, 1, &defaults[type]);
    }
    // Each parameter takes a type byte, a length byte and its value, so 13 one-byte values make
    // 39. The payload adds 5 bytes in front: next payload, policy number, protocol and a length of
    // two bytes.
    EXPECT_EQ(sp.paramLength(), 39);
    EXPECT_EQ(sp.length(), 44);
    Bytes bytes = written(sp);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), Bytes({ 0, 3, 0, 0, 39, 0, 1, 1 }));

    const uint8_t wide[3] = { 7, 8, 9 };
    // Adding a type that is already there replaces it: 39 loses the old 3 bytes and gains 5, which
    // makes 41. The new entry goes to the end of the list, so the parameters are no longer ordered
    // by type.
    sp.addMikeyPolicyParam(1, 3, wide);
    EXPECT_EQ(sp.paramLength(), 41);
    EXPECT_EQ(sp.params().back().type, 1);
    EXPECT_EQ(sp.getParameterType(1)->value, Bytes(wide, wide + 3));
    EXPECT_EQ(sp.getParameterType(13), nullptr);

    auto parsed = reparse<CMikeyPayloadSP>(written(sp));
    EXPECT_EQ(parsed->policyNo(), 3);
    EXPECT_EQ(parsed->paramLength(), 41);
    EXPECT_EQ(parsed->getParameterType(11)->value, Bytes({ 10 }));
    EXPECT_EQ(written(*parsed), written(sp));

    // Writing stops before a parameter that would not fit the buffer.
    Bytes small(9, 0xEE);
    sp.writeData(small.data(), 9);
    // The 5 bytes in front and the first parameter fill 8 bytes; the next parameter needs 3 and
    // only one is left, so that byte stays untouched. The length field still says 41, so such a
    // buffer is not a complete payload.
    EXPECT_EQ(small, Bytes({ 0, 3, 0, 0, 41, 0, 1, 1, 0xEE }));
}

TEST(MikeyPayload, TimeStamp)
{
    Orvik::Test::CStreamLogCapture log;
    CMikeyPayloadT counter(T_TYPE_COUNTER, 0x01020304);
    // A counter has 4 value bytes behind the 2 bytes of next payload and type; the NTP types have
    // 8, which makes 10.
    EXPECT_EQ(counter.length(), 6);
    EXPECT_EQ(written(counter), Bytes({ 0, 2, 1, 2, 3, 4 }));
    // A counter says nothing about the time of day, so there is no offset to compute and the check
    // fails whatever limit is given.
    EXPECT_FALSE(counter.checkOffset(3600));
    EXPECT_TRUE(log.contains("Cannot compute a time offset with a counter ts\n"));
    EXPECT_EQ(reparse<CMikeyPayloadT>(written(counter))->ts(), 0x01020304u);

    // The fine calendar clock, which the payload reads: time() reads a coarse
    // one that may still show the second before.
    auto calendarSeconds = [] {
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    // The clock is read before and after the payload is built, so the payload's second must lie
    // between the two, even if a second passes in the middle.
    time_t before = calendarSeconds();
    CMikeyPayloadT now;
    time_t after = calendarSeconds();
    EXPECT_EQ(now.tsType(), T_TYPE_NTP_UTC);
    EXPECT_EQ(now.length(), 10);
    // The upper 32 bits of an NTP time stamp are seconds counted from 1900. The calendar clock
    // counts from 1970, so 2208988800 is added to compare them.
    uint64_t seconds = now.ts() >> 32;
    EXPECT_GE(seconds, static_cast<uint64_t>(before) + 2208988800u);
    EXPECT_LE(seconds, static_cast<uint64_t>(after) + 2208988800u);
    // The offset check never refuses an NTP time stamp, however far off.
    EXPECT_TRUE(CMikeyPayloadT(T_TYPE_NTP, 1).checkOffset(0));
    // The replay check compares it, across the wrap of the NTP era in 2036.
    const uint64_t second = uint64_t(1) << 32;
    // Unsigned subtraction gives the value 16 seconds before the wrap to 0. Against a local time
    // 16 seconds after it the distance is 32, which the limit still includes; at 17 seconds it is
    // 33 and refused. The difference has to be taken modulo 2^64, or the two would seem a whole
    // era apart.
    CMikeyPayloadT beforeWrap(T_TYPE_NTP_UTC, 0 - 16 * second);
    EXPECT_TRUE(beforeWrap.isWithin(16 * second, 32));
    EXPECT_FALSE(beforeWrap.isWithin(17 * second, 32));
    EXPECT_TRUE(log.contains("time stamp -33 s off the local clock, more than the 32 s allowed\n"));
    // The same kind of time stamp that checkOffset let through above is refused here, so only
    // isWithin can serve to reject old messages.
    EXPECT_FALSE(CMikeyPayloadT(T_TYPE_NTP, 1).isWithin(now.ts(), 3600));
    // The counter is compared with its own value and still refused: the type decides before the
    // distance does.
    EXPECT_FALSE(counter.isWithin(0x01020304, 3600));
    auto parsed = reparse<CMikeyPayloadT>(written(now));
    EXPECT_EQ(parsed->ts(), now.ts());

    // An unknown type is logged and read with 8 value bytes.
    const Bytes unknown = { 0, 7, 1, 2, 3, 4, 5, 6, 7, 8 };
    EXPECT_EQ(reparse<CMikeyPayloadT>(unknown)->ts(), 0x0102030405060708u);
    EXPECT_TRUE(log.contains("error type: 7\n"));
    // An unknown type parses but has no known unit, so the offset check fails for it as it does
    // for a counter.
    EXPECT_FALSE(CMikeyPayloadT(unknown.data(), 10).checkOffset(3600));
    EXPECT_TRUE(log.contains("Unknown type of time stamp in T payload\n"));
}

TEST(MikeyPayload, KemacAndKeyData)
{
    Bytes tgk(192);
    for (size_t i = 0; i < tgk.size(); ++i) {
        // Every key byte equals its index, so a key written or read at a wrong offset differs at
        // once.
        tgk[i] = static_cast<uint8_t>(i);
    }
    CMikeyPayloadKeyData keyData(KEYDATA_TYPE_TGK, tgk.data(), 192);
    EXPECT_EQ(keyData.length(), 196);
    Bytes data = written(keyData);
    // Next payload, key type and a length of two bytes come first, then the key, whose first byte
    // is 0. That makes 4 + 192 = 196.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 5), Bytes({ 0, 0, 0, 192, 0 }));

    Bytes mac(20, 0x5A);
    CMikeyPayloadKEMAC kemac(MIKEY_ENCR_AES_CM_128, 196, data.data(), MIKEY_MAC_HMAC_SHA1_160, mac.data());
    // 4 bytes in front, 196 of data, one for the MAC algorithm and 20 of MAC. The algorithm stands
    // behind the data, at 4 + 196 = 200, so it can only be found once the data length is known.
    EXPECT_EQ(kemac.length(), 221);
    Bytes bytes = written(kemac);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), Bytes({ 0, 1, 0, 196 }));
    EXPECT_EQ(bytes[200], 1);
    EXPECT_EQ(Bytes(bytes.begin() + 201, bytes.end()), mac);
    auto parsed = reparse<CMikeyPayloadKEMAC>(bytes);
    EXPECT_EQ(parsed->encrData(), data);
    EXPECT_EQ(Bytes(parsed->macData(), parsed->macData() + 20), mac);
    EXPECT_EQ(written(*parsed), bytes);

    // Without a MAC the payload ends at the algorithm byte, 4 + 196 + 1 = 201, and no MAC bytes
    // have to be passed.
    CMikeyPayloadKEMAC plain(MIKEY_ENCR_NULL, 196, data.data(), MIKEY_MAC_NULL, nullptr);
    EXPECT_EQ(plain.length(), 201);
    EXPECT_EQ(reparse<CMikeyPayloadKEMAC>(written(plain))->macAlg(), MIKEY_MAC_NULL);

    // Key validity bits are kept but no validity data is read.
    const Bytes withKv = { 0, 0x01, 0, 2, 0xAB, 0xCD };
    // The second byte holds the key type in its upper half and the validity type in its lower
    // half, so 0x01 is a TGK with validity type 1.
    auto kv = reparse<CMikeyPayloadKeyData>(withKv);
    EXPECT_EQ(kv->keyType(), KEYDATA_TYPE_TGK);
    EXPECT_EQ(kv->kvType(), 1);
    EXPECT_EQ(kv->keyData(), Bytes({ 0xAB, 0xCD }));
    // Writing puts 0 in place of the validity type, so unlike the other payloads this one does not
    // come back byte for byte.
    EXPECT_EQ(written(*kv), Bytes({ 0, 0, 0, 2, 0xAB, 0xCD }));
}

TEST(MikeyPayload, VerificationRandAndError)
{
    Bytes mac(20, 0x33);
    CMikeyPayloadV v(MIKEY_MAC_HMAC_SHA1_160, mac.data());
    EXPECT_EQ(v.length(), 22);
    auto parsed = reparse<CMikeyPayloadV>(written(v));
    EXPECT_EQ(Bytes(parsed->verData(), parsed->verData() + 20), mac);
    // The algorithm decides, not the pointer: MAC bytes passed along with the NULL algorithm are
    // ignored, and the payload is 2 bytes long.
    CMikeyPayloadV none(MIKEY_MAC_NULL, mac.data());
    EXPECT_EQ(written(none), Bytes({ 0, 0 }));

    // A RAND built without arguments draws 16 random bytes of its own, so two of them differ. The
    // 18 bytes are next payload, length and the value.
    CMikeyPayloadRAND rand;
    CMikeyPayloadRAND other;
    EXPECT_EQ(rand.length(), 18);
    EXPECT_EQ(rand.randData().size(), 16u);
    EXPECT_NE(rand.randData(), other.randData());
    EXPECT_EQ(reparse<CMikeyPayloadRAND>(written(rand))->randData(), rand.randData());

    CMikeyPayloadERR err(4);
    err.setNextPayloadType(MIKEYPAYLOAD_V_PAYLOAD_TYPE);
    // Next payload, the error number 4 and two bytes that are written as zero.
    EXPECT_EQ(written(err), Bytes({ 9, 4, 0, 0 }));
}

// Every length field that reaches past the received bytes refuses the
// payload with a log line; so do MAC algorithms other than NULL and
// HMAC-SHA-1-160.
// Each payload's dump line, parsed from its bytes; the key data's line
// leaves the key out.
TEST(MikeyPayload, DumpLines)
{
    // The bytes not listed are zero. 0x01 and 0x0F make sure that the hex output keeps leading
    // zeros, as in "ab01" and "0fa011".
    const uint8_t mac[20] = { 0xAB, 0x01 };
    const uint8_t data[3] = { 0x0F, 0xA0, 0x11 };
    CMikeyPayloadSP sp(1, 0);
    sp.addMikeyPolicyParam(0, 1, data);
    const struct {
        const char* name;
        // Each entry makes its payload only when its turn comes. The lambdas hold references to
        // mac, data and sp, which live until the test ends.
        std::function<std::unique_ptr<CMikeyPayload>()> make;
        const char* line;
    } cases[] = {
        { "T", [] { return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadT(T_TYPE_NTP, 42)); },
            "CMikeyPayloadT: NextPayloadType=<0> m_ts_type type=<1> m_ts=<42>\n" },
        { "V", [&] { return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadV(MIKEY_MAC_HMAC_SHA1_160, mac)); },
            "CMikeyPayloadV m_mac_alg<1>  m_ver_data<ab01000000000000000000000000000000000000>\n" },
        { "V without MAC", [&] { return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadV(MIKEY_MAC_NULL, mac)); },
            "CMikeyPayloadV m_mac_alg<0>  m_ver_data<NULL>\n" },
        { "KEMAC",
            [&] { return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadKEMAC(1, 3, data, MIKEY_MAC_NULL, mac)); },
            "MikeyPayloadKEMAC: encrAlgValue=<1> encrDataLengthValue=<3> encrDataPtr=<0fa011> macAlgValue=<0> "
            "macDataPtr=<NULL>\n" },
        { "SP", [&] { return reparse<CMikeyPayloadSP>(written(sp)); },
            "MikeyPayloadSP: next_payload<0> policyNo: <1> protType: <0> type: <0> value: <0f>\n" },
        { "key data", [&] { return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadKeyData(0, data, 3)); },
            "MikeyPayloadKeyData: nextPayloadType=<0> type=<0> keyDataLength=<3> saltDataLength=<0>\n" },
        { "header",
            [] {
                return std::unique_ptr<CMikeyPayload>(new CMikeyPayloadHDR(0, 1, 0, 7, 2, 0, twoSessions()));
            },
            "MikeyPayloadHDR: version=<1> data_type=<0> next_payload=<0> V=<1> PRF_func=<0> CSB_id=<7> #CS=<2> "
            "CS ID map type=<0>\n" },
    };
    for (const auto& c : cases) {
        Orvik::Test::CStreamLogCapture log;
        c.make()->DebugDump();
        EXPECT_TRUE(log.contains(c.line)) << c.name << ": " << log.text();
    }
    Orvik::Test::CStreamLogCapture log;
    CMikeyPayloadKeyData(0, data, 3).DebugDump();
    // The dump above was made from these three key bytes; their hex form must not reach the log.
    EXPECT_FALSE(log.contains("0fa011")) << log.text();
    // The header also dumps its map, one block per session with IDs counted from 1. The SSRC is
    // printed in decimal, so 0x11223344 appears as 287454020.
    CMikeyPayloadHDR(0, 1, 0, 7, 2, 0, twoSessions()).DebugDump();
    EXPECT_TRUE(log.contains("\ncsId: <1>\n   policyNo: <0>\n   SSRC: <287454020>\n   ROC: <0>\n\n"
                             "csId: <2>\n   policyNo: <0>\n   SSRC: <0>\n   ROC: <5>\n\n\n"))
        << log.text();
    // The content is random, so the expected line is built from the payload's own data.
    CMikeyPayloadRAND rand;
    rand.DebugDump();
    EXPECT_TRUE(log.contains("MikeyPayloadRAND: nextPayloadType=<0> randLengthValue=<16> randDataPtr=<"
        + Mikey::hexOf(rand.randData().data(), 16) + ">\n"))
        << log.text();
}

TEST(MikeyPayload, RefusesFieldsPastTheMessage)
{
    // Most cases stop short of a length they announce. The map needs 2 * 9 bytes and has 10. One
    // SP case has its two value bytes in the message, but they reach past the announced parameter
    // length of 3, so the parser has to keep to that inner limit as well as to the received bytes.
    struct Case {
        const char* what;
        Parser parse;
        Bytes bytes;
        const char* logged;
    } cases[] = {
        { "HDR shorter than its fixed part", parser<CMikeyPayloadHDR>(), { 1, 0, 0, 0, 0, 0, 0, 0, 1 }, "header" },
        { "HDR map", parser<CMikeyPayloadHDR>(), { 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0 },
            "CS ID map" },
        { "KEMAC header", parser<CMikeyPayloadKEMAC>(), { 0, 1, 0 }, "KEMAC header" },
        { "KEMAC data", parser<CMikeyPayloadKEMAC>(), { 0, 1, 0, 4, 1, 2, 3, 4 }, "KEMAC data" },
        { "KEMAC MAC", parser<CMikeyPayloadKEMAC>(), { 0, 1, 0, 1, 9, 1, 1, 2, 3 }, "KEMAC MAC" },
        { "KEMAC MAC algorithm 2", parser<CMikeyPayloadKEMAC>(), { 0, 1, 0, 1, 9, 2 }, "unknown MAC algorithm 2" },
        { "key data", parser<CMikeyPayloadKeyData>(), { 0, 0, 0, 3, 1, 2 }, "key data" },
        { "key data header", parser<CMikeyPayloadKeyData>(), { 0, 0, 0 }, "key data header" },
        { "RAND", parser<CMikeyPayloadRAND>(), { 0, 16, 1, 2, 3 }, "RAND" },
        { "RAND header", parser<CMikeyPayloadRAND>(), { 0 }, "RAND header" },
        { "SP parameter length", parser<CMikeyPayloadSP>(), { 0, 0, 0, 0, 6, 0, 1, 1 }, "SP parameters" },
        { "SP parameter value past the parameter length", parser<CMikeyPayloadSP>(), { 0, 0, 0, 0, 3, 0, 2, 1, 1 },
            "SP parameter value" },
        { "SP parameter header past the parameter length", parser<CMikeyPayloadSP>(), { 0, 0, 0, 0, 1, 0, 0 },
            "SP parameter" },
        { "T value", parser<CMikeyPayloadT>(), { 0, 0, 1, 2, 3, 4, 5, 6, 7 }, "time stamp" },
        { "T counter", parser<CMikeyPayloadT>(), { 0, 2, 1, 2, 3 }, "time stamp" },
        { "V MAC", parser<CMikeyPayloadV>(), { 0, 1, 1, 2, 3 }, "V MAC" },
        { "V MAC algorithm 3", parser<CMikeyPayloadV>(), { 0, 3 }, "unknown MAC algorithm 3" },
    };
    for (const Case& c : cases) {
        Orvik::Test::CStreamLogCapture log;
        // Exactly as many bytes as the case holds, so that ASan sees any read past them.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        auto payload = c.parse(bytes.get(), static_cast<int>(c.bytes.size()));
        EXPECT_FALSE(payload->isValid()) << c.what;
        // A refused payload has no end, so a parser that walks the chain has no place from which
        // to go on.
        EXPECT_EQ(payload->end(), nullptr) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what;
    }
}

TEST(MikeyPayload, NoBytesLogsTheClassMessage)
{
    // These classes test the pointer itself, apart from the length, and each logs its own message.
    struct Case {
        Parser parse;
        const char* logged;
    } cases[] = {
        { parser<CMikeyPayloadKeyData>(), "CMikeyPayloadKeyData: input param is NULL\n" },
        { parser<CMikeyPayloadRAND>(), "CMikeyPayloadRAND: input param is NULL \n" },
        { parser<CMikeyPayloadV>(), "CMikeyPayloadV::CMikeyPayloadV null pointer\n" },
        { parser<CMikeyPayloadT>(), "construction input param is null\n" },
    };
    for (const Case& c : cases) {
        Orvik::Test::CStreamLogCapture log;
        // The length says 10 although there are no bytes, so a check of the length alone would let
        // the constructor read through the null pointer.
        EXPECT_FALSE(c.parse(nullptr, 10)->isValid()) << c.logged;
        EXPECT_TRUE(log.contains(c.logged));
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
