/*
 * Checks Base64 encoding and decoding against published vectors and a table of odd inputs. The
 * decode helper folds the decoder's three results, a success flag, a size and a text on standard
 * error, into one string and one message, so a case compares just two values. Both failure texts
 * are matched whole, line end included.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/Base64.h"

namespace {

std::string encode(const std::string& data)
{
    return Base64::Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

// The decoded bytes, or "<fail>" with the message written to standard error.
std::string decode(const char* text, int capacity, std::string* message)
{
    // A capacity above 64 would let the decoder write past this buffer, so callers must stay
    // within it.
    unsigned char out[64] = {};
    // Goes in as the room in bytes and comes back as the number of bytes decoded.
    int size = capacity;
    ::testing::internal::CaptureStderr();
    bool ok = Base64::Decode(text, out, &size);
    *message = ::testing::internal::GetCapturedStderr();
    return ok ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(size)) : "<fail>";
}

const char kInvalid[] = "Base64::Decode: Invalid character in base64 string.\n";
const char kTooSmall[] = "Base64::Decode: Input array for base64 decoding not big enough.\n";

} // namespace

// RFC 4648, section 10.
TEST(ClientBase64, RfcVectorsBothWays)
{
    const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},      {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        EXPECT_EQ(encode(v[0]), v[1]);
        std::string message;
        EXPECT_EQ(decode(v[1], 64, &message), v[0]) << v[1];
        EXPECT_EQ(message, "");
    }
    // 32 bytes make ten full groups of three and two bytes over: 11 groups of four characters, 44,
    // the last ending in one '='.
    EXPECT_EQ(encode(std::string(32, '\xff')).size(), 44u);
    EXPECT_EQ(encode(std::string(32, '\xff')).back(), '=');
}

TEST(ClientBase64, DecodeRules)
{
    // The result is a std::string because "=A==" decodes to one zero byte, which a C string would
    // lose.
    struct Case {
        const char* name;
        const char* text;
        int capacity;
        std::string result;
        const char* message;
    } cases[] = {
        {"line breaks and blanks", " Zm9v\r\nYm\tFy \n", 64, "foobar", ""},
        {"length not a multiple of four", "Zm9vY", 64, "<fail>", kInvalid},
        {"outside the alphabet", "Zm9*", 64, "<fail>", kInvalid},
        {"byte above 127", "Zm9\xc3", 64, "<fail>", kInvalid},
        {"= first counts as zero", "=A==", 64, std::string(1, '\0'), ""},
        {"group too big for the room", "Zm9vYmFy", 5, "<fail>", kTooSmall},
        {"exact room", "Zm9vYmFy", 6, "foobar", ""},
        {"padding ends decoding", "Zg==Zm9v", 64, "f", ""},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(decode(c.text, c.capacity, &message), c.result) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }

    // A failed group writes nothing of itself.
    unsigned char out[4] = {'-', '-', '-', '-'};
    // "Zm9v" decodes to three bytes, one more than this room.
    int size = 2;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Base64::Decode("Zm9v", out, &size));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out[0], '-');
    EXPECT_EQ(size, 2);
}
