// The packager's block cipher: AES-128/192/256, every 16-byte block on its
// own (no chaining); a partial block at the end is left alone.
#pragma once

#include <cstdint>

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
    ~CAes() override;
    CAes(const CAes&) = delete;
    CAes& operator=(const CAes&) = delete;

    bool HasKey() override { return m_schedule != nullptr; }
    // A null key, length 0, above 63 or odd (but 1) is refused and the key
    // kept; other lengths than 16, 24 and 32 clear it.
    bool SetKey(const uint8_t* key, uint32_t length) override;
    bool Encrypt(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* length) override;
    // Fewer than 16 bytes: nothing to do, true.
    bool Decrypt(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* length) override;

private:
    bool run(bool encrypt, const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* length);
    void clear();

    uint8_t m_key[64] = {};
    uint32_t m_keyLength = 0;
    // The cipher contexts of both directions, keyed once per key.
    void* m_schedule = nullptr;
    void* m_inverse = nullptr;
};

} // namespace StreamPackage
} // namespace Orvik
