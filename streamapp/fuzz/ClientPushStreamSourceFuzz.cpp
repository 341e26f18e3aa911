// Fuzzed bytes cut into frames (kind, media index, 16-bit length, bytes) for
// the push source's describeFrame: each answers 0 or -1, and the description
// holds at most one section per media index, each on a track 0 to 7.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "streamapp/rtsp/client/ClientPushStreamSource.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using namespace Orvik::StreamApp;
using Orvik::StreamSvr::CMediaFrame;
using Orvik::StreamSvr::CSdpParser;
using Orvik::StreamSvr::SdpInfo;
using StreamSvrFuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static const int kinds[] = { 'I', 'J', 1, 'A', 'P' };
    CClientPushStreamSource source;
    std::set<int> described;
    // A frame needs its 4 header bytes; a shorter tail is dropped. Each round advances by at least
    // 4, so the loop ends even when every length is 0.
    for (size_t at = 0; at + 4 <= size;) {
        int kind = kinds[bytes[at] % 5];
        // The signed cast turns bytes 0x80 to 0xFF into -128 to -1, so negative indexes are tried
        // too.
        int mediaIndex = static_cast<int8_t>(bytes[at + 1]);
        // The length is little-endian and cut to what is left: bytes 10 01 ask for 272, but with
        // 50 remaining the frame gets 50. The loop condition keeps the subtraction from wrapping.
        size_t length = std::min<size_t>(bytes[at + 2] | bytes[at + 3] << 8, size - at - 4);
        at += 4;
        CMediaFrame frame(length, CMediaFrame::memoryPacket);
        if (length > 0) {
            memcpy(frame.getBuffer(), bytes + at, length);
        }
        frame.setType(kind);
        at += length;
        int ret = source.describeFrame(frame, mediaIndex);
        check(ret == 0 || ret == -1);
        // An accepted 'P' frame is not counted, so a section whose index had only 'P' frames fails
        // the last check.
        if (ret == 0 && kind != 'P') {
            described.insert(mediaIndex);
        }
    }
    SdpInfo info;
    if (source.getDescription(info) != 0) {
        return 0;
    }
    // The text must be terminated inside its array before the parser reads it as a string.
    check(strnlen(info.sdp, sizeof(info.sdp)) < sizeof(info.sdp));
    CSdpParser sdp;
    check(sdp.parse(info.sdp) == 0);
    std::set<std::string> controls;
    for (int index = 0; index < sdp.getMediaTotal(); ++index) {
        const char* control = sdp.getMediaControl(index);
        // insert reports false for a repeated value, so two sections sharing a control fail here.
        check(control != nullptr && controls.insert(control).second);
        int track = sdp.getTrackIdByControl(control);
        check(track >= 0 && track <= 7 && described.count(track) == 1);
    }
    return 0;
}
