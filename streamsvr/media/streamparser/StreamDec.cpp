/*
 * Checks a pair of packet types and creates the decoder for it, CStreamDecTs for a TS source and
 * CStreamDecRtp for an RTP one; a refused pair is logged and answered with null.
 */
#include "streamsvr/media/streamparser/StreamDec.h"

#include <new>

#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDecRtp.h"
#include "streamsvr/media/streamparser/StreamDecTs.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

CStreamParser* CStreamDec::New(int src, int dst)
{
    if (src != packetTypeRtp && src != packetTypeTs) {
        STREAMSVR_LOG(nullptr, Error, "CStreamDec::Create src_type[%s] unsupported!\n", packetTypeName(src));
        return nullptr;
    }
    if (dst != packetTypeRtp && dst != packetTypeRawFrame && dst != packetTypePrivateFrame) {
        STREAMSVR_LOG(nullptr, Error, "CStreamDec::Create dst_type[%s] unsupported!\n", packetTypeName(dst));
        return nullptr;
    }
    if (src == packetTypeTs) {
        STREAMSVR_LOG(nullptr, Info, "CStreamDec::Create [%s] -> [%s]\n", packetTypeName(src), packetTypeName(dst));
        // A TS source with destination RTP gets here as well; CStreamDecTs builds VXAV frames for
        // the private destination and copies out raw frames for the others.
        return new CStreamDecTs(src, dst);
    }
    STREAMSVR_LOG(nullptr, Info, "CStreamDec::Create [%s] -> [%s]\n", packetTypeName(src), packetTypeName(dst));
    return new (std::nothrow) CStreamDecRtp(src, dst);
}

} // namespace StreamSvr
} // namespace Orvik
