/*
 * Converts 16-bit mono PCM between sample rates one input sample at a time. An accumulator
 * measures where the next output sample lies between the two latest inputs, interpolate computes
 * it there, and on up-conversion lowPass smooths it. The last two inputs, the accumulator and the
 * filter history live in the state and survive from one Convert call to the next. SetParam has to
 * come before Convert, because the output stride is zero until then.
 */
#include "streampackage/audio/AudioResampler.h"

#include <cmath>
#include <cstring>
#include <new>

struct AudioResampler {
    int16_t coefficients[64];
    int16_t history[64];
    int32_t writePosition;
    int16_t y1;
    int16_t y2;
    int32_t inputRate;
    int32_t outputRate;
    // 64-bit: A x 32768 passes 32 bits from an output rate of 65536 Hz on.
    int64_t accumulator;
    int32_t outputStride;
};

namespace {

const double pi = 3.14159265358979;

int16_t clamp16(int64_t value)
{
    return static_cast<int16_t>(value > 32767 ? 32767 : (value < -32768 ? -32768 : value));
}

// Builds a Hann-windowed sinc in 1/32768 units, cutting off 200 Hz below half the input rate: for
// 8000 to 16000 Hz the edge is 3800 / 16000 = 0.2375 of the output rate.
void computeFilter(AudioResampler& state)
{
    const double edge = (state.inputRate / 2.0 - 200.0) / state.outputRate;
    for (int i = 0; i < 32; ++i) {
        // Runs from -31.5 to -0.5 and so never reaches zero, which would divide by zero below. The
        // filter is symmetric, so half of it is computed and mirrored.
        const double f = i - 31.5;
        const double window = (1.0 - std::cos(2.0 * pi * i / 63.0)) / 2.0;
        double h = window * std::sin(2.0 * pi * edge * f) / (pi * f) * 32768.0;
        h = h >= 0 ? h - 0.5 : h + 0.5;
        h = h > 32767.0 ? 32767.0 : (h < -32768.0 ? -32768.0 : h);
        const int16_t coefficient = static_cast<int16_t>(std::trunc(h));
        state.coefficients[i] = coefficient;
        state.coefficients[63 - i] = coefficient;
    }
}

// Lays a parabola through y2, y1 and x at positions -1, 0 and 1 and reads it at t, the accumulator
// as a 1/32768 fraction of the output rate. For 0, 100, 200 and t = 16384 (one half) it gives 100
// + 50 = 150. The result therefore lies between y1 and x, up to one input sample behind.
int16_t interpolate(const AudioResampler& state, int16_t x)
{
    const int64_t t = state.accumulator * 32768 / state.outputRate;
    const int64_t g = (t * t) >> 15;
    const int64_t y = state.y1 + (((((g - t) * state.y2 + (t + g) * x) >> 1) - g * state.y1) >> 15);
    return clamp16(y);
}

int16_t lowPass(AudioResampler& state, int16_t value)
{
    state.history[state.writePosition] = value;
    state.writePosition = (state.writePosition + 1) % 64;
    int32_t sum = 0;
    for (int k = 0; k < 64; ++k) {
        // Oldest first: the slot about to be written next holds the oldest.
        const int16_t sample = state.history[(state.writePosition + k) % 64];
        // The scaling by 32768 is undone in two steps, 6 bits here and 9 at the end. Each term is
        // then at most 2^24 and 64 of them stay within 32 bits.
        sum += (static_cast<int32_t>(state.coefficients[k]) * sample) >> 6;
    }
    if (sum >= (1 << 24)) {
        return 32767;
    }
    if (sum < -(1 << 24)) {
        return -32768;
    }
    return static_cast<int16_t>(sum >> 9);
}

// A stride may be odd, so samples can be unaligned; memcpy reads them without an alignment
// requirement.
int16_t readSample(const uint8_t* at)
{
    int16_t sample;
    std::memcpy(&sample, at, sizeof(sample));
    return sample;
}

void writeSample(uint8_t* at, int16_t sample) { std::memcpy(at, &sample, sizeof(sample)); }

} // namespace

int32_t AudioResampler_Create(AudioResampler** state)
{
    if (state == nullptr) {
        return -1;
    }
    // The parentheses zero all fields, so history and accumulator start from silence.
    AudioResampler* created = new (std::nothrow) AudioResampler();
    if (created == nullptr) {
        return -1;
    }
    created->inputRate = 8000;
    created->outputRate = 8000;
    *state = created;
    return 0;
}

int32_t AudioResampler_Destroy(AudioResampler* state)
{
    if (state == nullptr) {
        return -1;
    }
    delete state;
    return 0;
}

// Keeps the accumulator and the history. The coefficients are made for the rates given here,
// whereas Convert chooses its path by the rate of the input buffer, so the two should agree.
int32_t AudioResampler_SetParam(AudioResampler* state, const AUDIO_RESAMPLER_PARAM* param)
{
    if (state == nullptr || param == nullptr || param->inputRate < 0 || param->outputRate < 0) {
        return -1;
    }
    if (param->outputStride < 2) {
        return -2;
    }
    state->inputRate = param->inputRate;
    state->outputRate = param->outputRate;
    state->outputStride = param->outputStride;
    if (state->inputRate < state->outputRate) {
        computeFilter(*state);
    }
    return 0;
}

// A deliberate upper bound, not the exact count: 160 samples from 8000 to 16000 Hz give 481, while
// 320 are written.
int64_t AudioResampler_MaxOutputSamples(const AudioResampler* state, int64_t inputRate, int64_t inputSamples)
{
    if (state == nullptr || inputRate <= 0 || inputSamples <= 0) {
        return 0;
    }
    if (state->outputRate <= inputRate) {
        return inputSamples + 1;
    }
    return inputSamples * state->outputRate / inputRate + inputSamples + 1;
}

int32_t AudioResampler_Convert(AudioResampler* state, const AUDIO_PCM_BUFFER* input, AUDIO_PCM_BUFFER* output)
{
    if (state == nullptr || input == nullptr || output == nullptr || input->data == nullptr
        || output->data == nullptr) {
        return -1;
    }
    if (input->length <= 0) {
        return -2;
    }
    if (input->stride < 2) {
        return -3;
    }
    if (input->channels != 1) {
        return -4;
    }
    // A rate of 0 would never advance the accumulator.
    if (input->sampleRate <= 0) {
        return -1;
    }
    const int64_t inRate = input->sampleRate;
    const int64_t outRate = state->outputRate;
    // Lengths are in bytes; an incomplete last sample frame is ignored.
    const int32_t samples = input->length / input->stride;
    const int32_t stride = state->outputStride;
    int64_t written = 0;
    for (int32_t i = 0; i < samples; ++i) {
        const int16_t x = readSample(input->data + static_cast<int64_t>(i) * input->stride);
        // Equal rates, or an output rate of 0, copy the samples. Clearing y1 and y2 lets a later
        // conversion start from silence.
        if (outRate == inRate || outRate <= 0) {
            writeSample(output->data + written++ * stride, x);
            state->y1 = 0;
            state->y2 = 0;
            continue;
        }
        if (outRate < inRate) {
            // From 16000 to 8000 Hz the accumulator goes 0, 8000, 0, so every second input sample
            // yields an output.
            if (state->accumulator < outRate) {
                writeSample(output->data + written++ * stride, interpolate(*state, x));
                state->accumulator += inRate;
            }
            state->accumulator -= outRate;
        } else {
            // From 8000 to 16000 Hz the loop runs at 0 and at 8000, giving two outputs per input.
            // What remains after the subtraction is never negative and carries over to the next
            // sample.
            while (state->accumulator < outRate) {
                writeSample(output->data + written++ * stride, lowPass(*state, interpolate(*state, x)));
                state->accumulator += inRate;
            }
            state->accumulator -= outRate;
        }
        state->y2 = state->y1;
        state->y1 = x;
    }
    output->sampleRate = state->outputRate;
    output->bits = 16;
    output->stride = stride;
    output->channels = 1;
    // In bytes again. With a stride above 2 only the first two bytes of each sample frame are
    // written.
    output->length = static_cast<int32_t>(written * stride);
    return 0;
}
