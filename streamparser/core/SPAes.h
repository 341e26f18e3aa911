// AES in ECB mode for the encrypted payload regions of VXAV frames, keyed
// only by the caller. Used by one thread at a time, its demultiplexer's.
#pragma once

#include <cstdint>
#include <memory>

namespace Orvik {
namespace StreamParser {

class IEncrypt {
public:
    virtual ~IEncrypt() = default;
    virtual bool IsKeySet() = 0;
    virtual bool SetKey(const uint8_t* key, uint32_t length) = 0;
    virtual bool Encrypt(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outputLength) = 0;
    virtual bool Decrypt(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outputLength) = 0;
};

class CSPAes : public IEncrypt {
public:
    CSPAes();
    ~CSPAes() override;
    CSPAes(const CSPAes&) = delete;
    CSPAes& operator=(const CSPAes&) = delete;

    bool IsKeySet() override;
    // 16, 24 or 32 bytes. A null key, length 0, an odd length above 1 or 64
    // and more are refused leaving the old key; other lengths drop it.
    bool SetKey(const uint8_t* key, uint32_t length) override;
    // Whole 16-byte blocks, each on its own; trailing bytes are neither
    // processed nor counted.
    bool Encrypt(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outputLength) override;
    // As Encrypt, but fewer than 16 bytes give 0 blocks and true.
    bool Decrypt(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outputLength) override;

private:
    struct Schedule;
    bool run(bool encrypt, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outputLength);

    std::unique_ptr<Schedule> m_schedule;
};

} // namespace StreamParser
} // namespace Orvik
