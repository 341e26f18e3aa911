/*
 * Turns interleaved 16-bit PCM into AAC frames with ADTS headers, using libavcodec. A handle is
 * created, opened, fed through Encode as often as needed, flushed and closed; between calls it
 * keeps the codec, the partly filled frame and the running timestamp. Encode gathers 1024 samples
 * per channel, converts them to planar float, sends them to the codec and appends the packets that
 * come out to the caller's buffer. Flush fetches what the codec still holds. Opening also installs
 * a log callback for the whole process, which picks out the encoder's lines.
 */
#include "platform/aacenc/AacEncoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "base/Infra3/StreamLogPrinter.h"

using Orvik::CStreamLogPrinter;

// A non-null codec marks an opened handle: Encode and Flush refuse to run without it, and Open
// refuses to run with it.
struct AacEncoder {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int32_t channels = 0;
    int32_t frequencyIndex = 0;
    // Interleaved samples collected towards the next frame.
    std::vector<int16_t> samples;
    // Counts samples per channel, not single values, and stays below 1024 between calls.
    int32_t collected = 0;
    int64_t nextPts = 0;
    bool flushed = false;

    ~AacEncoder()
    {
        // These free functions accept null members, so a handle that was never opened, or whose
        // opening failed halfway, can be destroyed too.
        avcodec_free_context(&codec);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

namespace {

const int32_t samplesPerFrame = 1024;

// The opaque value of the encoder's own codec contexts, by which the log
// callback tells their lines.
char encoderLogTag;

// An object passed to the log callback starts with a pointer to its AVClass, which is read here to
// tell its kind. A codec context is matched by its opaque tag; the AAC encoder's private data has
// no such tag and is matched by its class alone.
bool fromEncoder(void* object)
{
    if (object == nullptr) {
        return false;
    }
    const AVClass* logClass = *static_cast<const AVClass* const*>(object);
    if (logClass == avcodec_get_class()) {
        return static_cast<const AVCodecContext*>(object)->opaque == &encoderLogTag;
    }
    static const AVCodec* const aac = avcodec_find_encoder_by_name("aac");
    return aac != nullptr && logClass != nullptr && logClass == aac->priv_class;
}

// libavcodec's lines about the encoder (its statistics at close among them)
// go to the system's log, as debug lines unless they warn; every other line
// goes where libavcodec puts it.
void logLine(void* object, int level, const char* format, va_list args)
{
    if (!fromEncoder(object)) {
        av_log_default_callback(object, level, format, args);
        return;
    }
    // FFmpeg's levels rise with verbosity, so this drops the verbose and debug lines.
    if (level > AV_LOG_INFO) {
        return;
    }
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
    size_t length = strlen(line);
    // The print call below adds its own newline, so the one from libavcodec is cut off.
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        line[--length] = '\0';
    }
    const int ours = level <= AV_LOG_ERROR ? CStreamLogPrinter::levelError
        : level <= AV_LOG_WARNING          ? CStreamLogPrinter::levelWarn
                                           : CStreamLogPrinter::levelDebug;
    CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "AacEncoder", ours, "%s\n", line);
}

// The position in the table is the index ADTS uses for the rate: 44100 gives 4. A rate not listed
// gives -1, which makes Open fail.
int32_t frequencyIndexOf(int32_t rate)
{
    static const int32_t rates[] = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
        8000, 7350 };
    for (int32_t i = 0; i < static_cast<int32_t>(sizeof(rates) / sizeof(rates[0])); ++i) {
        if (rates[i] == rate) {
            return i;
        }
    }
    return -1;
}

// MPEG-4 id, layer 0, no CRC (FF F1), Low Complexity, no buffer fullness.
void writeAdtsHeader(uint8_t* at, int32_t frequencyIndex, int32_t channels, int32_t frameLength)
{
    at[0] = 0xFF;
    at[1] = 0xF1;
    // The channel count is split over this byte and the next, and the 13-bit frame length over
    // three bytes. For 44100 Hz stereo and a 395-byte frame, bytes 2 to 5 are 0x50, 0x80, 0x31 and
    // 0x7F.
    at[2] = static_cast<uint8_t>((1 << 6) | (frequencyIndex << 2) | ((channels >> 2) & 0x1));
    at[3] = static_cast<uint8_t>(((channels & 0x3) << 6) | ((frameLength >> 11) & 0x3));
    at[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
    at[5] = static_cast<uint8_t>(((frameLength & 0x7) << 5) | 0x1F);
    at[6] = 0xFC;
}

// One frame sent may yield no packet or several, so this loops until the codec has nothing more to
// give. outputLength is both the write offset and the running total, so callers set it to zero
// first.
void drainPackets(AacEncoder& handle, uint8_t* output, int32_t* outputLength)
{
    while (avcodec_receive_packet(handle.codec, handle.packet) == 0) {
        // The length in an ADTS header includes the 7 header bytes.
        const int32_t frameLength = 7 + handle.packet->size;
        // The encoder keeps a frame within the ADTS bound; a larger one would
        // overrun the room the caller was told about.
        if (frameLength <= AacEncoder_MaxFrameBytes(handle.channels)) {
            uint8_t* at = output + *outputLength;
            writeAdtsHeader(at, handle.frequencyIndex, handle.channels, frameLength);
            std::memcpy(at + 7, handle.packet->data, handle.packet->size);
            *outputLength += frameLength;
        }
        av_packet_unref(handle.packet);
    }
}

void encodeFrame(AacEncoder& handle, uint8_t* output, int32_t* outputLength)
{
    // The codec may still hold a reference to the buffers of the last frame, so they must be made
    // writable before new samples go in.
    if (av_frame_make_writable(handle.frame) < 0) {
        return;
    }
    const int32_t channels = handle.channels;
    for (int32_t c = 0; c < channels; ++c) {
        float* plane = reinterpret_cast<float*>(handle.frame->extended_data[c]);
        for (int32_t i = 0; i < samplesPerFrame; ++i) {
            // Picks channel c out of the interleaved samples, for stereo i = 2 and c = 1 index 5,
            // and scales so that -32768 becomes -1.0.
            plane[i] = handle.samples[static_cast<size_t>(i) * channels + c] * (1.0f / 32768.0f);
        }
    }
    // Timestamps count samples: 0, 1024, 2048 and so on, matching the time base set in Open.
    handle.frame->pts = handle.nextPts;
    handle.nextPts += samplesPerFrame;
    if (avcodec_send_frame(handle.codec, handle.frame) < 0) {
        return;
    }
    drainPackets(handle, output, outputLength);
}

} // namespace

int32_t AacEncoder_Create(AacEncoder** handle)
{
    if (handle == nullptr) {
        return -2;
    }
    AacEncoder* created = new (std::nothrow) AacEncoder();
    if (created == nullptr) {
        return -1;
    }
    *handle = created;
    return 0;
}

int32_t AacEncoder_Open(const AacEncoderParam* param, AacEncoder* handle)
{
    if (param == nullptr || handle == nullptr) {
        return -2;
    }
    if (param->channels <= 0) {
        return -8;
    }
    // A failed Open leaves codec null, so the handle can be opened again; the frame and packet it
    // allocated are then reused.
    if (handle->codec != nullptr) {
        return -1;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    handle->frame = handle->frame != nullptr ? handle->frame : av_frame_alloc();
    handle->packet = handle->packet != nullptr ? handle->packet : av_packet_alloc();
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr || handle->frame == nullptr || handle->packet == nullptr) {
        avcodec_free_context(&context);
        return -1;
    }
    static std::once_flag logRouted;
    // libavutil has a single log callback per process, so it is set once, however many encoders
    // are opened.
    std::call_once(logRouted, [] { av_log_set_callback(logLine); });
    // Set before avcodec_open2 so that lines logged while opening are recognised as well.
    context->opaque = &encoderLogTag;
    try {
        handle->samples.assign(static_cast<size_t>(samplesPerFrame) * param->channels, 0);
    } catch (const std::bad_alloc&) {
        avcodec_free_context(&context);
        return -1;
    }
    context->sample_rate = param->sampleRate;
    context->bit_rate = param->bitRate;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->profile = FF_PROFILE_AAC_LOW;
    // One tick is one sample. The fallback only avoids a zero denominator; such a rate has no
    // index and is refused below.
    context->time_base = AVRational { 1, param->sampleRate > 0 ? param->sampleRate : 1 };
    // ADTS names the layout by its channel configuration; the default for
    // three channels (2.1) has none and would need a program config element.
    if (param->channels == 3) {
        av_channel_layout_from_mask(&context->ch_layout, AV_CH_LAYOUT_SURROUND);
    } else {
        av_channel_layout_default(&context->ch_layout, param->channels);
    }
    // Turns off mid/side stereo coding.
    av_opt_set_int(context->priv_data, "aac_ms", 0, 0);
    const int32_t frequencyIndex = frequencyIndexOf(param->sampleRate);
    // ADTS names 1 to 7 channels by its configuration field; other counts and
    // rates without an index cannot be framed.
    if (frequencyIndex < 0 || param->channels > 7 || avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return -6;
    }
    // The handle owns the context from here on, so the failure path below frees it through
    // handle->codec, which also sets that back to null.
    handle->codec = context;
    handle->channels = param->channels;
    handle->frequencyIndex = frequencyIndex;
    handle->collected = 0;
    handle->nextPts = 0;
    handle->frame->format = AV_SAMPLE_FMT_FLTP;
    handle->frame->nb_samples = samplesPerFrame;
    handle->frame->sample_rate = param->sampleRate;
    av_channel_layout_copy(&handle->frame->ch_layout, &context->ch_layout);
    // The buffer size follows from the format, sample count and layout, so those must be set
    // first.
    if (av_frame_get_buffer(handle->frame, 0) < 0) {
        avcodec_free_context(&handle->codec);
        return -1;
    }
    return 0;
}

// Takes any number of samples and keeps an incomplete frame for the next call, so success with an
// output length of 0 is normal. Error returns leave *outputLength unchanged.
int32_t AacEncoder_Encode(AacEncoder* handle, const AUDIO_PCM_BUFFER* input, uint8_t* output, int32_t* outputLength)
{
    if (handle == nullptr || input == nullptr || input->data == nullptr || output == nullptr
        || outputLength == nullptr) {
        return -2;
    }
    if (input->length <= 0 || input->length % 2 != 0) {
        return -3;
    }
    if (handle->codec == nullptr || handle->flushed) {
        return -6;
    }
    if (input->channels != handle->channels || input->channels < 1 || input->channels > 6) {
        return -8;
    }
    // The stride is the distance in bytes between sample sets. It may be wider than 2 bytes per
    // channel, and the extra bytes are skipped.
    if (input->stride <= 0 || input->stride < 2 * input->channels) {
        return -7;
    }
    *outputLength = 0;
    const int32_t channels = handle->channels;
    // Only whole strides count: 4096 bytes at stride 4 give 1024 sample sets, exactly one frame.
    const int32_t frames = input->length / input->stride;
    for (int32_t i = 0; i < frames; ++i) {
        std::memcpy(handle->samples.data() + static_cast<size_t>(handle->collected) * channels,
            input->data + static_cast<int64_t>(i) * input->stride, sizeof(int16_t) * channels);
        if (++handle->collected == samplesPerFrame) {
            encodeFrame(*handle, output, outputLength);
            handle->collected = 0;
        }
    }
    return 0;
}

// Ends the stream: samples of an incomplete frame are discarded, not padded, and later Encode or
// Flush calls return -6.
int32_t AacEncoder_Flush(AacEncoder* handle, uint8_t* output, int32_t* outputLength)
{
    if (handle == nullptr || output == nullptr || outputLength == nullptr) {
        return -2;
    }
    if (handle->codec == nullptr || handle->flushed) {
        return -6;
    }
    *outputLength = 0;
    handle->collected = 0;
    handle->flushed = true;
    // A null frame tells the codec that no more input follows, so it releases the packets it was
    // holding back.
    if (avcodec_send_frame(handle->codec, nullptr) == 0) {
        drainPackets(*handle, output, outputLength);
    }
    return 0;
}

int32_t AacEncoder_Close(AacEncoder* handle)
{
    if (handle == nullptr) {
        return -2;
    }
    // The destructor frees the codec, frame and packet; packets not fetched by Flush beforehand
    // are lost.
    delete handle;
    return 0;
}
