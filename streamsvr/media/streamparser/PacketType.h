// The packet types between which the stream parsers convert (the media
// session's transformat packet types are another numbering).
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamSvr {

enum PacketType : int32_t {
    packetTypeUnknown = 0,
    packetTypeRtp = 1,
    packetTypeTs = 2,
    packetTypePs = 3,
    packetTypePrivate = 4,       // the maker's private packets
    packetTypeRawFrame = 5,      // elementary frames without wrapping
    packetTypePrivateFrame = 6,  // VXAV frames
    packetTypeFrameAuto = 7,     // raw or VXAV frames as they come; every encoder's source
    packetTypeTsOverRtp = 8,
};

// The name logs print; "Unknown" for any value outside 1 to 8.
const char* packetTypeName(int type);

} // namespace StreamSvr
} // namespace Orvik
