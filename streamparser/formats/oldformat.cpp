/*
 * Holds stateless readers for the audio packet, its sample rate and a big-endian word; the packet
 * reader gets its rate through OldFormatSampleRate.
 */
#include "streamparser/formats/oldformat.h"

namespace Orvik {
namespace StreamParser {

namespace {

const int32_t sampleRates[14] = { 8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000,
    192000, 64000 };

} // namespace

int32_t OldFormatSampleRate(int index)
{
    // Entry 0 is the fallback, so no index reads outside the 14 entries.
    return sampleRates[index >= 0 && index <= 13 ? index : 0];
}

bool OldFormatWord(CLogicData* input, int pos, uint32_t* word)
{
    if (pos < 0 || input->GetSize() - pos < 4) {
        return false;
    }
    *word = uint32_t(input->GetByte(pos)) << 24 | uint32_t(input->GetByte(pos + 1)) << 16
        | uint32_t(input->GetByte(pos + 2)) << 8 | input->GetByte(pos + 3);
    return true;
}

bool ReadOldFormatAudio(CLogicData* input, int start, int headerLength, SP_FRAME_INFO* frame)
{
    const int size = input->GetSize();
    if (size - start < headerLength) {
        return false;
    }
    // Little-endian: 40 01 reads as 320, so with an 8-byte header the frame is 328 bytes and 332
    // must be buffered. headerLength must be at least 8, or the test above does not cover these
    // two bytes.
    const int payload = input->GetByte(start + 6) | input->GetByte(start + 7) << 8;
    if (size - start < payload + headerLength + 4) {
        return false;
    }
    const int codec = input->GetByte(start + 4);
    frame->frame_type = SP_FRAME_AUDIO;
    // The codec byte goes out as the encode type without any mapping.
    frame->encode_type = codec;
    frame->sample_rate = OldFormatSampleRate(input->GetByte(start + 5));
    frame->channels = 1;
    frame->bits_per_sample = codec == 7 || codec == 48 ? 8 : 16;
    frame->frame_length = payload + headerLength;
    frame->frame = input->GetData(start, frame->frame_length);
    if (frame->frame == nullptr) {
        return false;
    }
    frame->body = frame->frame + headerLength;
    frame->body_length = payload;
    return true;
}

} // namespace StreamParser
} // namespace Orvik
