// The PCM buffer record shared by the audio helpers: 16-bit signed samples
// in host byte order, sample frames `stride` bytes apart.
#pragma once

#include <cstdint>

struct AUDIO_PCM_BUFFER {
    uint8_t* data;
    int32_t sampleRate;
    int32_t length;
    int32_t bits;
    int32_t stride;
    int32_t channels;
};
