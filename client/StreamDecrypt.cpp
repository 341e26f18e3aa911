/*
 * Derives an AES key from a text, then decrypts the leading encrypted blocks of a frame and passes
 * the rest of its payload through unchanged. Init prepares the splitter, the parser and the key in
 * that order; Decrypt feeds raw bytes to the parser and writes out the payload alone, while
 * DecryptFrame takes an already split frame and keeps its layout. Both go through DecryptBlocks,
 * which shares the one cipher context in m_aes. Close undoes Init and may be called repeatedly.
 */
#include "client/StreamDecrypt.h"

#include <cstring>
#include <string>

// OpenSSL's AES instead of an own table-driven one: table lookups indexed by key bytes leak the key through cache timing, OpenSSL's (AES-NI where the processor has it) does not.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "client/Base64.h"
#include "client/Md5.h"

namespace {

const uint32_t kAesBlock = 16;

} // namespace

const char StreamDecrypt::kDefaultKeyPrefix[] = "QZ:";

StreamDecrypt::StreamDecrypt(const QByteArray& keyPrefix) : m_keyPrefix(keyPrefix) {}

StreamDecrypt::~StreamDecrypt()
{
    Close();
}

int StreamDecrypt::Init(const char* key, int length)
{
    m_keyLength = sizeof m_keyText;
    // Start-up and parser are made only when absent, so a second Init without Close keeps both and
    // just derives a new key.
    if (!m_started) {
        if (FrameSplit_Startup() != 0) {
            return -1;
        }
        m_started = true;
    }
    if (m_parser == nullptr) {
        m_parser = FrameSplit_Create(kMaxPicture);
        if (m_parser == nullptr) {
            return -1;
        }
    }
    return DeriveKey(key, length);
}

int StreamDecrypt::DeriveKey(const char* key, int length)
{
    if (key == nullptr || length < 0) {
        return -1;
    }
    const std::string inner = Md5Hex(key, static_cast<size_t>(length));
    const std::string outer = Md5Hex(m_keyPrefix.toStdString() + inner);
    // The 32 hex characters become 44 Base64 characters, of which the first 16 are copied as raw
    // key bytes without a terminator. They depend only on the first 12 hex characters, as 4 Base64
    // characters carry 3 bytes.
    const std::string text = Base64::Encode(reinterpret_cast<const unsigned char*>(outer.data()),
                                            static_cast<int>(outer.size()));
    EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
    std::memcpy(m_keyText, text.data(), sizeof m_keyText);
    if (aes == nullptr ||
        EVP_DecryptInit_ex(aes, EVP_aes_128_ecb(), nullptr, m_keyText, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(aes, 0) != 1) {
        EVP_CIPHER_CTX_free(aes);
        return -1;
    }
    EVP_CIPHER_CTX_free(m_aes);
    m_aes = aes;
    return 0;
}

bool StreamDecrypt::DecryptBlocks(const uint8_t* in, uint32_t count, uint8_t* out)
{
    // ECB: every block decrypts on its own, so one pass over the run gives
    // the same bytes as block after block.
    int written = 0;
    int last = 0;
    // The init call with only null arguments resets the context for a new run and keeps the cipher
    // and key set by DeriveKey.
    if (m_aes == nullptr || count % kAesBlock != 0 ||
        EVP_DecryptInit_ex(m_aes, nullptr, nullptr, nullptr, nullptr) != 1) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    if (EVP_DecryptUpdate(m_aes, out, &written, in, static_cast<int>(count)) != 1 ||
        EVP_DecryptFinal_ex(m_aes, out + written, &last) != 1 ||
        static_cast<uint32_t>(written + last) != count) {
        // Wipes whatever plain text was already written, so a failed run leaves no partial result.
        OPENSSL_cleanse(out, count);
        return false;
    }
    return true;
}

int StreamDecrypt::Decrypt(const uint8_t* data, int length, uint8_t* output, int outputSize)
{
    if (m_parser == nullptr || data == nullptr || length < 0 ||
        FrameSplit_Input(m_parser, data, static_cast<uint32_t>(length)) != 0) {
        return -1;
    }
    FrameSplitInfo info;
    if (FrameSplit_NextFrame(m_parser, &info) != 0) {
        FrameSplit_LastError(m_parser);
        return -1;
    }
    // The whole payload is written, so the output must hold all of it; the
    // splitter already refused regions outside the payload or in part blocks.
    if (output == nullptr || outputSize < 0 || static_cast<uint32_t>(outputSize) < info.payloadLength ||
        info.encryptLength > info.payloadLength || info.encryptLength % kAesBlock != 0) {
        return -1;
    }
    // Counts the bytes already written by decryption. With a payload of 100 and an encrypted run
    // of 32, bytes 0 to 31 are decrypted and the copy below moves the remaining 68; for a frame of
    // another kind it stays 0 and the whole payload is copied.
    uint32_t plain = 0;
    if (info.encryptKind == FRAMESPLIT_ENCRYPT_AES) {
        if (!DecryptBlocks(info.payload, info.encryptLength, output)) {
            return -1;
        }
        plain = info.encryptLength;
    }
    std::memcpy(output + plain, info.payload + plain, info.payloadLength - plain);
    return static_cast<int>(info.payloadLength);
}

int StreamDecrypt::DecryptFrame(const FrameSplitInfo& info, uint8_t* output, int outputSize)
{
    // Needs no parser, so it checks the frame's bounds itself. A payload at offset 48 with length
    // 100 fits a frame of 148 bytes; the output must then hold 148, although the result is 100.
    const bool fits = info.frame != nullptr && info.payload >= info.frame &&
                      info.encryptLength <= info.payloadLength && info.encryptLength % kAesBlock == 0 &&
                      static_cast<size_t>(info.payload - info.frame) + info.payloadLength <= info.frameLength;
    if (!fits || output == nullptr || outputSize < 0 || static_cast<uint32_t>(outputSize) < info.frameLength) {
        return -1;
    }
    // The full copy brings over the header and the unencrypted bytes; decryption then overwrites
    // just the encrypted run at the same offset, reading from the original frame.
    std::memcpy(output, info.frame, info.frameLength);
    if (info.encryptKind == FRAMESPLIT_ENCRYPT_AES &&
        !DecryptBlocks(info.payload, info.encryptLength, output + (info.payload - info.frame))) {
        OPENSSL_cleanse(output, info.frameLength);
        return -1;
    }
    return static_cast<int>(info.payloadLength);
}

int StreamDecrypt::Close()
{
    EVP_CIPHER_CTX_free(m_aes);
    m_aes = nullptr;
    FrameSplit_Close(m_parser);
    m_parser = nullptr;
    // Only a start-up of this object is undone: the splitter counts them.
    if (m_started) {
        FrameSplit_Cleanup();
        m_started = false;
    }
    OPENSSL_cleanse(m_keyText, sizeof m_keyText);
    m_keyLength = 0;
    return 0;
}

QByteArray StreamDecrypt::KeyText() const
{
    // The length is passed explicitly because the key text has no terminator. The returned copy is
    // separate from m_keyText, so Close does not wipe it.
    return m_aes == nullptr ? QByteArray() : QByteArray(reinterpret_cast<const char*>(m_keyText), sizeof m_keyText);
}
