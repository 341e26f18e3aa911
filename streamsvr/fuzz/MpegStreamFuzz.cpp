// Runs one piece of the MPEG-2 stream code (MPEG_MODE) over fuzzed bytes:
// the TS demultiplexer over the input cut into 188-byte packets, or a packer
// over a frame whose first byte picks the codec, the time and the frame type.
#include <cstdint>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Ps.h"
#include "streamsvr/media/streamparser/Frame2Ts.h"
#include "streamsvr/media/streamparser/MpegMux.h"
#include "streamsvr/media/streamparser/Ts2Frame.h"
#include "streamsvr/protocol/StreamSeparator.h"

using namespace Orvik::StreamSvr;
using StreamSvrFuzz::check;

namespace {

// Feeds whole packets only; a tail shorter than one packet is dropped. A positive answer means a
// frame is ready, and only then are its length and type looked at.
void fuzzTsDemux(const uint8_t* data, size_t size)
{
    CTs2Frame demuxer;
    for (size_t at = 0; at + tsPacketSize <= size; at += tsPacketSize) {
        // True when no further whole packet follows. With 400 bytes, at 0 gives 376 > 400, false;
        // at 188 gives 564 > 400, true, and the last 24 bytes go unused.
        bool last = at + 2 * tsPacketSize > size;
        int ret = demuxer.PutPacket(data + at, tsPacketSize, last);
        check(ret >= CTs2Frame::putError && ret <= CTs2Frame::putFrameBeforePacket);
        if (ret > 0) {
            check(demuxer.getFrameLength() > 0 && demuxer.getFrameLength() <= IStreamSeparator::maxFrameSize);
            int type = demuxer.getFrameType();
            check(type == 'I' || type == 'P' || type == 'B');
        }
        // Here the frame was finished without taking in the packet just given, so the same bytes
        // must go in again or the next frame would lose its beginning.
        if (ret == CTs2Frame::putFrameBeforePacket) {
            // Fed again, it begins the next frame.
            check(demuxer.PutPacket(data + at, tsPacketSize, false) == CTs2Frame::putAbsorbed);
        }
    }
}

// What one run declares to the packer: the type of the frame handed over, and the video and audio
// stream codes, where -1 stands for no such stream.
struct Codec {
    int encodeType;
    int videoCode;
    int audioCode;
};

const Codec codecs[] = {
    { encodeTypeH264, muxCodeH264, muxCodeAac },
    { encodeTypeAac, muxCodeH264, muxCodeAac },
    { encodeTypeH265, muxCodeH265, -1 },
    { encodeTypeAac, -1, muxCodeAac },
    { encodeTypeMpeg4, muxCodeMpeg4, -1 },
    { encodeTypeMpa, muxCodeH264, muxCodeMpa },
};

// Walks the packets: each as large as announced, together the left size.
void readOut(IFrame2Packet& packer, bool ts)
{
    // Taken once before the loop as the total to count down, so that the announced sizes are
    // checked against it.
    int left = packer.GetLeftSize();
    int count = packer.GetPacketCount();
    std::vector<uint8_t> packet;
    for (int i = 0; i < count; ++i) {
        int size = packer.GetPacketSize();
        check(size > 0 && size <= left);
        packet.resize(static_cast<size_t>(size));
        check(packer.GetPacket(packet.data()) == size);
        if (ts) {
            // One packet of the packer may hold several TS packets, so the sync byte 0x47 is
            // looked for at each 188-byte step.
            check(size % tsPacketSize == 0);
            for (int at = 0; at < size; at += tsPacketSize) {
                check(packet[static_cast<size_t>(at)] == 0x47);
            }
        } else {
            check(packet[0] == 0 && packet[1] == 0 && packet[2] == 1);
        }
        left -= size;
        // Size and bytes are those of the current packet until this call, so it has to come last
        // in the loop.
        packer.NextPacket();
    }
    check(left == 0 && packer.GetLeftSize() == 0);
}

void fuzzPacker(const uint8_t* data, size_t size, bool ts)
{
    if (size < 1) {
        return;
    }
    // The one byte steers everything: 0x83 is 131, so row 131 % 6 = 5, frame type 'I', time
    // 131000393 and, for TS, a last setStreams argument of 1 + 131 % 9 = 6.
    const Codec& codec = codecs[data[0] % (sizeof(codecs) / sizeof(codecs[0]))];
    int frameType = (data[0] & 0x80) != 0 ? 'I' : 'P';
    uint64_t timeMs = static_cast<uint64_t>(data[0]) * 1000003;
    const uint8_t* frame = data + 1;
    // A one-byte input gives length 0, so the packers also meet an empty frame.
    int length = static_cast<int>(size - 1);
    if (ts) {
        CFrame2Ts packer;
        packer.setStreams(codec.videoCode, codec.audioCode, 1 + data[0] % 9);
        if (packer.PutFrame(frame, length, codec.encodeType, timeMs, frameType) == 0) {
            readOut(packer, true);
        }
    } else {
        CFrame2Ps packer;
        packer.setStreams(codec.videoCode, codec.audioCode, data[0] * 300, data[0] * 40000);
        if (packer.PutFrame(frame, length, codec.encodeType, timeMs, frameType) == 0) {
            readOut(packer, false);
        }
    }
}

} // namespace

// The log lines are still formatted, but not written.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // MPEG_MODE 0 runs the demultiplexer, 1 the TS packer and any other value the PS packer.
    switch (MPEG_MODE) {
    case 0:
        fuzzTsDemux(data, size);
        break;
    default:
        fuzzPacker(data, size, MPEG_MODE == 1);
        break;
    }
    return 0;
}
