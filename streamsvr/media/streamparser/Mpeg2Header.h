// Picture size, frame rate and picture type from MPEG-2 video headers.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamSvr {

// Walks the start codes of one frame; 0 when a sequence or picture header
// was read (only the values read are set), else -1. frameRate is the whole
// number of frame_rate_code's rate; pictureType 'I', 'P' or 'B'.
int mpeg2ParseFrame(const uint8_t* frame, int length, int& width, int& height, int& frameRate, char& pictureType);

} // namespace StreamSvr
} // namespace Orvik
