/*
 * Checks the MD5 class against known digests, against itself when the input is cut in two, and
 * against the md5sum program. The two helpers turn a finished object or a whole string into 32 hex
 * digits, so the tests compare plain strings. The other tests pin down the life of one object:
 * reading the digest twice, feeding it again after it was finished, resetting it half way, and
 * passing a null output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "base/Utils/Md5.h"
#include "base/tests/TestSupport.h"
#include "base/tests/Md5Vectors.h"

using Orvik::Test::commandOutput;
using Orvik::Test::CTempFile;
using Orvik::Test::randomBytes;
using Orvik::Utils::CMd5;

namespace {

std::string hexOf(CMd5& md5)
{
    // The hex call writes 32 digits without a terminator, so the zeroed 33rd byte is what ends the
    // returned string.
    char hash[33];
    memset(hash, 0, sizeof(hash));
    md5.hex(hash);
    return hash;
}

std::string digestOf(const std::string& data)
{
    CMd5 md5;
    md5.update(data.data(), data.size());
    return hexOf(md5);
}

} // namespace

TEST(Md5, Rfc1321Vectors)
{
    for (const Orvik::Test::Md5Vector& c : Orvik::Test::rfc1321Vectors) {
        EXPECT_EQ(digestOf(c.text), c.digest) << '"' << c.text << '"';
    }
}

TEST(Md5, PiecesGiveTheSameDigestAsTheWhole)
{
    std::mt19937 random(7);
    const std::string data = randomBytes(300, random);
    // MD5 works on 64-byte blocks and needs 9 bytes for padding and length, so 55 still fits one
    // block and 56 spills into a second; 119 and 120 are the same edge one block later.
    for (size_t length : {55, 56, 63, 64, 65, 119, 120, 128, 300}) {
        const std::string whole = digestOf(data.substr(0, length));
        for (size_t cut = 0; cut <= length; ++cut) {
            CMd5 md5;
            md5.update(data.data(), cut);
            // A null pointer with a nonzero length must leave the state alone; counting those 5
            // bytes would change the digest.
            md5.update(nullptr, 5);
            md5.update(data.data() + cut, length - cut);
            ASSERT_EQ(hexOf(md5), whole) << length << " cut at " << cut;
        }
    }
}

TEST(Md5, FinishingAndStartingAgain)
{
    CMd5 md5;
    char hash[34];
    memset(hash, 'x', sizeof(hash));
    md5.update("abc", 3);
    md5.hex(hash);
    EXPECT_EQ(std::string(hash, 32), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hash[32], 'x') << "no terminator is written";

    uint8_t digest[16];
    uint8_t again[16];
    md5.final(digest);
    md5.final(again);
    EXPECT_EQ(memcmp(digest, again, 16), 0) << "later calls give the same digest";
    EXPECT_EQ(digest[0], 0x90);
    EXPECT_EQ(digest[15], 0x72);

    md5.update("message digest", 14);
    EXPECT_EQ(hexOf(md5), "f96b697d7cb7938d525a2f31aaf161d0") << "update after hex starts a new digest";

    // The pending "a" is dropped by init, so the result is the digest of empty input.
    md5.update("a", 1);
    md5.init();
    EXPECT_EQ(hexOf(md5), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, MatchesMd5sumOnRandomFiles)
{
    CTempFile file;
    std::mt19937 random(11);
    for (size_t size : {0, 1, 3, 56, 64, 1000, 65536, 1048579}) {
        const std::string data = randomBytes(size, random);
        ASSERT_TRUE(file.write(data));

        // Fed in pieces of random length, as a network reader would.
        CMd5 md5;
        for (size_t pos = 0; pos < size;) {
            // A piece is 1 to 5000 bytes but never more than what is left, so the loop always
            // advances and ends exactly at size. For size 0 no update is made at all.
            size_t piece = std::min<size_t>(size - pos, 1 + random() % 5000);
            md5.update(data.data() + pos, piece);
            pos += piece;
        }
        EXPECT_EQ(hexOf(md5), commandOutput("md5sum " + file.path()).substr(0, 32)) << size;
    }
}

TEST(Md5Death, NullOutputIsABrokenInvariant)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CMd5 md5;
    EXPECT_DEATH(md5.final(nullptr), "assertion \\(digest != NULL\\) failed");
    EXPECT_DEATH(md5.hex(nullptr), "assertion \\(hash != NULL\\) failed");
}
