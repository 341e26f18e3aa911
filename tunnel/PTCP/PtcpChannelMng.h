// The process-wide table of PTCP channels. Each channel gets a 32-bit id
// that travels to the other end in pause and resume packets; the device end
// looks channels up by the ids a client sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Memory/SharedPtr.h"
#include "tunnel/PTCP/PtcpChannel.h"

namespace Orvik {
namespace Tou {

// Any tunnel thread. The table's read-write lock guards the table and the id
// generator; it is never held while a channel is built or destroyed.
class CPtcpChannelMng {
public:
    // An unpredictable id, never 0 (it may be in the table already).
    static uint32_t createId();
    // Builds a channel (the arguments after out are the channel's) and enters
    // it under an id that no other channel in the table holds.
    static Memory::TSharedPtr<CPtcpChannel>& create(Memory::TSharedPtr<CPtcpChannel>& out, int number,
        int sendBufferSize, int recvBufferSize, const CPtcpChannel::DataProc& callback,
        const NATTraver::IceConnInfo* info, const Memory::TSharedPtr<NATTraver::Socket>& socket,
        const std::string& peerId, int linkKind);
    // False, out unchanged, when the id is not in the table.
    static bool getPtcpChannel(uint32_t id, Memory::TSharedPtr<CPtcpChannel>& out);
    static bool destroy(uint32_t id);
    // Removes every entry that holds the channel.
    static void destroyByChannel(const Memory::TSharedPtr<CPtcpChannel>& channel);
    static size_t count();
    // Makes the id sequence repeatable, for tests.
    static void seedIds(uint32_t seed);
};

} // namespace Tou
} // namespace Orvik
