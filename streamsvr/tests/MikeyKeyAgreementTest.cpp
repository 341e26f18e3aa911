// Key agreement of the MIKEY exchange: crypto sessions, SRTP policies, the
// PRF and the derived keys, compared with a python implementation written
// apart from ours, and the AES-CM keystream, compared with the openssl command.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamsvr/protocol/mikey/keyagreement/AesCmCipher.h"
#include "streamsvr/protocol/mikey/keyagreement/KeyAgreementPSK.h"
#include "streamsvr/tests/CommandOutput.h"
#include "streamsvr/tests/StreamLogCapture.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Bytes = std::vector<uint8_t>;
using Test::hexText;
using Test::runCommand;

// Byte i is seed + 37 * i modulo 256, so pattern(16, 5) starts 5, 42, 79. As 37 is odd, no value
// repeats within 256 bytes, and a swapped or shifted block of a 192-byte key changes the result.
Bytes pattern(int length, uint8_t seed)
{
    Bytes bytes(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + 37 * i);
    }
    return bytes;
}

// One derived key next to the question that yields the same key from the script. The order of the
// vector is the only link between the two: answer i belongs to entry i.
struct Derived {
    std::string what;
    Bytes ours;
    std::string request; // the python script's input line
};

// TEKs of crypto sessions 1 to 6, KEMAC key, salt and authentication key,
// for keys whose lengths exercise the PRF's key cut (the 192-byte key is the
// TGK the exchange sends).
TEST(MikeyKeyAgreement, DerivedKeysEqualAnIndependentPrf)
{
    const uint32_t csbId = 0x89ABCDEF;
    const Bytes rand = pattern(16, 5);
    std::vector<Derived> derived;
    for (int keyLength : { 16, 32, 33, 64, 192 }) {
        // The length is also the seed, so a shorter key is not a prefix of a longer one and each
        // length gives output of its own.
        Bytes key = pattern(keyLength, static_cast<uint8_t>(keyLength));
        // The same bytes serve as pre-shared key and as TGK, so the one key field of a request
        // line fits the TEKs and the transport keys alike.
        CKeyAgreementPSK ka(key.data(), keyLength);
        ka.setTgk(key.data(), keyLength);
        ka.setRand(rand.data(), static_cast<int>(rand.size()));
        ka.setCsbId(csbId);
        // The request fields are key and RAND in hex, then CSB ID, crypto session, label constant
        // and output length in decimal. For the first TEK of a key the line ends in "2309737967
        // 1", the constant and 16; the CSB ID lies above 2^31 and must be printed unsigned.
        auto add = [&](const std::string& what, int csId, uint32_t constant, const Bytes& ours) {
            std::string request = hexText(key) + " " + hexText(rand) + " " + std::to_string(csbId) + " "
                + std::to_string(csId) + " " + std::to_string(constant) + " " + std::to_string(ours.size()) + "\n";
            derived.push_back({ what + " of a " + std::to_string(keyLength) + "-byte key", ours, request });
        };
        for (int csId = 1; csId <= 6; ++csId) {
            Bytes tek(16);
            ka.deriveTek(static_cast<uint8_t>(csId), tek.data(), 16);
            add("TEK " + std::to_string(csId), csId, MIKEY_KEY_DERIV_TEK, tek);
        }
        Bytes encr(16), salt(14), auth(20);
        ka.deriveKemacEncrKey(encr.data(), 16);
        ka.deriveKemacSalt(salt.data(), 14);
        ka.deriveAuthKey(auth.data(), 20);
        // These three keys belong to no single crypto session; 0xFF takes the place of the session
        // ID in their labels, and the script has to be asked with the same value.
        add("KEMAC key", 0xFF, MIKEY_KEY_DERIV_ENCR, encr);
        add("KEMAC salt", 0xFF, MIKEY_KEY_DERIV_SALT, salt);
        add("authentication key", 0xFF, MIKEY_KEY_DERIV_AUTH, auth);
    }
    std::string input;
    for (const Derived& one : derived) {
        input += one.request;
    }
    // All requests go to one run of the script: 5 key lengths times 9 keys make 45 lines in and 45
    // lines out.
    std::vector<std::string> theirs = runCommand("/usr/bin/python3 " STREAMSVR_TESTS_DIR "/mikey-prf.py", input);
    // This has to stop the test, because the loop below indexes the answers by the position of our
    // keys and would read past a shorter list.
    ASSERT_EQ(theirs.size(), derived.size());
    for (size_t i = 0; i < derived.size(); ++i) {
        EXPECT_EQ(hexText(derived[i].ours), theirs[i]) << derived[i].what;
    }
}

// The first device rule: a key of a multiple of 32 bytes above 32 ends in an
// empty block, so its last 32 bytes take no part in the output.
TEST(MikeyKeyAgreement, PrfKeyCutEndsAMultipleOf32InAnEmptyBlock)
{
    const Bytes label = pattern(25, 1);
    struct Case {
        int keyLength;
        // A 64-byte key gives bytes 0 to 31 and then an empty block, so bytes 32 to 63 enter
        // nowhere; of 192 bytes the last 32, from 160 on, are left out. A key of exactly 32 bytes
        // is still taken whole.
        std::vector<int> blocks; // lengths of the key blocks that enter
    } cases[]
        = { { 20, { 20 } }, { 32, { 32 } }, { 33, { 32, 1 } }, { 64, { 32, 0 } }, { 192, { 32, 32, 32, 32, 32, 0 } } };
    for (const Case& c : cases) {
        Bytes key = pattern(c.keyLength, 9);
        // The expected value starts as zeros, so the first XOR copies the first block's output.
        // The work buffer has 40 bytes because the PRF block is asked for 2 rounds of 20, of which
        // 30 bytes are used.
        Bytes output(30), expected(30), block(40);
        prf(key.data(), c.keyLength, label.data(), static_cast<int>(label.size()), output.data(), 30);
        for (size_t j = 0; j < c.blocks.size(); ++j) {
            // An empty block is not skipped: a keyed hash with an empty key still gives output,
            // and that output takes part in the XOR.
            prfBlock(key.data() + 32 * j, c.blocks[j], label.data(), static_cast<int>(label.size()), 2, block.data());
            for (int i = 0; i < 30; ++i) {
                expected[static_cast<size_t>(i)] ^= block[static_cast<size_t>(i)];
            }
        }
        EXPECT_EQ(hexText(output), hexText(expected)) << c.keyLength << "-byte key";
        // Lengths 20, 32 and 33 are left out here, because their last byte does sit in a block
        // that enters the PRF.
        if (c.keyLength > 32 && c.keyLength % 32 == 0) {
            Bytes changed = key;
            changed.back() ^= 0xFF;
            Bytes other(30);
            prf(changed.data(), c.keyLength, label.data(), static_cast<int>(label.size()), other.data(), 30);
            EXPECT_EQ(hexText(output), hexText(other)) << "the last 32 bytes of a " << c.keyLength << "-byte key count";
        }
    }
}

// The second device rule: the keys from the pre-shared key carry the real
// CSB ID in their labels, not 0xFFFFFFFF.
TEST(MikeyKeyAgreement, TransportKeyLabelsCarryTheRealCsbId)
{
    const Bytes psk = pattern(12, 3);
    CKeyAgreementPSK ka(psk.data(), 12);
    const Bytes rand = pattern(16, 7);
    ka.setRand(rand.data(), 16);
    ka.setCsbId(0x01020304);
    Bytes auth(20), real(20), constant(20);
    ka.deriveAuthKey(auth.data(), 20);
    // Deriving by hand from the pre-shared key shows which label deriveAuthKey uses. The two calls
    // differ only in the CSB ID, so the inequality below also proves that the ID influences the
    // key at all.
    ka.deriveKey(0xFF, 0x01020304, psk.data(), 12, real.data(), 20, MIKEY_KEY_DERIV_AUTH);
    ka.deriveKey(0xFF, 0xFFFFFFFF, psk.data(), 12, constant.data(), 20, MIKEY_KEY_DERIV_AUTH);
    EXPECT_EQ(auth, real);
    EXPECT_NE(auth, constant);
}

TEST(MikeyKeyAgreement, TekDiffersPerCryptoSessionAndAgreesBetweenPeers)
{
    const Bytes psk = pattern(10, 2);
    CKeyAgreementPSK initiator(psk.data(), 10);
    initiator.generateTgk(192);
    ASSERT_EQ(initiator.tgk().size(), 192u);
    const Bytes rand = pattern(16, 4);
    initiator.setRand(rand.data(), 16);
    initiator.setCsbId(77);
    // The responder never generates a TGK; it is handed the initiator's. With equal TGK, RAND and
    // CSB ID both sides must reach the same TEK for the same session number.
    CKeyAgreementPSK responder(psk.data(), 10);
    responder.setTgk(initiator.tgk().data(), 192);
    responder.setRand(rand.data(), 16);
    responder.setCsbId(77);
    Bytes first(16), second(16), peer(16);
    initiator.deriveTek(1, first.data(), 16);
    initiator.deriveTek(2, second.data(), 16);
    responder.deriveTek(1, peer.data(), 16);
    EXPECT_NE(first, second);
    EXPECT_EQ(first, peer);

    // A second generated TGK must differ from the first although the pre-shared key is the same,
    // so the TGK is not derived from that key.
    CKeyAgreementPSK fresh(psk.data(), 10);
    fresh.generateTgk(192);
    EXPECT_NE(fresh.tgk(), initiator.tgk());
}

TEST(MikeyKeyAgreement, DefaultSrtpPolicies)
{
    Orvik::Test::CStreamLogCapture log;
    const Bytes psk = pattern(4, 0);
    CKeyAgreementPSK ka(psk.data(), 4);
    // The return value is the number of the new policy, and each default policy adds 13 entries,
    // one per parameter type 0 to 12, to one flat list shared by all policies.
    EXPECT_EQ(ka.addDefaultSrtpPolicy(MIKEY_PROTO_SRTP), 0);
    EXPECT_EQ(ka.policies().size(), 13u);
    EXPECT_EQ(ka.addDefaultSrtpPolicy(MIKEY_PROTO_SRTP), 1);
    EXPECT_EQ(ka.policies().size(), 26u);
    // An unsupported protocol still returns the next number, 2, but adds no entries. The return
    // value therefore does not tell a caller whether a policy was stored.
    EXPECT_EQ(ka.addDefaultSrtpPolicy(1), 2);
    EXPECT_EQ(ka.policies().size(), 26u);
    EXPECT_TRUE(log.contains("not support proto type : 1\n"));

    const uint8_t sixteen = 16, wide[2] = { 1, 2 };
    // Policy 1 already has type 11, so its value is replaced and the list stays at 26. Policy 5
    // has no entry for type 0, so the next call appends one and makes 27.
    ka.setPolicyParam(1, MIKEY_PROTO_SRTP, 11, 1, &sixteen);
    ka.setPolicyParam(5, MIKEY_PROTO_SRTP, 0, 2, wide);
    EXPECT_EQ(ka.policies().size(), 27u);
    EXPECT_EQ(ka.policies().back().policyNo, 5);
    // Policy 1 returns the 16 set above, while policy 9, which has no entries, falls back to 10
    // for the same type. A protocol that is not SRTP has no fallback and gives 255.
    struct Case {
        uint8_t policyNo, protType, type, value;
    } cases[] = {
        { 0, MIKEY_PROTO_SRTP, 3, 20 },
        { 1, MIKEY_PROTO_SRTP, 11, 16 },
        { 9, MIKEY_PROTO_SRTP, 11, 10 },
        { 5, MIKEY_PROTO_SRTP, 0, 1 }, // a value of two bytes is not a one-byte value
        { 0, 1, 0, 255 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ka.policyParamValue(c.policyNo, c.protType, c.type), c.value) << int(c.type);
    }
    // This check has to come before the lookup of type 13, because the capture keeps every line.
    // The types asked for so far lie within 0 to 12; 13 is the first one outside.
    EXPECT_FALSE(log.contains("out of range"));
    EXPECT_EQ(ka.policyParamValue(0, MIKEY_PROTO_SRTP, 13), 255);
    EXPECT_TRUE(log.contains("MIKEY_PROTO_SRTP type out of range 13"));
}

TEST(MikeyKeyAgreement, CryptoSessions)
{
    Orvik::Test::CStreamLogCapture log;
    // No crypto session has been added, so there is no map yet. The lookups answer with 255, 255
    // and -1 and log it instead of failing.
    CKeyAgreementPSK ka(nullptr, 0);
    EXPECT_EQ(ka.csIdOf(5), 255);
    EXPECT_EQ(ka.policyNoOf(5), 255);
    EXPECT_EQ(ka.rocOf(5), -1);
    EXPECT_TRUE(log.contains("m_csId_map is NULL\n"));

    // A session's ID is its position counted from 1: 1000 becomes session 1, the entry with SSRC 0
    // session 2, and 2000 session 3.
    ka.addCryptoSession(1000, 0, 0);
    ka.addCryptoSession(0, 0, 0);
    ka.addCryptoSession(2000, 7, 1);
    EXPECT_EQ(ka.nCs(), 3);
    ka.addCryptoSession(3000, 9, 2, 2); // overwrites session 2
    ka.addCryptoSession(4000, 9, 2, 9); // no session 9
    EXPECT_EQ(ka.nCs(), 3);
    EXPECT_EQ(ka.csIdOf(3000), 2);
    // Once a map exists, an unknown SSRC gives 0, which is no session ID because the count starts
    // at 1. The 255 above means that there is no map at all.
    EXPECT_EQ(ka.csIdOf(4000), 0);
    EXPECT_EQ(ka.policyNoOf(2000), 1);
    EXPECT_EQ(ka.rocOf(2000), 7);
    ka.setSsrc(5000, 1);
    ka.setRoc(4, 1);
    // There are three sessions, so setting the SSRC of session 4 changes nothing and does not add
    // one.
    ka.setSsrc(6000, 4);
    EXPECT_EQ(ka.csIdOf(5000), 1);
    EXPECT_EQ(ka.rocOf(5000), 4);
    EXPECT_EQ(ka.csIdOf(6000), 0);

    // Each session takes 9 bytes on the wire, policy number, SSRC and ROC, so three sessions take
    // 27.
    uint8_t wire[27];
    ka.csIdMap()->writeData(wire);
    EXPECT_EQ(ka.csIdMap()->length(), 27);
    // Policy 2, SSRC 3000 as 0x0BB8 and ROC 9, both numbers with the high byte first. The entry is
    // the second one, bytes 9 to 17.
    const uint8_t second[9] = { 2, 0, 0, 0x0B, 0xB8, 0, 0, 0, 9 };
    EXPECT_EQ(Bytes(wire + 9, wire + 18), Bytes(second, second + 9));
    CMikeyCsIdMapSRTP copy(wire, 27);
    CKeyAgreementPSK other(nullptr, 0);
    other.setCsIdMap(copy);
    // The session ID itself is not written; 2000 is session 3 again only because parsing keeps the
    // order of the entries.
    EXPECT_EQ(other.csIdOf(2000), 3);
    EXPECT_EQ(other.rocOf(3000), 9u);
}

// Counter blocks 0 and 1, encrypted by the openssl command, give the first
// 17 bytes of keystream.
TEST(MikeyKeyAgreement, AesCmKeystreamUsesTheCounterBlocks)
{
    const Bytes key = pattern(16, 11);
    const Bytes iv = pattern(16, 200);
    std::string blocks;
    for (int counter = 0; counter < 2; ++counter) {
        // Only the first 14 bytes of the IV enter; the last two are replaced by the block counter.
        // In this IV they are 206 and 243, so a cipher that counted on from them would give a
        // different keystream.
        Bytes block(iv.begin(), iv.begin() + 14);
        block.push_back(0);
        block.push_back(static_cast<uint8_t>(counter));
        for (uint8_t byte : block) {
            char escaped[8];
            // Three octal digits for every byte, such as \310 for 200, keep a following character
            // from being read as part of the number. A zero byte travels as text too, which a
            // command line could not carry raw.
            snprintf(escaped, sizeof(escaped), "\\%03o", byte);
            blocks += escaped;
        }
    }
    // Encrypting the counter blocks in ECB mode gives the counter mode keystream. Without padding
    // the output stays at 32 bytes, which od and tr turn into one line of 64 hex digits, ended by
    // the echo.
    std::vector<std::string> theirs = runCommand("printf '" + blocks + "' | openssl enc -aes-128-ecb -nopad -K "
            + hexText(key) + " | od -An -v -tx1 | tr -d ' \\n'; echo",
        "");
    ASSERT_EQ(theirs.size(), 1u);
    // XOR with zeros leaves the bare keystream. The 17th byte is the first one of the second
    // block, so the counter step is covered; 17 bytes are the 34 hex digits compared below.
    const Bytes zeros(17, 0);
    Bytes keystream(17);
    CAesCmCipher cipher(key.data(), 16);
    ASSERT_TRUE(cipher.process(iv.data(), zeros.data(), keystream.data(), 17));
    EXPECT_EQ(hexText(keystream), theirs[0].substr(0, 34));

    Bytes plain = pattern(17, 50), sealed(17), opened(17);
    // The same call seals and opens. It gives the plain text back only if the keystream starts
    // again from the IV on every call, with nothing kept in the cipher from the call before.
    ASSERT_TRUE(cipher.process(iv.data(), plain.data(), sealed.data(), 17));
    ASSERT_TRUE(cipher.process(iv.data(), sealed.data(), opened.data(), 17));
    EXPECT_EQ(opened, plain);
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
