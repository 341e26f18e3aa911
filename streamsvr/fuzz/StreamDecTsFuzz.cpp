// Transport-stream packets through the TS decoder as the decoder factory
// makes it. The first byte picks the destination; the rest is cut into
// 188-byte packets, a shorter tail given as one last (broken) packet. Every
// frame handed out holds at most the bytes that went in.
#include <cstdint>
#include <cstring>
#include <memory>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDec.h"
#include "streamsvr/media/streamparser/StreamDecTs.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

using namespace Orvik::StreamSvr;
using StreamSvrFuzz::check;

namespace {

const size_t packetSize = 188;
// The VXAV header, its records (at most 255 bytes) and the trailer.
const size_t vxavOverhead = vxavHeaderSize + 255 + vxavTrailerSize;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int destinations[] = { packetTypeRtp, packetTypeRawFrame, packetTypePrivateFrame };
    if (size < 1) {
        return 0;
    }
    int destination = destinations[data[0] % 3];
    std::unique_ptr<CStreamParser> decoder(CStreamDec::New(packetTypeTs, destination));
    check(dynamic_cast<CStreamDecTs*>(decoder.get()) != nullptr);
    size_t fed = 0;
    uint32_t sequence = 0;
    for (size_t at = 1; at < size; at += packetSize) {
        size_t length = std::min(packetSize, size - at);
        CMediaFrame packet(length, CMediaFrame::memoryPacket);
        memcpy(packet.getBuffer(), data + at, length);
        fed += length;
        int ret = decoder->Input(packet);
        check(ret == 0 || ret == CStreamParser::inputOutputReady || ret == CStreamDecTs::inputError);
        if (ret != CStreamParser::inputOutputReady) {
            continue;
        }
        // One frame: a packet that began the next one is fed again inside
        // and only taken.
        int frames = 0;
        for (CMediaFrame out = decoder->Output(); out.valid(); out = decoder->Output()) {
            check(++frames == 1);
            size_t limit = destination == packetTypePrivateFrame ? fed + vxavOverhead : fed;
            check(out.size() > 0 && out.size() <= limit);
            int type = out.getType();
            check(type == 'I' || type == 'P' || type == 'B');
            check(out.getSequence() == static_cast<int>(sequence++));
        }
        check(frames == 1);
    }
    return 0;
}
