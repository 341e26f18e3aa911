// CSPAes: the FIPS-197 example vectors, block counting and key refusals.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/core/SPAes.h"

namespace Orvik {
namespace StreamParser {
namespace {

// Reads two hex digits at a time, so "0011" gives 0x00 and 0x11. The bound at + 1 < size drops an
// odd last digit instead of reading past the end.
std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

// Bytes 0, 1, 2 and so on, starting again at 0 after 255. With n of 16, 24 or 32 this is also the
// key of the matching FIPS-197 example.
std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

TEST(SPAesTest, Fips197Vectors)
{
    const std::vector<uint8_t> plain = fromHex("00112233445566778899aabbccddeeff");
    struct Case {
        size_t keyLength;
        const char* cipher;
    } cases[] = {
        { 16, "69c4e0d86a7b0430d8cdb78070b4c55a" },
        { 24, "dda97ca4864cdfe06eaf70a0ec0d7191" },
        { 32, "8ea2b7ca516745bfeafc49904b496089" },
    };
    for (const Case& c : cases) {
        CSPAes aes;
        std::vector<uint8_t> key = counting(c.keyLength);
        ASSERT_TRUE(aes.SetKey(key.data(), static_cast<uint32_t>(key.size())));
        std::vector<uint8_t> out(16);
        uint32_t length = 16;
        ASSERT_TRUE(aes.Encrypt(plain.data(), 16, out.data(), &length));
        EXPECT_EQ(fromHex(c.cipher), out) << c.keyLength;
        std::vector<uint8_t> back(16);
        // length goes in as the room in the output and comes out as the bytes written, so what
        // Encrypt left in it is the room offered here.
        ASSERT_TRUE(aes.Decrypt(out.data(), 16, back.data(), &length));
        EXPECT_EQ(plain, back) << c.keyLength;
    }
}

TEST(SPAesTest, WholeBlocksOnly)
{
    CSPAes aes;
    std::vector<uint8_t> key = counting(16);
    ASSERT_TRUE(aes.SetKey(key.data(), 16));
    // 40 bytes are two blocks and 8 bytes over. Decrypt handles the 32 and leaves the rest of out
    // alone, which the 0xEE fill makes visible.
    std::vector<uint8_t> in = counting(40);
    std::vector<uint8_t> out(40, 0xEE);
    uint32_t length = 40;
    ASSERT_TRUE(aes.Decrypt(in.data(), 40, out.data(), &length));
    EXPECT_EQ(32u, length);
    EXPECT_EQ(std::vector<uint8_t>(8, 0xEE), std::vector<uint8_t>(out.begin() + 32, out.end()));

    // Reset because Decrypt left 32 in it. Less than one block is an error for Encrypt, but for
    // Decrypt it is a success of zero bytes.
    length = 40;
    EXPECT_FALSE(aes.Encrypt(in.data(), 15, out.data(), &length));
    EXPECT_TRUE(aes.Decrypt(in.data(), 15, out.data(), &length));
    EXPECT_EQ(0u, length);

    // The buffer really has 32 bytes while length admits to 16, so a write before the refusal
    // would stay in bounds and show up in the 0xAB fill.
    std::vector<uint8_t> untouched(32, 0xAB);
    length = 16;
    EXPECT_FALSE(aes.Decrypt(in.data(), 32, untouched.data(), &length));
    EXPECT_EQ(std::vector<uint8_t>(32, 0xAB), untouched);
}

TEST(SPAesTest, RefusedKeys)
{
    // 64 bytes, so the longest length in the table still lies inside the buffer.
    std::vector<uint8_t> key = counting(64);
    const std::vector<uint8_t> plain(16, 0x42);
    std::vector<uint8_t> expected(16);
    {
        CSPAes good;
        ASSERT_TRUE(good.SetKey(key.data(), 16));
        uint32_t length = 16;
        ASSERT_TRUE(good.Encrypt(plain.data(), 16, expected.data(), &length));
    }
    struct Case {
        const uint8_t* key;
        uint32_t length;
        // A refusal has two outcomes: lengths 20, 1 and 2 also drop the key set before, while 17,
        // 0, 64 and a null key leave it working.
        bool keepsOldKey;
    } cases[] = { { key.data(), 20, false }, { key.data(), 1, false }, { key.data(), 2, false },
        { key.data(), 17, true }, { key.data(), 0, true }, { key.data(), 64, true }, { nullptr, 16, true } };
    for (const Case& c : cases) {
        CSPAes aes;
        ASSERT_TRUE(aes.SetKey(key.data(), 16));
        EXPECT_FALSE(aes.SetKey(c.key, c.length)) << c.length;
        EXPECT_EQ(c.keepsOldKey, aes.IsKeySet()) << c.length;
        // IsKeySet alone cannot tell which key is held; the same ciphertext as the separate
        // context proves it is the first one.
        if (c.keepsOldKey) {
            std::vector<uint8_t> out(16);
            uint32_t length = 16;
            ASSERT_TRUE(aes.Encrypt(plain.data(), 16, out.data(), &length));
            EXPECT_EQ(expected, out) << c.length;
        }
    }
    CSPAes none;
    EXPECT_FALSE(none.IsKeySet());
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
