// Interleaved RTP buffers through the RTP decoder: the first byte picks the
// encode type and destination, the rest is cut into packets, each sent as
// an exact-size "$" buffer through Input and Output.
#include <cstdint>
#include <cstring>
#include <memory>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDecRtp.h"

using namespace Orvik::StreamSvr;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int encodeTypes[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 14, 15, 16 };
    static const int destinations[] = { packetTypeRtp, packetTypeRawFrame, packetTypePrivateFrame };
    if (size < 1) {
        return 0;
    }
    const int typeCount = sizeof(encodeTypes) / sizeof(encodeTypes[0]);
    // The first byte sets three things: with 14 encode types, 30 gives 30 / 14 % 3 = 2, the
    // private frame, and 30 % 14 = 2, encode type 3. Its top bit also sets dropOnLoss.
    std::unique_ptr<CStreamParser> decoder(CStreamDec::New(packetTypeRtp, destinations[data[0] / typeCount % 3]));
    RtpDecodeParam param = {};
    param.encodeType = encodeTypes[data[0] % typeCount];
    param.payloadType = 96;
    param.clockRate = 90000;
    param.dropOnLoss = data[0] & 0x80;
    param.audioPairs[0][0] = 1;
    param.audioPairs[0][1] = 2;
    decoder->SetParam(param);
    size_t at = 1;
    // A packet needs both length bytes, so a single byte left at the end is ignored.
    while (at + 2 <= size) {
        // The loop condition keeps size - at - 2 from wrapping below zero. A length of 0x1005
        // becomes 4101 % 4096 = 5; a length of 0 still sends the bare four-byte header.
        size_t length = std::min<size_t>((data[at] << 8 | data[at + 1]) % 4096, size - at - 2);
        at += 2;
        CMediaFrame packet(4 + length, CMediaFrame::memoryPacket);
        uint8_t* bytes = packet.getBuffer();
        bytes[0] = '$';
        bytes[1] = 0;
        bytes[2] = static_cast<uint8_t>(length >> 8);
        bytes[3] = static_cast<uint8_t>(length);
        memcpy(bytes + 4, data + at, length);
        at += length;
        if (decoder->Input(packet) == CStreamParser::inputOutputReady) {
            // Draining stops at the first invalid frame; the cap of 4096 ends the loop even if the
            // decoder keeps handing out valid ones.
            for (int i = 0; i < 4096 && decoder->Output().valid(); ++i) {
            }
        }
    }
    return 0;
}
