/*
 * Passes the client's MD5 calls on to Orvik::Utils and adds the hexadecimal form. A digest takes
 * Md5Init, then Md5Update for each piece of data, then Md5Final; Md5Hex runs that chain on a local
 * context.
 */
#include "client/Md5.h"

#include <cstring>

void Md5Init(Md5Context* context)
{
    Orvik::Utils::md5Start(*context);
}

void Md5Update(Md5Context* context, const unsigned char* data, size_t count)
{
    Orvik::Utils::md5Add(*context, data, count);
}

void Md5Final(Md5Context* context, unsigned char* digest)
{
    Orvik::Utils::md5Finish(*context, digest);
    std::memset(context, 0, sizeof(*context));
}

void Md5Transform(Md5Context* context, const unsigned char* block)
{
    Orvik::Utils::md5Transform(context->state, block);
}

void Md5ToHex(const unsigned char* digest, char* hex)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // The byte 0x3a becomes '3' here and 'a' in the next place.
        hex[i * 2] = digits[digest[i] >> 4];
        hex[i * 2 + 1] = digits[digest[i] & 0x0f];
    }
}

std::string Md5Hex(const void* data, size_t count)
{
    Md5Context context;
    unsigned char digest[16];
    char hex[32];
    Md5Init(&context);
    Md5Update(&context, static_cast<const unsigned char*>(data), count);
    Md5Final(&context, digest);
    Md5ToHex(digest, hex);
    // The array has no terminator, so its length of 32 is passed along.
    return std::string(hex, sizeof(hex));
}

std::string Md5Hex(const std::string& text)
{
    return Md5Hex(text.data(), text.size());
}
