// The stream-encryption settings of a session, as the client API takes them
// and the device-side encrypted sources keep them (1044 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvik {
namespace StreamApp {

struct EncryptInfo {
    enum { pskCapacity = 1024 };
    // keyExchangeType values.
    enum { keyExchangePsk = 0, keyExchangeNone = 3 };

    int32_t encryptLevel;
    int32_t vxEncryptAlg;
    int32_t keyExchangeType;
    // The pre-shared key; pskLen bytes of it are used.
    char psk[pskCapacity];
    int32_t pskLen;
    // Nonzero: the data goes unencrypted.
    uint8_t dataUnvarnished;
};

static_assert(sizeof(EncryptInfo) == 1044, "EncryptInfo is a 1044-byte record");
static_assert(offsetof(EncryptInfo, keyExchangeType) == 8, "EncryptInfo layout");
static_assert(offsetof(EncryptInfo, psk) == 12, "EncryptInfo layout");
static_assert(offsetof(EncryptInfo, pskLen) == 1036, "EncryptInfo layout");
static_assert(offsetof(EncryptInfo, dataUnvarnished) == 1040, "EncryptInfo layout");

} // namespace StreamApp
} // namespace Orvik
