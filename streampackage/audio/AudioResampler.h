// Sample-rate converter for 16-bit mono PCM: a three-point quadratic
// interpolator, followed on up-conversion by a 64-tap low-pass. The state
// carries the history across calls, so consecutive buffers join without a
// seam. One state is used by one thread at a time.
#pragma once

#include <cstdint>

#include "streampackage/audio/AudioPcmBuffer.h"

struct AudioResampler;

struct AUDIO_RESAMPLER_PARAM {
    int32_t inputRate;
    int32_t outputRate;
    int32_t outputStride;
};

extern "C" {

// 0, or -1 when memory runs out; both rates start at 8000.
int32_t AudioResampler_Create(AudioResampler** state);
int32_t AudioResampler_Destroy(AudioResampler* state);
// -1 for a negative rate (or null), -2 for an output stride below 2.
int32_t AudioResampler_SetParam(AudioResampler* state, const AUDIO_RESAMPLER_PARAM* param);
// -1 null or an input rate <= 0, -2 input length <= 0, -3 input stride < 2, -4 input not mono.
// The output's data must hold AudioResampler_MaxOutputSamples samples at the
// state's stride.
int32_t AudioResampler_Convert(AudioResampler* state, const AUDIO_PCM_BUFFER* input, AUDIO_PCM_BUFFER* output);
// The most samples a conversion of this many input samples can write.
int64_t AudioResampler_MaxOutputSamples(const AudioResampler* state, int64_t inputRate, int64_t inputSamples);

} // extern "C"
