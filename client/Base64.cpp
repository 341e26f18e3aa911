/*
 * Turns bytes into Base64 text and back. Encode sizes a buffer and leaves the work to the shared
 * encoder, while Decode does its own work with a lookup table. It gathers four significant
 * characters at a time, joins them into 24 bits and writes one to three bytes, until the text ends
 * or a padded group closes it.
 */
#include "client/Base64.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/Utils/Base64.h"

namespace Base64 {

namespace {

// Lies outside the valid values 0 to 63, so it cannot be mistaken for a decoded character.
const uint8_t kInvalid = 0xff;

struct DecodeTable {
    uint8_t value[256];
    DecodeTable()
    {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (uint8_t& v : value) {
            v = kInvalid;
        }
        for (int i = 0; i < 64; ++i) {
            value[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
        }
        // Padding counts as zero bits, so it passes the validity check; the number of bytes to
        // keep is worked out from its position.
        value[static_cast<uint8_t>('=')] = 0;
    }
};

bool isSkipped(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

} // namespace

std::string Encode(const unsigned char* data, int count)
{
    if (count <= 0) {
        return std::string();
    }
    std::vector<char> text(Orvik::Utils::base64EncodedSize(static_cast<size_t>(count)));
    int32_t written = Orvik::Utils::encodeBase64(text.data(), data, count);
    // The encoder's count includes the closing null, which is left out: one input byte gives four
    // characters.
    return std::string(text.data(), static_cast<size_t>(written - 1));
}

// On failure size keeps its old value, though output may already hold the bytes of earlier groups.
bool Decode(const char* text, unsigned char* output, int* size)
{
    static const DecodeTable table;
    const int capacity = *size;
    int written = 0;
    for (;;) {
        char group[4];
        for (char& c : group) {
            while (isSkipped(*text)) {
                ++text;
            }
            // At the end of the text the pointer stays on the null, so the rest of the group fills
            // with nulls and nothing beyond is read.
            c = *text;
            if (c != '\0') {
                ++text;
            }
        }
        // An end before a group's first character is the regular end; one inside a group is caught
        // below as an invalid character.
        if (group[0] == '\0') {
            break;
        }
        // "TWFu" gives three bytes, "TWE=" two and "TQ==" one.
        const int bytes = group[2] == '=' ? 1 : group[3] == '=' ? 2 : 3;
        uint32_t bits = 0;
        for (char c : group) {
            uint8_t v = c == '\0' ? kInvalid : table.value[static_cast<uint8_t>(c)];
            if (v == kInvalid) {
                std::fprintf(stderr, "Base64::Decode: Invalid character in base64 string.\n");
                return false;
            }
            bits = bits << 6 | v;
        }
        if (written + bytes > capacity) {
            std::fprintf(stderr, "Base64::Decode: Input array for base64 decoding not big enough.\n");
            return false;
        }
        for (int i = 0; i < bytes; ++i) {
            // The first byte sits in bits 16 to 23. "TQ==" has the values 19, 16, 0, 0, which make
            // 0x4D0000, so the single byte is 0x4D, "M".
            output[written++] = static_cast<unsigned char>(bits >> (16 - 8 * i));
        }
        if (bytes < 3) {
            break;
        }
    }
    *size = written;
    return true;
}

} // namespace Base64
