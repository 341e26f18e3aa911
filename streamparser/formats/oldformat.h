// What the maker's old frame formats share: the audio packet (00 00 01 F0,
// codec, rate index, little-endian payload length, behind an 8- or 16-byte
// header) and its rate table.
#pragma once

#include <cstdint>

#include "streamparser/core/FrameInfo.h"
#include "streamparser/core/LogicData.h"

namespace Orvik {
namespace StreamParser {

// Sample rate of a rate index; 0 and indexes above 13 read as 8000.
int32_t OldFormatSampleRate(int index);
// Reads the audio packet at start; false until the packet and the word
// behind it are buffered. Sets the audio fields, the lengths and pointers.
bool ReadOldFormatAudio(CLogicData* input, int start, int headerLength, SP_FRAME_INFO* frame);
// The 4 bytes at pos read big-endian; false when not buffered.
bool OldFormatWord(CLogicData* input, int pos, uint32_t* word);

} // namespace StreamParser
} // namespace Orvik
