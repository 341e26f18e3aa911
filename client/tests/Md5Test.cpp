/*
 * Checks the MD5 context functions against known digests, then checks what finishing a digest
 * leaves behind and how far the hex writer reaches. The tests finish their contexts through one
 * helper, which also turns the digest into text. A context has to be initialised before it is
 * updated, and finishing consumes it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/Md5.h"
#include "base/tests/Md5Vectors.h"

namespace {

std::string hexOf(Md5Context& context)
{
    unsigned char digest[16];
    // The zero fill supplies the terminator: Md5ToHex writes 32 digits and leaves hex[32] alone,
    // as the last test shows.
    char hex[33] = {};
    Md5Final(&context, digest);
    Md5ToHex(digest, hex);
    return hex;
}

} // namespace

// RFC 1321, appendix A.5, digested whole and in uneven pieces.
TEST(ClientMd5, RfcVectors)
{
    for (const Orvik::Test::Md5Vector& c : Orvik::Test::rfc1321Vectors) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.text);
        const size_t length = std::strlen(c.text);
        // The first size passes the whole text in one call. With 63, an 80-byte text goes in as 63
        // and 17 bytes, so the second call crosses MD5's 64-byte block boundary.
        for (size_t piece : {length + 1, size_t(1), size_t(7), size_t(63)}) {
            Md5Context context;
            Md5Init(&context);
            for (size_t at = 0; at < length; at += piece) {
                Md5Update(&context, bytes + at, std::min(piece, length - at));
            }
            EXPECT_EQ(hexOf(context), c.digest) << c.text << " in pieces of " << piece;
        }
    }
}

TEST(ClientMd5, FinalWipesTheContext)
{
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, reinterpret_cast<const unsigned char*>("abc"), 3);
    hexOf(context);
    Md5Context zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof(zero)), 0);
    // Without a new Md5Init the digest starts from the wiped state.
    EXPECT_NE(hexOf(context), "d41d8cd98f00b204e9800998ecf8427e");

    unsigned char digest[16] = {0x01, 0xab};
    char hex[33];
    std::memset(hex, 'x', sizeof(hex));
    Md5ToHex(digest, hex);
    EXPECT_EQ(std::string(hex, 4), "01ab");
    EXPECT_EQ(hex[32], 'x');
}
