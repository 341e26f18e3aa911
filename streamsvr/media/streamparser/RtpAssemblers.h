// The assemblers: the payloads of one frame's packets (count nodes from
// first on, each with its payload set) rewritten so that the nodes' output
// is the elementary-stream frame: Annex-B, JFIF or ADTS. The payloads must
// outlive the nodes. Each answers rtpFrameReady for a frame, rtpFrameNone,
// rtpFrameSei or rtpFrameParameters for packets that make none, negative for
// a damaged payload.
#pragma once

#include <cstdint>
#include <vector>

#include "streamsvr/media/streamparser/H265Header.h"
#include "streamsvr/media/streamparser/RtpPacketList.h"

namespace Orvik {
namespace StreamSvr {

enum RtpAssembleResult {
    rtpFrameNone = 0,
    rtpFrameReady = 1,
    rtpFrameSei = 2, // only an SEI
    rtpFrameParameters = 3, // only parameter sets
    rtpFrameDamaged = -1,
    rtpFrameUnsupported = -2, // a packet type the receiver does not take
};

// What the video assemblers learn of the stream and keep across frames.
struct RtpCodecInfo {
    enum { parameterCapacity = 1024 };

    // Annex-B parameter sets (or MPEG-4 configuration) put in front of key
    // frames that come without theirs.
    uint8_t parameters[parameterCapacity];
    int32_t parameterLength;
    uint8_t keyFrame;
    uint16_t width;
    uint16_t height;
    uint8_t progressive;
    // The H.265 parameter sets' fields that slice headers depend on.
    H265SpsSummary sps;
    H265PpsSummary pps;
};

struct RtpMpaInfo {
    uint8_t layer;
    uint8_t rateCode; // VXAV sample-rate code
    uint8_t channels;
};

int rtpAssembleH264(RtpPacketNode* first, int count, RtpCodecInfo& info, bool svc);
int rtpAssembleH265(RtpPacketNode* first, int count, RtpCodecInfo& info);
int rtpAssembleMpeg4(RtpPacketNode* first, int count, RtpCodecInfo& info);
// The first node's header buffer holds the packet's RTP header extension,
// if any (the size of frames above 2040 pixels).
int rtpAssembleJpeg(RtpPacketNode* first, int count, RtpCodecInfo& info);
int rtpAssembleMpa(RtpPacketNode* first, int count, RtpMpaInfo& info);
// The track's format for the ADTS headers and the bits of the AU header
// fields (fmtp sizelength, indexlength, indexdeltalength; AAC-hbr's by default).
struct RtpAacFormat {
    uint32_t sampleRate;
    int channels;
    int sizeLength = 13;
    int indexLength = 3;
    int indexDeltaLength = 3;
};

// One access unit of an assembled AAC frame: its ADTS frame in pieces (the
// header, then its bytes in one packet or several), and its place in frames
// of 1024 samples after the packet's first unit, whose time the RTP time is.
struct RtpAacUnit {
    int index;
    int size;
    std::vector<RtpPiece> pieces;
};

// Every access unit gets its ADTS header; the nodes' output is the ADTS
// frames one after the other, units (when not null) gets them one by one.
int rtpAssembleAac(RtpPacketNode* first, int count, const RtpAacFormat& format, std::vector<RtpAacUnit>* units);
// Field lengths from 1 (size) or 0 (indexes) to 16 bits.
bool rtpAacFormatValid(const RtpAacFormat& format);
int rtpAssembleAssistFrame(RtpPacketNode* first, int count, uint8_t& subKind);
int rtpAssemblePlain(RtpPacketNode* first, int count);

} // namespace StreamSvr
} // namespace Orvik
