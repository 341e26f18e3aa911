/*
 * Runs AES-ECB through OpenSSL's EVP interface. SetKey prepares one cipher context per direction,
 * and Encrypt and Decrypt both end in run, which picks the matching context and feeds it whole
 * 16-byte blocks. The contexts are reused from call to call, and both directions answer false
 * while no key is set.
 */
#include "streamparser/core/SPAes.h"

#include <climits>
#include <new>
#include <openssl/evp.h>

namespace Orvik {
namespace StreamParser {

namespace {

enum : uint32_t {
    blockSize = 16,
    maxKeyLength = 64,
};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* cipherFor(uint32_t length)
{
    switch (length) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    case 32:
        return EVP_aes_256_ecb();
    default:
        return nullptr;
    }
}

CtxPtr makeContext(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt)
{
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    // Padding must be off: with it on, decryption would hold back the last block and run's check
    // of the written count would fail.
    if (ctx == nullptr || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return nullptr;
    }
    return ctx;
}

} // namespace

// The key schedule: one context per direction, set up once per key.
struct CSPAes::Schedule {
    CtxPtr encrypt;
    CtxPtr decrypt;
};

CSPAes::CSPAes() = default;

CSPAes::~CSPAes() = default;

bool CSPAes::IsKeySet()
{
    return m_schedule != nullptr;
}

bool CSPAes::SetKey(const uint8_t* key, uint32_t length)
{
    // These checks come before the reset, so lengths 17 or 64 keep the old key, while 1 or 20 pass
    // here, lose it and then find no cipher.
    if (key == nullptr || length == 0 || length >= maxKeyLength || (length % 2 == 1 && length != 1)) {
        return false;
    }
    m_schedule.reset();
    const EVP_CIPHER* cipher = cipherFor(length);
    if (cipher == nullptr) {
        return false;
    }
    std::unique_ptr<Schedule> schedule(new (std::nothrow) Schedule);
    if (schedule == nullptr) {
        return false;
    }
    schedule->encrypt = makeContext(cipher, key, true);
    schedule->decrypt = makeContext(cipher, key, false);
    if (schedule->encrypt == nullptr || schedule->decrypt == nullptr) {
        return false;
    }
    // Stored only once both contexts exist, so a non-null m_schedule means that either direction
    // can run.
    m_schedule = std::move(schedule);
    return true;
}

bool CSPAes::Encrypt(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outputLength)
{
    if (length < blockSize) {
        return false;
    }
    return run(true, input, length, output, outputLength);
}

bool CSPAes::Decrypt(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outputLength)
{
    return run(false, input, length, output, outputLength);
}

bool CSPAes::run(bool encrypt, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outputLength)
{
    if (input == nullptr || output == nullptr || outputLength == nullptr || m_schedule == nullptr) {
        return false;
    }
    // On entry *outputLength is the room in output, on success the bytes written: 40 input bytes
    // need room for 32 and report 32.
    uint32_t whole = length / blockSize * blockSize;
    if (*outputLength < whole) {
        return false;
    }
    EVP_CIPHER_CTX* ctx = (encrypt ? m_schedule->encrypt : m_schedule->decrypt).get();
    // ECB keeps no state between blocks, so pieces may go through one by one.
    const uint32_t chunk = INT_MAX / blockSize * blockSize;
    // EVP_CipherUpdate takes an int length, so larger inputs go in pieces of at most 2147483632
    // bytes, the largest multiple of 16 an int holds. A failure midway leaves *outputLength
    // unchanged, though output may be partly written.
    for (uint32_t done = 0; done < whole;) {
        int piece = static_cast<int>(whole - done < chunk ? whole - done : chunk);
        int written = 0;
        if (EVP_CipherUpdate(ctx, output + done, &written, input + done, piece) != 1 || written != piece) {
            return false;
        }
        done += static_cast<uint32_t>(piece);
    }
    *outputLength = whole;
    return true;
}

} // namespace StreamParser
} // namespace Orvik
