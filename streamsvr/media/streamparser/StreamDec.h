// The decoders: RTP packets or transport-stream packets in, complete frames out.
#pragma once

#include "streamsvr/media/streamparser/StreamParser.h"

namespace Orvik {
namespace StreamSvr {

class CStreamDec : public CStreamParser {
public:
    // Source RTP or TS, destination RTP, raw frame or private frame; null otherwise.
    static CStreamParser* New(int src, int dst);
};

} // namespace StreamSvr
} // namespace Orvik
