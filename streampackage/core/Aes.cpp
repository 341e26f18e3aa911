/*
 * Encrypts and decrypts whole 16-byte blocks with OpenSSL's AES in ECB mode, choosing the variant
 * by key length. SetKey prepares one context per direction, and run picks between them for Encrypt
 * and Decrypt. Both contexts are set and cleared together, so m_schedule alone tells whether a key
 * is present.
 */
#include "streampackage/core/Aes.h"

#include <openssl/evp.h>

#include <cstring>

namespace Orvik {
namespace StreamPackage {

namespace {

const EVP_CIPHER* cipherOf(uint32_t length)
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

EVP_CIPHER_CTX* contextOf(void* context)
{
    return static_cast<EVP_CIPHER_CTX*>(context);
}

} // namespace

CAes::~CAes()
{
    clear();
}

void CAes::clear()
{
    EVP_CIPHER_CTX_free(contextOf(m_schedule));
    EVP_CIPHER_CTX_free(contextOf(m_inverse));
    m_schedule = nullptr;
    m_inverse = nullptr;
    std::memset(m_key, 0, sizeof(m_key));
    m_keyLength = 0;
}

bool CAes::SetKey(const uint8_t* key, uint32_t length)
{
    // A refusal here comes before clear(), so the earlier key stays in use. Length 20 passes this
    // test but has no cipher, so it ends with no key at all.
    if (key == nullptr || length == 0 || length > 63 || (length % 2 == 1 && length != 1)) {
        return false;
    }
    // Setting the same key again keeps the prepared contexts.
    if (m_schedule != nullptr && length == m_keyLength && std::memcmp(key, m_key, length) == 0) {
        return true;
    }
    clear();
    const EVP_CIPHER* cipher = cipherOf(length);
    if (cipher == nullptr) {
        return false;
    }
    EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
    // With padding on, a decrypting context would hold back the last block until a final call,
    // which run does not make.
    bool ok = encrypt != nullptr && decrypt != nullptr
        && EVP_EncryptInit_ex(encrypt, cipher, nullptr, key, nullptr) == 1
        && EVP_DecryptInit_ex(decrypt, cipher, nullptr, key, nullptr) == 1
        && EVP_CIPHER_CTX_set_padding(encrypt, 0) == 1 && EVP_CIPHER_CTX_set_padding(decrypt, 0) == 1;
    if (!ok) {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
        return false;
    }
    m_schedule = encrypt;
    m_inverse = decrypt;
    std::memcpy(m_key, key, length);
    m_keyLength = length;
    return true;
}

bool CAes::run(bool encrypt, const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* length)
{
    uint32_t whole = sourceLength / 16 * 16;
    // *length comes in as the room in destination: 40 source bytes give whole = 32, so 32 bytes of
    // room suffice.
    if (source == nullptr || destination == nullptr || length == nullptr || *length < whole || m_schedule == nullptr) {
        return false;
    }
    EVP_CIPHER_CTX* context = contextOf(encrypt ? m_schedule : m_inverse);
    int written = 0;
    // ECB keeps no state between blocks, so one update does every block.
    if (whole > 0 && EVP_CipherUpdate(context, destination, &written, source, static_cast<int>(whole)) != 1) {
        return false;
    }
    *length = whole;
    return true;
}

bool CAes::Encrypt(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* length)
{
    if (sourceLength < 16) {
        return false;
    }
    return run(true, source, sourceLength, destination, length);
}

bool CAes::Decrypt(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* length)
{
    // Short input succeeds with zero bytes only when the pointers and the key are present;
    // otherwise run gets the call and returns false.
    if (sourceLength < 16 && source != nullptr && destination != nullptr && length != nullptr && m_schedule != nullptr) {
        *length = 0;
        return true;
    }
    return run(false, source, sourceLength, destination, length);
}

} // namespace StreamPackage
} // namespace Orvik
