// The stream encryption setting the host gives the server (the same bytes as
// the client's encrypt-info record) and the parameter record of the second
// encryption scheme. Plain byte records: compared and copied whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "streamsvr/util/FrameEncrypt.h"

namespace Orvik {
namespace StreamApp {

struct StreamEncryptConfig {
    enum { keyExchangeNone = 3, maxPsk = 1024 };

    int32_t encryptLevel = 3;
    int32_t vxEncryptAlg = 3;
    // keyExchangeNone: encrypted streams are refused.
    int32_t keyExchangeType = keyExchangeNone;
    // Secret: never logged, printed or dumped.
    char psk[maxPsk] = {};
    int32_t pskLen = 0;
    uint8_t dataUnvarnished = 0;
    uint8_t reserved[3] = {};

    bool operator==(const StreamEncryptConfig& other) const { return memcmp(this, &other, sizeof(*this)) == 0; }
    bool operator!=(const StreamEncryptConfig& other) const { return !(*this == other); }
};

static_assert(sizeof(StreamEncryptConfig) == 1044, "StreamEncryptConfig is a 1044-byte record");
static_assert(offsetof(StreamEncryptConfig, psk) == 12 && offsetof(StreamEncryptConfig, pskLen) == 1036 &&
                  offsetof(StreamEncryptConfig, dataUnvarnished) == 1040,
              "StreamEncryptConfig layout");

// The parameter record of the second scheme: the region-encryption
// settings (key in bytes 16 to 31) and room the host's component may use.
struct NWQEncryptConfig {
    StreamSvr::FrameEncryptConfig settings = {};
    uint8_t reserved[276 - sizeof(StreamSvr::FrameEncryptConfig)] = {};

    bool operator==(const NWQEncryptConfig& other) const { return memcmp(this, &other, sizeof(*this)) == 0; }
    bool operator!=(const NWQEncryptConfig& other) const { return !(*this == other); }
};

static_assert(sizeof(NWQEncryptConfig) == 276, "NWQEncryptConfig is a 276-byte record");
static_assert(offsetof(NWQEncryptConfig, settings.key) == 16, "the key is bytes 16 to 31");

} // namespace StreamApp
} // namespace Orvik
