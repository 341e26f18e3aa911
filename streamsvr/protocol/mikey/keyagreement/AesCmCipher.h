// AES in counter mode as the KEMAC uses it (RFC 3830 section 4.2.3):
// counter block i is the first 14 bytes of the IV and i as 16 bits.
// Encrypting and decrypting are the same operation.
#pragma once

#include <cstdint>
#include <memory>
#include <openssl/evp.h>

namespace Orvik {
namespace StreamSvr {

class CAesCmCipher {
public:
    // keyLength 16, 24 or 32 bytes.
    CAesCmCipher(const uint8_t* key, int keyLength);

    // output = input XOR the keystream of the 16-byte IV; false when the
    // cipher could not be set up.
    bool process(const uint8_t* iv, const uint8_t* input, uint8_t* output, int length);

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_ctx;
    bool m_ready = false;
};

} // namespace StreamSvr
} // namespace Orvik
