/*
 * Encodes 16-bit PCM to MPEG audio layer II with libavcodec. Encode accepts buffers of any length,
 * gathers their samples in the state and calls encodeFrame whenever 1152 sample frames are
 * complete; a remainder waits for the next call. SetParam must succeed first, since it opens the
 * codec and prepares the reusable frame.
 */
#include "streampackage/audio/Mp2Encoder.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

struct Mp2Encoder {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int32_t channels = 0;
    // Interleaved samples collected towards the next frame.
    int16_t samples[1152 * 2] = {};
    int32_t collected = 0;

    // The libav free functions accept null members, so this also serves a state that was only
    // partly set up.
    ~Mp2Encoder()
    {
        avcodec_free_context(&codec);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

namespace {

const int samplesPerFrame = 1152;

bool isMpeg1Rate(int32_t rate) { return rate == 32000 || rate == 44100 || rate == 48000; }

bool isMpeg2Rate(int32_t rate) { return rate == 16000 || rate == 22050 || rate == 24000; }

bool inBitRateTable(bool mpeg1, int32_t kbits)
{
    static const int32_t mpeg1Table[] = { 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 };
    static const int32_t mpeg2Table[] = { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };
    // Both tables must have the same number of entries: only then does the conditional yield an
    // array that the loop can walk.
    for (int32_t entry : mpeg1 ? mpeg1Table : mpeg2Table) {
        if (entry == kbits) {
            return true;
        }
    }
    return false;
}

// One frame from the collected samples, appended at *outputLength.
void encodeFrame(Mp2Encoder& state, uint8_t* output, int32_t* outputLength)
{
    // The encoder may still hold a reference to the buffer of the previous frame; this call gives
    // the frame a buffer of its own before it is overwritten.
    if (av_frame_make_writable(state.frame) < 0) {
        return;
    }
    std::memcpy(state.frame->data[0], state.samples, sizeof(int16_t) * samplesPerFrame * state.channels);
    if (avcodec_send_frame(state.codec, state.frame) < 0) {
        return;
    }
    // One frame sent may yield no packet or several, so the loop takes what is ready and appends
    // it. A packet above mp2EncoderMaxFrameBytes is left out.
    while (avcodec_receive_packet(state.codec, state.packet) == 0) {
        if (state.packet->size <= mp2EncoderMaxFrameBytes) {
            std::memcpy(output + *outputLength, state.packet->data, state.packet->size);
            *outputLength += state.packet->size;
        }
        av_packet_unref(state.packet);
    }
}

} // namespace

int32_t Mp2Encoder_Create(Mp2Encoder** state)
{
    if (state == nullptr) {
        return -1;
    }
    Mp2Encoder* created = new (std::nothrow) Mp2Encoder();
    if (created == nullptr) {
        return -2;
    }
    created->frame = av_frame_alloc();
    created->packet = av_packet_alloc();
    if (created->frame == nullptr || created->packet == nullptr) {
        delete created;
        return -2;
    }
    *state = created;
    return 0;
}

// The new codec is opened before the old one is released, so a refusal up to that point leaves the
// previous setup usable. Success drops samples still waiting for a full frame.
int32_t Mp2Encoder_SetParam(Mp2Encoder* state, const MP2_ENCODER_PARAM* param)
{
    if (state == nullptr || param == nullptr || (param->channels != 1 && param->channels != 2)) {
        return -1;
    }
    const bool mpeg1 = isMpeg1Rate(param->sampleRate);
    if (!mpeg1 && !isMpeg2Rate(param->sampleRate)) {
        return -2;
    }
    // The table is in kbit/s, so 128500 is refused here instead of being rounded down to 128.
    if (param->bitRate % 1000 != 0 || !inBitRateTable(mpeg1, param->bitRate / 1000)) {
        return -3;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("mp2fixed");
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr) {
        return -3;
    }
    context->sample_rate = param->sampleRate;
    context->bit_rate = param->bitRate;
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&context->ch_layout, param->channels);
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return -3;
    }
    avcodec_free_context(&state->codec);
    state->codec = context;
    state->channels = param->channels;
    state->collected = 0;
    // Clears the old buffer and all fields, which is why format, size, rate and layout are set
    // again before a buffer is requested.
    av_frame_unref(state->frame);
    state->frame->format = AV_SAMPLE_FMT_S16;
    state->frame->nb_samples = samplesPerFrame;
    state->frame->sample_rate = param->sampleRate;
    av_channel_layout_default(&state->frame->ch_layout, param->channels);
    if (av_frame_get_buffer(state->frame, 0) < 0) {
        // Without a frame buffer the codec must not stay: a null codec makes Encode return -7
        // until SetParam succeeds.
        avcodec_free_context(&state->codec);
        return -3;
    }
    return 0;
}

// The output must have room for every frame completed in this call. With 960 sample frames per
// call the first call yields none; the second reaches 1920, encodes 1152 and keeps 768. When an
// argument is refused, *outputLength is left untouched.
int32_t Mp2Encoder_Encode(Mp2Encoder* state, const AUDIO_PCM_BUFFER* input, uint8_t* output, int32_t* outputLength)
{
    if (state == nullptr || input == nullptr || output == nullptr || outputLength == nullptr) {
        return -1;
    }
    if (input->data == nullptr) {
        return -2;
    }
    if (input->channels != 1 && input->channels != 2) {
        return -3;
    }
    if (input->length <= 0) {
        return -4;
    }
    if (input->bits != 16) {
        return -5;
    }
    if (input->stride <= 0) {
        return -6;
    }
    // Sample frames narrower than their channels would be read past the end.
    if (state->codec == nullptr || input->channels != state->channels || input->stride < 2 * input->channels) {
        return -7;
    }
    *outputLength = 0;
    const int32_t frames = input->length / input->stride;
    for (int32_t i = 0; i < frames; ++i) {
        // Copies only the channels and skips the rest of the stride, so the collected samples are
        // tightly packed as the codec frame needs them.
        std::memcpy(state->samples + state->collected * state->channels,
            input->data + static_cast<int64_t>(i) * input->stride, sizeof(int16_t) * state->channels);
        if (++state->collected == samplesPerFrame) {
            encodeFrame(*state, output, outputLength);
            state->collected = 0;
        }
    }
    return 0;
}

// Samples still waiting for a full frame are discarded, not encoded.
int32_t Mp2Encoder_Destroy(Mp2Encoder* state)
{
    if (state == nullptr) {
        return -1;
    }
    delete state;
    return 0;
}
