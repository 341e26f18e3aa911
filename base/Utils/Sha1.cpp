/*
 * Computes SHA-1 over a message that arrives in pieces. An update adds to the bit length and
 * copies bytes into a 64-byte block, which is compressed into the five state words whenever it
 * fills. Asking for the digest pads the message once and stores the result, which later requests
 * reuse until a non-empty update starts a new message.
 */
#include "base/Utils/Sha1.h"

#include <cstdint>
#include <cstring>

#include "base/Infra3/Print.h"

namespace Orvik {
namespace Utils {

// Declared in the public part of the class so that the file-local functions below can take it.
// count is the number of bytes waiting in block, while the two length words hold the message
// length in bits.
struct CSha1::Context {
    uint32_t lengthLow;
    uint32_t lengthHigh;
    uint32_t state[5];
    unsigned char block[64];
    uint32_t count;
    unsigned char digest[Sha1HashSize];
    bool finished;
};

namespace {

// n must be 1 to 31, as a shift by 32 would be undefined.
uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

void start(CSha1::Context* c)
{
    // Also clears the length, count and finished, so only the state words need setting afterwards.
    std::memset(c, 0, sizeof(*c));
    c->state[0] = 0x67452301;
    c->state[1] = 0xEFCDAB89;
    c->state[2] = 0x98BADCFE;
    c->state[3] = 0x10325476;
    c->state[4] = 0xC3D2E1F0;
}

void compress(CSha1::Context* ctx)
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        // Words are big-endian, the reverse of MD5, whatever the host's byte order.
        w[t] = static_cast<uint32_t>(ctx->block[t * 4]) << 24 | static_cast<uint32_t>(ctx->block[t * 4 + 1]) << 16 |
               static_cast<uint32_t>(ctx->block[t * 4 + 2]) << 8 | static_cast<uint32_t>(ctx->block[t * 4 + 3]);
    }
    // Each word depends on earlier ones, so t must ascend: w[16] mixes words 13, 8, 2 and 0.
    for (int t = 16; t < 80; ++t) {
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    // addBytes relies on this reset: with count left at 64 there would be no room, and its loop
    // would never advance.
    ctx->count = 0;
}

void addBytes(CSha1::Context* c, const unsigned char* data, size_t length)
{
    while (length > 0) {
        size_t room = sizeof(c->block) - c->count;
        size_t n = length < room ? length : room;
        std::memcpy(c->block + c->count, data, n);
        c->count += static_cast<uint32_t>(n);
        data += n;
        length -= n;
        if (c->count == sizeof(c->block)) {
            compress(c);
        }
    }
}

void finish(CSha1::Context* c)
{
    // Padding again would alter the state and so the digest.
    if (c->finished) {
        return;
    }
    unsigned char bits[8];
    // The length goes out high word first and high byte first.
    for (int i = 0; i < 4; ++i) {
        bits[i] = static_cast<unsigned char>(c->lengthHigh >> (24 - 8 * i));
        bits[4 + i] = static_cast<unsigned char>(c->lengthLow >> (24 - 8 * i));
    }
    static const unsigned char padding[64] = {0x80};
    // count is 0 to 63, since a full block is compressed at once. At 55 one padding byte reaches
    // offset 56; at 56 it takes 64, running into the next block. The eight length bytes then fill
    // the block and trigger the last compress.
    addBytes(c, padding, c->count < 56 ? 56 - c->count : 120 - c->count);
    addBytes(c, bits, sizeof(bits));
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            c->digest[i * 4 + j] = static_cast<unsigned char>(c->state[i] >> (24 - 8 * j));
        }
    }
    c->finished = true;
}

} // namespace

CSha1::CSha1() : m_context(new Context)
{
    start(m_context);
}

CSha1::~CSha1()
{
    delete m_context;
}

void CSha1::update(const void* data, size_t length)
{
    if (data == nullptr || length == 0) {
        return;
    }
    // Tested after the empty-input return, so an empty update does not discard a finished digest.
    if (m_context->finished) {
        start(m_context);
    }
    // The bit length counts only message bytes, never the padding.
    uint64_t bitLength = (static_cast<uint64_t>(m_context->lengthHigh) << 32 | m_context->lengthLow) +
                         static_cast<uint64_t>(length) * 8;
    m_context->lengthLow = static_cast<uint32_t>(bitLength);
    m_context->lengthHigh = static_cast<uint32_t>(bitLength >> 32);
    addBytes(m_context, static_cast<const unsigned char*>(data), length);
}

void CSha1::final(unsigned char* hash, size_t len)
{
    INFRA_ASSERT(hash != NULL && len >= Sha1HashSize);
    finish(m_context);
    std::memcpy(hash, m_context->digest, Sha1HashSize);
}

void CSha1::hex(char* str, size_t len)
{
    INFRA_ASSERT(str != NULL && len >= Sha1HexLength);
    finish(m_context);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < Sha1HashSize; ++i) {
        str[i * 2] = digits[m_context->digest[i] >> 4];
        str[i * 2 + 1] = digits[m_context->digest[i] & 0x0F];
    }
    // When len is exactly 40, index 40 would lie past the caller's buffer.
    if (len > Sha1HexLength) {
        str[Sha1HexLength] = '\0';
    }
}

} // namespace Utils
} // namespace Orvik
