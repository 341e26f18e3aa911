// Turns one downloaded cloud picture, a private frame whose leading payload
// blocks are AES-128 encrypted, into the plain picture bytes. The AES key is
// derived from the key text a page supplies and lives only in this object.
// One object per picture, used on the GUI thread.
#pragma once

#include <cstdint>

#include <QByteArray>

#include "platform/framesplit/FrameSplit.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

class StreamDecrypt {
public:
    // What the encrypting side puts in front of the key's digest; pictures
    // only decrypt when both sides use the same.
    static const char kDefaultKeyPrefix[];
    // The largest download that can hold a picture: the splitter's buffer.
    static const int kMaxPicture = 8 * 1024 * 1024;

    explicit StreamDecrypt(const QByteArray& keyPrefix = QByteArray(kDefaultKeyPrefix));
    // Releases what Close would.
    virtual ~StreamDecrypt();

    StreamDecrypt(const StreamDecrypt&) = delete;
    StreamDecrypt& operator=(const StreamDecrypt&) = delete;

    // Starts the frame splitter, makes a parser with an 8 MiB buffer and
    // derives the key: 0, or -1. Pair every call with Close, also a failed one.
    int Init(const char* key, int length);
    // AES key = the first 16 characters of Base64(hex MD5(prefix + hex MD5(key))).
    int DeriveKey(const char* key, int length);
    // Splits the first frame out of the data and writes its payload, the
    // encrypted blocks decrypted, to the output: the payload length, or -1
    // (nothing written) when there is no acceptable frame or the output is
    // smaller than the payload.
    int Decrypt(const uint8_t* data, int length, uint8_t* output, int outputSize);
    // Copies the whole frame with its encrypted blocks decrypted: the payload
    // length, or -1 when the output is smaller than the frame.
    int DecryptFrame(const FrameSplitInfo& info, uint8_t* output, int outputSize);
    // Frees the key, the parser and the splitter's start-up; 0.
    int Close();

    // The derived AES key (16 bytes), empty before DeriveKey.
    QByteArray KeyText() const;

private:
    // Decrypts the count leading bytes (whole blocks) of in to out.
    bool DecryptBlocks(const uint8_t* in, uint32_t count, uint8_t* out);

    QByteArray m_keyPrefix;
    unsigned char m_keyText[16] = {};
    int m_keyLength = 0;
    bool m_started = false;
    FrameSplitHandle m_parser = nullptr;
    EVP_CIPHER_CTX* m_aes = nullptr;
};
