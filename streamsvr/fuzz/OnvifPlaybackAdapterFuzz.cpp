// Fuzzed bytes to the ONVIF file-playback adapter: the first eight bytes set
// the PLAY parameter, the text up to the first zero byte is the session
// description, and the rest is cut into frames of fuzzed type, time and
// track (a frame starting with "VXAV" once in a while).
#include <cstdint>
#include <cstring>
#include <string>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/transport/mediaadapter/OnvifFilePlaybackMediaAdapter.h"

using namespace Orvik::StreamSvr;
using StreamSvrFuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8) {
        return 0;
    }
    const uint8_t* end = data + size;
    const uint8_t* text = data + 8;
    const uint8_t* zero = static_cast<const uint8_t*>(memchr(text, 0, static_cast<size_t>(end - text)));
    const uint8_t* frames = zero != nullptr ? zero + 1 : end;
    std::string sdp(reinterpret_cast<const char*>(text), static_cast<size_t>((zero != nullptr ? zero : end) - text));
    IMediaAdapter* adapter = IMediaAdapter::create("rtsp://cam/cam/playback?token=7");
    COnvifFilePlaybackMediaAdapterParameter parameter(
        SdpInfo(sdp.c_str()), data[0] | data[1] << 8, static_cast<int8_t>(data[2]), static_cast<int8_t>(data[3]));
    adapter->setParameter(&parameter);
    // Each frame: track, type, time (2 bytes), length, bytes.
    while (end - frames >= 5) {
        int track = static_cast<int8_t>(frames[0]) % 10;
        int type = frames[1];
        double time = (frames[2] << 8 | frames[3]) * 0.37;
        size_t length = frames[4];
        frames += 5;
        length = length < static_cast<size_t>(end - frames) ? length : static_cast<size_t>(end - frames);
        CMediaFrame frame(length + 4, CMediaFrame::memoryPacket);
        if (!frame.valid()) {
            break;
        }
        memcpy(frame.getBuffer(), "VXAV", 4);
        memcpy(frame.getBuffer() + (type & 1 ? 4 : 0), frames, length);
        frame.resize(length + (type & 1 ? 4 : 0));
        frame.setType(type >> 1);
        frame.setTime(time);
        frames += length;
        if (adapter->inputData(track, frame) == 1) {
            CMediaFrame out;
            check(adapter->getOutput(track, out) == 1 && out.valid());
            check(adapter->getOutput(track, out) == -1);
        }
        uint16_t sequence = 1;
        uint32_t timestamp = 2;
        adapter->getTrackInfo(track, &sequence, &timestamp, 3);
        if (type == 0x42) {
            parameter.m_rtsp_play_seq++;
            parameter.m_play_end = 1;
            adapter->setParameter(&parameter);
        }
    }
    adapter->destroy();
    return 0;
}
