// MPEG-1/2 Audio Layer II encoder front end over libavcodec's fixed-point
// Layer II encoder: collects 1152 samples per channel across calls and
// appends one frame per 1152 collected. One state is used by one thread at a
// time.
#pragma once

#include <cstdint>

#include "streampackage/audio/AudioPcmBuffer.h"

struct Mp2Encoder;

struct MP2_ENCODER_PARAM {
    int32_t sampleRate;
    int32_t bitRate;
    int32_t channels;
};

// Room one encoded frame may need.
const int32_t mp2EncoderMaxFrameBytes = 1792;

extern "C" {

// 0; -1 for null; -2 when memory runs out.
int32_t Mp2Encoder_Create(Mp2Encoder** state);
// -1 channels not 1 or 2 (or null); -2 a rate Layer II has not; -3 a bit rate
// not in that MPEG version's table (or one the encoder refuses).
int32_t Mp2Encoder_SetParam(Mp2Encoder* state, const MP2_ENCODER_PARAM* param);
// -1 null state, record or output; -2 null data; -3 channels not 1 or 2;
// -4 length <= 0; -5 bits not 16; -6 stride <= 0; -7 encoding before
// SetParam succeeded or input channels other than those set. The output
// needs mp2EncoderMaxFrameBytes for every frame that completes.
int32_t Mp2Encoder_Encode(Mp2Encoder* state, const AUDIO_PCM_BUFFER* input, uint8_t* output, int32_t* outputLength);
int32_t Mp2Encoder_Destroy(Mp2Encoder* state);

} // extern "C"
