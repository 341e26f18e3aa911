/*
 * Produces a keystream by encrypting numbered counter blocks and XORs it over the caller's bytes.
 * The constructor loads the key once and records the outcome in m_ready, which process checks
 * before it writes output. Each process call starts again at block 0, so one object serves several
 * IVs.
 */
#include "streamsvr/protocol/mikey/keyagreement/AesCmCipher.h"

#include <cstring>

#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

const EVP_CIPHER* ecbCipher(int keyLength)
{
    switch (keyLength) {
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

} // namespace

// The counter blocks are encrypted one by one with AES-ECB, which gives the
// same bytes as the low-level block function.
CAesCmCipher::CAesCmCipher(const uint8_t* key, int keyLength)
    : m_ctx(EVP_CIPHER_CTX_new())
{
    const EVP_CIPHER* cipher = ecbCipher(keyLength);
    // The order matters: OpenSSL takes a null key as one to be supplied later, so it is ruled out
    // before the init call.
    m_ready = m_ctx != nullptr && cipher != nullptr && key != nullptr
        && EVP_EncryptInit_ex(m_ctx.get(), cipher, nullptr, key, nullptr) == 1
        && EVP_CIPHER_CTX_set_padding(m_ctx.get(), 0) == 1;
    if (!m_ready) {
        STREAMSVR_LOG(this, Error, "CAesCmCipher: no AES key of %d bytes\n", keyLength);
    }
}

bool CAesCmCipher::process(const uint8_t* iv, const uint8_t* input, uint8_t* output, int length)
{
    if (!m_ready) {
        return false;
    }
    uint8_t counter[16];
    uint8_t keystream[16];
    memcpy(counter, iv, 14);
    for (int at = 0, block = 0; at < length; at += 16, ++block) {
        // Block 258 gives the bytes 1 and 2.
        counter[14] = static_cast<uint8_t>(block >> 8);
        counter[15] = static_cast<uint8_t>(block);
        int written = 0;
        if (EVP_EncryptUpdate(m_ctx.get(), keystream, &written, counter, 16) != 1 || written != 16) {
            return false;
        }
        // With length 20 the second round uses 4 keystream bytes and drops 12.
        for (int i = 0; i < 16 && at + i < length; ++i) {
            output[at + i] = input[at + i] ^ keystream[i];
        }
    }
    return true;
}

} // namespace StreamSvr
} // namespace Orvik
