// The records in which the ICE agent reports a working path: one candidate
// address of either end, and the pair that the checks found.
#pragma once

#include <cstdint>

namespace Orvik {
namespace NATTraver {

struct IceCandidateEntry {
    char ip[128]; // NUL-terminated text
    int32_t port;
    int32_t firstPort;
    int32_t lastPort;
};

// The agent writes neither the leading field nor the port ranges.
struct IceConnInfo {
    int32_t reserved;
    IceCandidateEntry local; // this end as the peer saw it
    IceCandidateEntry peer; // the peer as this end saw it
};

} // namespace NATTraver
} // namespace Orvik
