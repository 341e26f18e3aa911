// The cutters: one frame into RTP payloads, one node of the list per packet,
// pointing into the frame (which must outlive the nodes). Each answers the
// number of packets, or -1 for a frame it refuses or a node it cannot get.
// Payloads stay within rtpMaxPayload bytes, except an MPEG-4 configuration
// packet.
#pragma once

#include <cstdint>

#include "streamsvr/media/streamparser/RtpPacketList.h"

namespace Orvik {
namespace StreamSvr {

enum { rtpMaxPayload = 1440, rtpTsPayload = 1316 };

int rtpCutPlain(CRtpPacketList& list, const uint8_t* frame, int length, int maxPayload);
// Configuration headers before the first VOP go in a packet of their own.
int rtpCutMpeg4(CRtpPacketList& list, const uint8_t* frame, int length);
// An Annex-B frame: each NAL unit as a single NAL unit packet or FU-A series.
int rtpCutH264(CRtpPacketList& list, const uint8_t* frame, int length);
// An Annex-B frame: each NAL unit as a single NAL unit packet or FU series.
int rtpCutH265(CRtpPacketList& list, const uint8_t* frame, int length);
// A baseline JFIF frame; sizes above 2040 pixels travel in a header
// extension that the node's header buffer holds.
int rtpCutJpeg(CRtpPacketList& list, const uint8_t* frame, int length);
// The 8-byte assist header (byte 0 the sub kind) goes in front of the frame.
int rtpCutAssistFrame(CRtpPacketList& list, const uint8_t* frame, int length, const uint8_t* assistHeader);
int rtpCutMpa(CRtpPacketList& list, const uint8_t* frame, int length);
// One access unit per frame, its ADTS header (if any) dropped.
int rtpCutAac(CRtpPacketList& list, const uint8_t* frame, int length);

// The next NAL unit of an Annex-B frame from at on (0 to begin): its start
// after the start code and its length up to the next start code, trailing
// zeros left out. A frame without start codes is one unit. False when no
// more units exist.
bool rtpNextNalUnit(const uint8_t* frame, int length, int& at, const uint8_t*& unit, int& unitLength);

// The length of the ADTS header the frame begins with (7, or 9 with CRC),
// 0 when it begins with none.
int adtsHeaderLength(const uint8_t* frame, int length);

} // namespace StreamSvr
} // namespace Orvik
