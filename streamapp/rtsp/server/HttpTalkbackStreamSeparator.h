// The separator of the HTTP talk connection, both ends: first the
// HTTP-looking request or reply, then packets of "$", a channel byte, a
// 32-bit big-endian payload length and the payload. A request or reply is
// handed on as the header that arrived (through its first blank line), with
// channel -1; a packet as its payload, with its channel byte.
#pragma once

#include "streamsvr/protocol/StreamSeparator.h"

namespace Orvik {
namespace StreamApp {

// Entered only from the owning transport's receive handler, under the
// transport's lock (or by the session before the transport reads).
class CHttpTalkbackStreamSeparator : public StreamSvr::IStreamSeparator {
public:
    enum {
        headerSize = 6,
        // A packet must fit the receive window with its header.
        maxPayload = windowSize - headerSize,
    };

    // Cuts every complete header and packet of the window; -1 when the
    // window overflows, a packet can never fit, or a header is neither a
    // talk request nor a talk reply.
    int separate(int n) override;
};

} // namespace StreamApp
} // namespace Orvik
