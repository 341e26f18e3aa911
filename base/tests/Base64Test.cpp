/*
 * Checks Base64 encoding and decoding three ways: against fixed pairs, on text that breaks off at
 * a foreign character, and against the system's base64 command. The tests go through two helpers,
 * encode and decode, which size their buffers with the library's own size functions and check the
 * returned counts, so each use also tests that sizes and counts agree. The command comparison
 * works in both directions through one temporary file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Utils/Base64.h"
#include "base/tests/TestSupport.h"

using namespace Orvik::Utils;
using Orvik::Test::commandOutput;
using Orvik::Test::CTempFile;
using Orvik::Test::randomBytes;

namespace {

// The count encodeBase64 returns includes the terminating 0, hence the + 1. An empty input still
// needs one byte of room for it.
std::string encode(const std::string& data)
{
    std::vector<char> out(base64EncodedSize(data.size()));
    int32_t n = encodeBase64(out.data(), reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<int32_t>(data.size()));
    EXPECT_EQ(static_cast<size_t>(n), strlen(out.data()) + 1);
    return out.data();
}

// Decodes into a buffer of exactly the announced size, so that sanitizer
// builds catch any write beyond it.
std::string decode(const std::string& text)
{
    size_t room = base64DecodedSize(text.c_str());
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    int32_t n = decodeBase64(out.get(), text.c_str());
    EXPECT_GE(n, 0);
    // The count must stay below the room, not just within it, because the check after this reads
    // the 0 byte at out[n].
    EXPECT_LT(static_cast<size_t>(n), room);
    EXPECT_EQ(out[n], 0) << "a 0 byte follows the decoded bytes";
    return std::string(reinterpret_cast<char*>(out.get()), static_cast<size_t>(n));
}

} // namespace

TEST(Base64, Rfc4648Vectors)
{
    struct Case {
        const char* data;
        const char* text;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.data), c.text);
        EXPECT_EQ(decode(c.text), c.data) << c.text;
        EXPECT_EQ(base64EncodedSize(strlen(c.data)), strlen(c.text) + 1);
    }
    char out[8];
    const uint8_t three[] = {1, 2, 3};
    // Three bytes fill one group of four characters, so 4 + 1 = 5. One byte is padded to a full
    // group and gives 5 as well, and no bytes leave just the terminator, 1.
    EXPECT_EQ(encodeBase64(out, three, 3), 5);
    EXPECT_EQ(encodeBase64(out, three, 1), 5);
    EXPECT_STREQ(out, "AQ==");
    EXPECT_EQ(encodeBase64(out, three, 0), 1);
    EXPECT_STREQ(out, "");
}

TEST(Base64, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet)
{
    // decodedSize is the room to provide, not the count decoded: 3 bytes for each group of four
    // begun before the first foreign character, plus 1 for the 0 byte. "Zm9vY" has 5 such
    // characters, so two groups and 2 * 3 + 1 = 7, though just 3 bytes come out.
    struct Case {
        const char* text;
        const char* data;
        size_t decodedSize;
    } cases[] = {
        {"Zm9v\nYmFy", "foo", 4},   // a line break ends it
        {"Zm9vYmFy=Zm9v", "foobar", 7},
        {"Zm 9v", "f", 4},          // a blank too
        {"Zm9vY", "foo", 7},        // a single leftover character gives nothing
        {"Zm9vYm", "foob", 7},
        {"Zm9vYmE", "fooba", 7},
        {"=Zm9v", "", 1},
        {"Zm9v\xc3\xa9", "foo", 4}, // bytes above 127 are outside too
        {"-_", "", 1},              // the URL-safe alphabet is not this one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64DecodedSize(c.text), c.decodedSize) << c.text;
        EXPECT_EQ(decode(c.text), c.data) << c.text;
    }
}

TEST(Base64, MatchesTheBase64Command)
{
    CTempFile file;
    std::mt19937 random(3);
    // The small sizes cover all three remainders of a division by 3, so each form of padding
    // occurs. 57 bytes make 76 characters, where the command would break the line by default; -w0
    // turns that off, as encodeBase64 writes no line breaks.
    for (size_t size : {1, 2, 3, 4, 5, 57, 58, 59, 1000, 100001}) {
        const std::string data = randomBytes(size, random);
        ASSERT_TRUE(file.write(data));
        std::string expected = commandOutput("base64 -w0 " + file.path());
        std::string text = encode(data);
        EXPECT_EQ(text, expected) << size;
        EXPECT_EQ(decode(expected), data) << size;

        // And the command reads back what we wrote.
        ASSERT_TRUE(file.write(text));
        EXPECT_EQ(commandOutput("base64 -d " + file.path()), data) << size;
    }
}
