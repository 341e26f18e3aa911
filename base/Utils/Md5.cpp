/*
 * Computes MD5 in two layers: free functions over a caller's context, and a class that wraps one
 * context and stores the finished digest. Bytes pass through md5Add, which buffers partial blocks
 * and has full ones compressed into the state; md5Finish sends its padding and length down the
 * same path. A context must be started before bytes are added and again after finishing, which the
 * class does itself.
 */
#include "base/Utils/Md5.h"

#include <algorithm>
#include <cstring>

#include "base/Infra3/Print.h"

namespace Orvik {
namespace Utils {

namespace {

const uint32_t sineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rows are rounds; columns are the step number modulo 4.
const int shiftTable[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined; shiftTable stays within 4
// to 23.
uint32_t rotateLeft(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

} // namespace

void md5Transform(uint32_t state[4], const uint8_t* block)
{
    uint32_t x[16];
    // Builds little-endian words byte by byte, so neither the host's byte order nor the alignment
    // of block matters.
    for (int i = 0; i < 16; ++i) {
        x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
               uint32_t(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int g;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            // i is not reset per round, but multiples of 16 vanish in the modulo: step 16 takes
            // word 81 % 16 = 1.
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        uint32_t next = b + rotateLeft(a + f + sineTable[i] + x[g], shiftTable[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the incoming state, modulo 2^32, chains each block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

static uint64_t byteCount(const Md5Context& context)
{
    return uint64_t(context.count[1]) << 32 | context.count[0];
}

void md5Start(Md5Context& context)
{
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.count[0] = 0;
    context.count[1] = 0;
}

void md5Add(Md5Context& context, const uint8_t* data, size_t len)
{
    const uint64_t before = byteCount(context);
    const uint64_t after = before + len;
    context.count[0] = static_cast<uint32_t>(after);
    context.count[1] = static_cast<uint32_t>(after >> 32);
    // The fill of block is not stored but derived from the byte count, so the count must cover
    // exactly the bytes passed in.
    size_t used = static_cast<size_t>(before & 63);
    if (used != 0) {
        size_t take = std::min(len, 64 - used);
        std::memcpy(context.block + used, data, take);
        data += take;
        len -= take;
        if (used + take < 64) {
            return;
        }
        md5Transform(context.state, context.block);
    }
    // The buffer holds nothing pending here, so full blocks are digested straight from data
    // without a copy.
    for (; len >= 64; data += 64, len -= 64) {
        md5Transform(context.state, data);
    }
    if (len != 0) {
        std::memcpy(context.block, data, len);
    }
}

void md5Finish(Md5Context& context, uint8_t* digest)
{
    // Taken before padding, because md5Add advances the count for padding bytes too.
    const uint64_t bits = byteCount(context) << 3;
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    // A one bit, zeros up to 56 bytes modulo 64, then the bit count.
    static const uint8_t padding[64] = {0x80};
    // With 3 bytes buffered, 53 padding bytes reach offset 56; with 60 buffered, 60 more reach
    // offset 56 of the next block. The eight length bytes then complete a block, so the state is
    // final when the digest is read.
    size_t used = static_cast<size_t>(byteCount(context) & 63);
    md5Add(context, padding, used < 56 ? 56 - used : 120 - used);
    md5Add(context, length, 8);
    for (int i = 0; i < 16; ++i) {
        digest[i] = static_cast<uint8_t>(context.state[i / 4] >> (8 * (i % 4)));
    }
}

// While finished is set, digest holds the result and context is spent until start runs.
struct CMd5::Internal {
    Md5Context context;
    uint8_t digest[16];
    bool finished;

    void start()
    {
        md5Start(context);
        finished = false;
    }

    void add(const uint8_t* data, size_t len) { md5Add(context, data, len); }

    void finish()
    {
        // Finishing twice would pad the already padded state and change the digest.
        if (!finished) {
            md5Finish(context, digest);
            finished = true;
        }
    }
};

// The new Internal holds indeterminate values until start sets the context and the flag; digest is
// first written by finish.
CMd5::CMd5() : m_internal(new Internal)
{
    m_internal->start();
}

// Defaulted here because unique_ptr needs the complete Internal to delete it.
CMd5::~CMd5() = default;

void CMd5::init()
{
    m_internal->start();
}

void CMd5::update(const void* data, size_t len)
{
    // Returning before the finished test means an empty update leaves the last digest readable.
    if (data == nullptr || len == 0) {
        return;
    }
    if (m_internal->finished) {
        m_internal->start();
    }
    m_internal->add(static_cast<const uint8_t*>(data), len);
}

void CMd5::final(uint8_t* digest)
{
    if (digest == nullptr) {
        Infra::reportAssertionFailure("digest != NULL", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    m_internal->finish();
    std::memcpy(digest, m_internal->digest, sizeof(m_internal->digest));
}

void CMd5::hex(char* hash)
{
    if (hash == nullptr) {
        Infra::reportAssertionFailure("hash != NULL", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    static const char digits[] = "0123456789abcdef";
    // Uses the same stored digest as final, so the two can be called in either order.
    m_internal->finish();
    for (int i = 0; i < 16; ++i) {
        hash[i * 2] = digits[m_internal->digest[i] >> 4];
        hash[i * 2 + 1] = digits[m_internal->digest[i] & 0x0f];
    }
}

} // namespace Utils
} // namespace Orvik
