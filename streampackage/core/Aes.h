// The packager's block cipher: AES-128/192/256, every 16-byte block on its
// own (no chaining); a partial block at the end is left alone. The stream
// parser's cipher does the work, so a file written here decrypts there.
#pragma once

#include <cstdint>

#include "streamparser/core/SPAes.h"

namespace Orvik {
namespace StreamPackage {

class IEncrypt {
public:
    virtual ~IEncrypt() = default;
    virtual bool HasKey() = 0;
    virtual bool SetKey(const uint8_t* key, uint32_t length) = 0;
    // Whole blocks of source into destination; *length holds the room and
    // gets the bytes written.
    virtual bool Encrypt(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* length) = 0;
    virtual bool Decrypt(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* length) = 0;
};

class CAes : public IEncrypt {
public:
    CAes() = default;
    CAes(const CAes&) = delete;
    CAes& operator=(const CAes&) = delete;

    bool HasKey() override { return m_aes.IsKeySet(); }
    // A null key, length 0, above 63 or odd (but 1) is refused and the key
    // kept; other lengths than 16, 24 and 32 clear it.
    bool SetKey(const uint8_t* key, uint32_t length) override { return m_aes.SetKey(key, length); }
    // Fewer than 16 bytes: false.
    bool Encrypt(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* length) override
    {
        return m_aes.Encrypt(source, sourceLength, destination, length);
    }
    // Fewer than 16 bytes: nothing to do, true.
    bool Decrypt(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* length) override
    {
        return m_aes.Decrypt(source, sourceLength, destination, length);
    }

private:
    StreamParser::CSPAes m_aes;
};

} // namespace StreamPackage
} // namespace Orvik
