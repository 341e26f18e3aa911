/*
 * Compares SHA-1 digests with fixed values and with the openssl command, then checks how the
 * object behaves between calls. Most tests go through digestOf, which feeds a fresh object in one
 * update, and hexOf, which finishes it and returns the text. The later tests call the object
 * directly to cover split input, ignored updates, reuse after finishing and the limits of the
 * output buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "base/Utils/Sha1.h"
#include "base/tests/TestSupport.h"

using Orvik::Test::commandOutput;
using Orvik::Test::CTempFile;
using Orvik::Test::randomBytes;
using Orvik::Utils::CSha1;

namespace {

std::string hexOf(CSha1& sha)
{
    // Room for 40 digits and the terminator. The fill leaves no stray zero, so the string ends
    // where hex put its terminator.
    char text[41];
    std::memset(text, 'x', sizeof(text));
    sha.hex(text, sizeof(text));
    return text;
}

std::string digestOf(const std::string& data)
{
    CSha1 sha;
    sha.update(data.data(), data.size());
    return hexOf(sha);
}

// The openssl command's digest of the same bytes, as the peer to agree with.
std::string opensslDigest(const std::string& data)
{
    CTempFile file;
    if (!file.write(data)) {
        // This text can equal no digest, so a failed write shows up in the caller's comparison.
        return "cannot write " + file.path();
    }
    std::string out = commandOutput("openssl dgst -sha1 -r " + file.path());
    // With -r the digest comes first, followed by a space and the file name.
    return out.substr(0, out.find(' '));
}

} // namespace

// RFC 3174's test inputs, the last two repeated as its TEST3 and TEST4 say.
TEST(Sha1, Rfc3174VectorsAgreeWithOpenssl)
{
    std::string million(1000000, 'a');
    std::string test4;
    for (int i = 0; i < 10; ++i) {
        // 64 characters ten times over, 640 bytes in all.
        test4 += "0123456701234567012345670123456701234567012345670123456701234567";
    }
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {test4, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digestOf(c.text), c.digest) << c.text.size() << " bytes";
        EXPECT_EQ(opensslDigest(c.text), c.digest) << c.text.size() << " bytes";
    }
}

// Every length from 0 to 300 crosses the padding edges (55, 56, 63, 64, 119,
// 120, ...); chunks cut anywhere must give the digest of the whole.
TEST(Sha1, RandomInputsAgreeWithOpensslAtEveryLength)
{
    // The fixed seed gives the same inputs and cuts on every run, so a failure can be repeated.
    std::mt19937 random(3174);
    for (size_t length = 0; length <= 300; ++length) {
        const std::string data = randomBytes(length, random);
        const std::string expected = opensslDigest(data);
        ASSERT_EQ(digestOf(data), expected) << length << " bytes";
        CSha1 chunks;
        // Length 0 is kept away from the modulo, which would divide by zero. Otherwise the cut
        // lies between 0 and length - 1, so the first piece may be empty but the second never is.
        size_t cut = length == 0 ? 0 : random() % length;
        chunks.update(data.data(), cut);
        chunks.update(data.data() + cut, length - cut);
        ASSERT_EQ(hexOf(chunks), expected) << length << " bytes cut at " << cut;
    }
}

TEST(Sha1, NullOrEmptyUpdatesChangeNothing)
{
    CSha1 sha;
    sha.update("ab", 2);
    // A null pointer is skipped even with a length of 7, and a zero length skips its data, which
    // leaves "abc".
    sha.update(nullptr, 7);
    sha.update("zzz", 0);
    sha.update("c", 1);
    EXPECT_EQ(hexOf(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, FinishedObjectRepeatsItsDigestThenStartsANewMessage)
{
    CSha1 sha;
    sha.update("abc", 3);
    unsigned char first[20];
    unsigned char second[20];
    sha.final(first, sizeof(first));
    sha.final(second, sizeof(second));
    EXPECT_EQ(0, std::memcmp(first, second, sizeof(first)));
    // The first update after finishing drops the old message: the result is the digest of "x", not
    // of "abcx".
    sha.update("x", 1);
    EXPECT_EQ(hexOf(sha), digestOf("x"));
    EXPECT_EQ(digestOf("x"), "11f6ad8ec52a2984abaafd7c3b516503785c2072");
}

TEST(Sha1, HexWritesTheTerminatorOnlyWhenThereIsRoom)
{
    CSha1 sha;
    char text[42];
    std::memset(text, '#', sizeof(text));
    // Exactly 40 bytes hold the digits alone, and the '#' after them must survive; with 41 the
    // terminator takes that place and the next '#' stays.
    sha.hex(text, 40);
    EXPECT_EQ(std::string(text, 40), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(text[40], '#');
    sha.hex(text, 41);
    EXPECT_EQ(text[40], '\0');
    EXPECT_EQ(text[41], '#');
}

TEST(Sha1DeathTest, TooSmallOutputIsABrokenInvariant)
{
    // This style runs the dying statement in a freshly started copy of the test program, which is
    // sounder than a bare fork when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CSha1 sha;
            unsigned char hash[19];
            sha.final(hash, sizeof(hash));
        },
        "hash != NULL && len >= Sha1HashSize");
    EXPECT_DEATH(
        {
            CSha1 sha;
            char text[39];
            sha.hex(text, sizeof(text));
        },
        "str != NULL && len >= Sha1HexLength");
}
