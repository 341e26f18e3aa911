// The names of the tunnel's state machine states, for log lines: one fixed
// table per state machine, built at compile time.
#pragma once

#include <cstddef>

namespace Orvik {
namespace Tou {

// Read from any thread without a lock: the tables never change.
class CStateNameTable {
public:
    enum Table {
        ProxyServerState,
        P2PChannelState,
        DirectChannelState,
        ProxyChannelState,
        PtcpChannelState,
        P2PClientState,
        SessionState,
        RelayChannelState,
        LocalChannelState,
        tableCount
    };

    static CStateNameTable* instance();

    // Copies the name, at most length characters with its terminating zero;
    // false with the buffer untouched when the table has no such state.
    bool getStateName(int table, int value, char* buffer, size_t length) const;

private:
    CStateNameTable() = default;
};

} // namespace Tou
} // namespace Orvik
