// The identity of one adaptive stream, carried through the library and
// handed back to the stream's callbacks.
#pragma once

#include <cstdint>

namespace Orvik {
namespace NetAutoAdaptor {

struct UserInfo {
    int32_t channelId = 0;
    // 0 the main stream, otherwise an auxiliary one.
    int32_t streamType = 0;
    // The bit-rate adjust managers of one uid form a group.
    int32_t uid = 0;
    uint8_t reserved[20] = {};
};

static_assert(sizeof(UserInfo) == 32, "UserInfo is a 32-byte record");

} // namespace NetAutoAdaptor
} // namespace Orvik
