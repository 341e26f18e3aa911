// The facts the depacketizers need from H.264 headers. The functions take a
// NAL unit without start code, its header byte first.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamSvr {

// Sequence parameter set: log2_max_frame_num (4 to 16), or -1. The height is
// of the frame (twice the field height when frame_mbs_only_flag is 0).
int h264ParseSps(const uint8_t* nal, int length, int& width, int& height, int& frameMbsOnly);
// slice_type (0 to 9) of a slice NAL unit; 0 when it cannot be read.
int h264SliceType(const uint8_t* nal, int length);
// field_pic_flag of a slice NAL unit; 0 when it cannot be read.
int h264FieldPicFlag(const uint8_t* nal, int length, int log2MaxFrameNum);

} // namespace StreamSvr
} // namespace Orvik
