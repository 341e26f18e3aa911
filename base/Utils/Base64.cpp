/*
 * Converts bytes to Base64 text and back, three bytes to four characters. The decoder and its size
 * function find the end of the text with the same count of leading alphabet characters, so both
 * agree on the room needed. Characters are looked up in a reverse table built from the alphabet on
 * first use.
 */
#include "base/Utils/Base64.h"

namespace Orvik {
namespace Utils {

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const uint8_t notInAlphabet = 0xff;

// Maps a character code to its 6-bit value; codes outside the alphabet, the zero byte among them,
// hold 0xff.
struct DecodeTable {
    uint8_t value[256];
    DecodeTable()
    {
        for (uint8_t& v : value) {
            v = notInAlphabet;
        }
        for (int i = 0; i < 64; ++i) {
            value[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
        }
    }
};

const DecodeTable& decodeTable()
{
    static const DecodeTable table;
    return table;
}

size_t leadingAlphabetCount(const char* text, const DecodeTable& table)
{
    size_t count = 0;
    // Ends at the terminator at the latest, so the text must have one.
    while (table.value[static_cast<uint8_t>(text[count])] != notInAlphabet) {
        ++count;
    }
    return count;
}

} // namespace

size_t base64EncodedSize(size_t count)
{
    // Rounds up to whole groups: 4 bytes need 6 / 3 * 4 + 1 = 9.
    return (count + 2) / 3 * 4 + 1;
}

int32_t encodeBase64(char* output, const uint8_t* data, int32_t count)
{
    char* out = output;
    int32_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t group = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = alphabet[group & 63];
    }
    // One or two bytes are left: missing bits are zero and "=" fills the group.
    if (i < count) {
        bool two = i + 1 < count;
        uint32_t group = uint32_t(data[i]) << 16 | (two ? uint32_t(data[i + 1]) << 8 : 0);
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = two ? alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
    return static_cast<int32_t>(out - output) + 1;
}

size_t base64DecodedSize(const char* text)
{
    // Counts a short group as three bytes, so "QUI" asks for 4 and uses 3.
    return (leadingAlphabetCount(text, decodeTable()) + 3) / 4 * 3 + 1;
}

int32_t decodeBase64(uint8_t* output, const char* text)
{
    const DecodeTable& table = decodeTable();
    const size_t count = leadingAlphabetCount(text, table);
    uint8_t* out = output;
    for (size_t i = 0; i + 1 < count; i += 4) {
        // A short last group of two or three characters gives one or two bytes.
        const size_t n = count - i < 4 ? count - i : 4;
        // Absent characters add zero bits, which keeps the byte positions fixed: "QUI" gives
        // 0x414200, and n - 1 = 2 bytes, 0x41 and 0x42, are written.
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) {
            group = group << 6 | (j < n ? table.value[static_cast<uint8_t>(text[i + j])] : 0);
        }
        for (size_t j = 0; j + 1 < n; ++j) {
            *out++ = static_cast<uint8_t>(group >> (16 - 8 * j));
        }
    }
    *out = 0;
    return static_cast<int32_t>(out - output);
}

} // namespace Utils
} // namespace Orvik
