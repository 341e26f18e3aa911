// A multicast destination as server sessions and the RTSP multicast channel
// key it: address, port and TTL. A value type.
#pragma once

#include <cstdint>
#include <string>

namespace Orvik {
namespace StreamApp {

struct MulticastDestination {
    std::string address;
    int32_t port = 0;
    int32_t ttl = 64;

    bool operator==(const MulticastDestination& other) const
    {
        return address == other.address && port == other.port && ttl == other.ttl;
    }
    bool operator!=(const MulticastDestination& other) const { return !(*this == other); }
    // By the text of the address followed by the port in decimal; the TTL takes no part.
    bool operator<(const MulticastDestination& other) const { return key() < other.key(); }

    std::string key() const { return address + std::to_string(port); }
};

// The longer form: room for its user's own data after the TTL.
struct MulticastDestinationEx : MulticastDestination {
    uint8_t userData[24] = {};
};

} // namespace StreamApp
} // namespace Orvik
