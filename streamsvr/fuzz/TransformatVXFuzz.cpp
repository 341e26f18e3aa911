// VXAV frames through the VX transformats to what a sending session carries.
// The first byte picks the destination, the interleave variant, the media
// selection and the description (one of three made here, or fuzzed text
// behind a two-byte length). The rest is cut into frames, each behind a
// byte naming its track (8 is out of range), a byte of wrapping (bit 0: the
// bytes as they stand, else the payload of a VXAV frame built here with the
// kind and codec the other bits pick) and a two-byte length. Sending
// destinations hand out whole "$" packets of RTP, the stream one whole TS
// packets, and the octet count of a track adds up what it handed out.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/media/transformat/TransformatVX.h"

using namespace Orvik::StreamSvr;
using StreamSvrFuzz::check;

namespace {

const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

const char* const descriptions[] = {
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\na=control:trackID=1\r\n",
    "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\na=recvonly\r\na=control:trackID=3\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=recvonly\r\na=control:trackID=5\r\n",
    "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=sendonly\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\na=sendonly\r\n"
    "m=audio 0 RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\na=sendonly\r\n",
};

const int destinations[] = { transformatRtp, transformatTsOverRtp, transformatRtpVX, transformatTs };
const uint8_t kinds[] = { 'I', 'P', 'B', 'A', 'J', 1, 2, 'W' };
const uint8_t codecs[] = { vxavVideoH264, vxavVideoH265, vxavVideoMpeg4, vxavVideoMjpeg, vxavAudioG711A, vxavAudioAac,
    vxavAudioMpa, vxavVideoMpeg2 };

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// The payload of a frame built with this kind and codec.
CMediaFrame vxavFrame(uint8_t wrapping, const uint8_t* payload, size_t length)
{
    CVxavFrameBuilder builder;
    builder.setFrameType(kinds[wrapping >> 1 & 7]);
    builder.setEncodeType(codecs[wrapping >> 4 & 7]);
    builder.setResolution(1920, wrapping & 0x80 ? 1088 : 720);
    builder.setFrameRate(25);
    builder.setAudioFormat(1, vxavRate8000);
    uint32_t offset = 0;
    uint32_t total = builder.expand_len(static_cast<uint32_t>(length), offset);
    CMediaFrame frame(total, CMediaFrame::memoryPacket);
    if (length > 0) {
        memcpy(frame.getBuffer() + offset, payload, length);
    }
    builder.build(frame.getBuffer());
    return frame;
}

void checkOutput(int destination, const CMediaFrame& out)
{
    const uint8_t* bytes = out.getBuffer();
    size_t size = out.size();
    check(bytes != nullptr && size > 0);
    if (destination == transformatTs) {
        check(size % 188 == 0);
        for (size_t at = 0; at < size; at += 188) {
            check(bytes[at] == 0x47);
        }
        return;
    }
    for (size_t at = 0; at < size;) {
        check(size - at >= 4 + 12 && bytes[at] == '$');
        size_t length = get16(bytes + at + 2);
        check(length >= 12 && length <= size - at - 4 && bytes[at + 4] >> 6 == 2);
        if (destination == transformatTsOverRtp) {
            check((bytes[at + 5] & 0x7f) == 33);
        }
        at += 4 + length;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    int destination = destinations[data[0] & 3];
    std::unique_ptr<CTransformatVX> transformat(
        data[0] & 4 ? new CTransformatVXInterleave(destination) : new CTransformatVX(destination));
    size_t at = 1;
    std::string text = head;
    int choice = data[0] >> 4 & 3;
    if (choice < 3) {
        text += descriptions[choice];
    } else if (size >= 3) {
        size_t length = std::min<size_t>(get16(data + 1), size - 3);
        text = std::string(reinterpret_cast<const char*>(data + 3), length);
        at = 3 + length;
    }
    SdpInfo info(text.c_str());
    info.mediaSelection = data[0] >> 3 & 1;
    if (transformat->setParameter(&info) != 0) {
        return 0;
    }
    int64_t octets[ITransformat::trackCount] = {};
    while (at + 4 <= size) {
        int track = data[at] % (ITransformat::trackCount + 1);
        uint8_t wrapping = data[at + 1];
        size_t length = std::min<size_t>(get16(data + at + 2) % 8192, size - at - 4);
        at += 4;
        CMediaFrame frame;
        if (wrapping & 1) {
            frame = CMediaFrame(length, CMediaFrame::memoryPacket);
            if (length > 0) {
                memcpy(frame.getBuffer(), data + at, length);
            }
        } else {
            frame = vxavFrame(wrapping, data + at, length);
        }
        at += length;
        int ret = transformat->inputData(track, frame);
        check(ret >= -1 && ret <= 1);
        CMediaFrame out;
        for (int i = 0; ret == 1 && i < 4096; ++i) {
            if (destination != transformatTs && out.valid()) {
                octets[track] += static_cast<int64_t>(out.size());
            }
            if (transformat->getOutput(track, out) != 0) {
                break;
            }
            checkOutput(destination, out);
        }
        TrackInfo record;
        check(transformat->getTrackInfo(track, record) == (track < ITransformat::trackCount ? 0 : -1));
        if (track < ITransformat::trackCount && destination != transformatTs) {
            check(record.octetCount == static_cast<int32_t>(octets[track]));
        }
    }
    return 0;
}
