// A session description, then RTP packets through the RTP-raw transformat.
// The first byte picks the source type and the media selection, the next two
// the length of the description; the rest is cut into packets, each behind
// a byte naming its track (8 is out of range) and a two-byte length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/transformat/TransformatRtpRaw.h"

using namespace Orvik::StreamSvr;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    CTransformatRtpRaw transformat(transformatVX, (data[0] & 1) != 0 ? transformatRtpVX : transformatRtp);
    size_t sdpLength = std::min<size_t>(data[1] << 8 | data[2], size - 3);
    SdpInfo info(std::string(reinterpret_cast<const char*>(data + 3), sdpLength).c_str());
    info.mediaSelection = data[0] >> 1 & 3;
    transformat.setParameter(&info);
    size_t at = 3 + sdpLength;
    CMediaFrame out;
    while (at + 3 <= size) {
        int track = data[at] % (ITransformat::trackCount + 1);
        size_t length = std::min<size_t>((data[at + 1] << 8 | data[at + 2]) % 4096, size - at - 3);
        at += 3;
        CMediaFrame packet(length, CMediaFrame::memoryPacket);
        if (length > 0) {
            memcpy(packet.getBuffer(), data + at, length);
        }
        at += length;
        int ret = transformat.inputData(track, packet);
        StreamSvrFuzz::check(ret >= -1 && ret <= 1);
        for (int i = 0; ret == 1 && i < 4096 && transformat.getOutput(track, out) == 0; ++i) {
            StreamSvrFuzz::check(out.valid());
        }
        TrackInfo record;
        StreamSvrFuzz::check(transformat.getTrackInfo(track, record) == (track < ITransformat::trackCount ? 0 : -1));
    }
    return 0;
}
