// Picture size and time base from MPEG-4 Visual headers.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamSvr {

// Walks the start codes (configuration from 00 00 01 B0, or a VOP); 0 when
// a video object layer or a VOP was read (only the values read are set),
// else -1. pictureType is 'I', 'P', 'B' or 'S' from vop_coding_type.
int mpeg4ParseConfig(const uint8_t* data, int length, int& width, int& height, int& timeIncrementResolution,
                     char& pictureType);

} // namespace StreamSvr
} // namespace Orvik
