// 60 s of 16 kHz mono PCM (a 440 Hz tone) encoded to ADTS by the wrapper in
// the 20 ms pieces a camera sends, beside the ffmpeg command on the same PCM
// (one thread, the wrapper's bit rate, its start-up counts) and libavcodec's
// encoder driven directly in process, the like-for-like figure. The same
// encoder runs in all three: the ratios are the wrapper's overhead.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/tests/TestSupport.h"
#include "platform/aacenc/AacEncoder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system's time during a run cannot distort a figure.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const int rate = 16000;
// Two bits per mono sample, 32000 bits per second. All three encoders take the rate from here, or
// their times and sizes could not be compared.
const int bitRate = 2 * rate;

// The samples are not const because the input buffer's data pointer is a plain uint8_t pointer.
// Returns the ADTS bytes written, the flushed ones included.
size_t wrapperEncode(std::vector<int16_t>& pcm)
{
    AacEncoder* handle = nullptr;
    AacEncoder_Create(&handle);
    const AacEncoderParam param { rate, 1, bitRate, 0 };
    AacEncoder_Open(&param, handle);
    // A piece is shorter than a frame and completes at most one, but the flush may write two: 2 x
    // 775 = 1550 bytes.
    std::vector<uint8_t> out(2 * AacEncoder_MaxFrameBytes(1));
    size_t total = 0;
    // 320 samples at 16000 Hz are 20 ms. 1024 is no multiple of it, so a frame completes in every
    // third or fourth call and the wrapper has to carry a remainder over.
    const size_t piece = 320;
    for (size_t at = 0; at + piece <= pcm.size(); at += piece) {
        AUDIO_PCM_BUFFER input { reinterpret_cast<uint8_t*>(&pcm[at]), rate, static_cast<int32_t>(piece * 2), 16, 2,
            1 };
        int32_t length = 0;
        AacEncoder_Encode(handle, &input, out.data(), &length);
        total += static_cast<size_t>(length);
    }
    int32_t length = 0;
    AacEncoder_Flush(handle, out.data(), &length);
    AacEncoder_Close(handle);
    return total + static_cast<size_t>(length);
}

size_t libavEncode(const std::vector<int16_t>& pcm)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = rate;
    context->bit_rate = bitRate;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->time_base = AVRational { 1, rate };
    av_channel_layout_default(&context->ch_layout, 1);
    // Mid/side coding is off, as in the ffmpeg command. Options have to be set before
    // avcodec_open2, which reads them.
    av_opt_set_int(context->priv_data, "aac_ms", 0, 0);
    avcodec_open2(context, codec, nullptr);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = 1024;
    frame->sample_rate = rate;
    av_channel_layout_default(&frame->ch_layout, 1);
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    size_t total = 0;
    int64_t pts = 0;
    // Only whole frames go in: 960000 samples make 937 frames, and the last 512 samples are
    // dropped, as the wrapper's flush drops them.
    for (size_t at = 0; at + 1024 <= pcm.size(); at += 1024) {
        // The encoder may still hold a reference to the buffer of the previous frame. This call
        // then gives the frame a buffer of its own, so that the writes below do not change queued
        // samples.
        av_frame_make_writable(frame);
        float* plane = reinterpret_cast<float*>(frame->data[0]);
        for (int i = 0; i < 1024; ++i) {
            plane[i] = pcm[at + i] * (1.0f / 32768.0f);
        }
        frame->pts = pts;
        pts += 1024;
        avcodec_send_frame(context, frame);
        while (avcodec_receive_packet(context, packet) == 0) {
            // A raw packet has no ADTS header; its 7 bytes are added so that the total compares
            // with the wrapper's.
            total += static_cast<size_t>(packet->size) + 7;
            av_packet_unref(packet);
        }
    }
    // A null frame starts draining: the loop below then gets the packets held back for look-ahead.
    avcodec_send_frame(context, nullptr);
    while (avcodec_receive_packet(context, packet) == 0) {
        total += static_cast<size_t>(packet->size) + 7;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return total;
}

void BM_AacWrapperVsFfmpeg(benchmark::State& state)
{
    av_log_set_level(AV_LOG_ERROR);
    const std::string path
        = Orvik::StreamSvr::Rig::clip("-f lavfi -i sine=f=440:r=16000 -t 60 -ac 1 -f s16le", "pcm");
    const std::string bytes = Orvik::Test::readFile(path);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    const std::string command = "ffmpeg -v error -threads 1 -f s16le -ar 16000 -ac 1 -i '" + path
        + "' -c:a aac -b:a " + std::to_string(bitRate) + " -aac_ms 0 -f adts - </dev/null >/dev/null";
    double oursTotal = 0;
    double ffmpegTotal = 0;
    double libavTotal = 0;
    size_t oursBytes = 0;
    size_t libavBytes = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        oursBytes = wrapperEncode(pcm);
        const double elapsed = secondsSince(start);
        oursTotal += elapsed;
        // Only the wrapper's time becomes the benchmark's own time; the other two appear in the
        // counters alone.
        state.SetIterationTime(elapsed);
        start = Clock::now();
        // This time includes starting the process and reading the file, which the other two do not
        // pay for.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        ffmpegTotal += secondsSince(start);
        start = Clock::now();
        libavBytes = libavEncode(pcm);
        libavTotal += secondsSince(start);
    }
    // When ffmpeg fails in the first pass, two totals are still 0 and the ratios below would mean
    // nothing.
    if (oursTotal <= 0 || ffmpegTotal <= 0 || libavTotal <= 0) {
        return;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = oursTotal / runs * 1000;
    state.counters["ffmpeg_ms"] = ffmpegTotal / runs * 1000;
    state.counters["libav_ms"] = libavTotal / runs * 1000;
    state.counters["ours_bytes"] = static_cast<double>(oursBytes);
    state.counters["libav_bytes"] = static_cast<double>(libavBytes);
    // Above 1: the wrapper is faster.
    state.counters["ffmpeg_over_ours"] = ffmpegTotal / oursTotal;
    state.counters["libav_over_ours"] = libavTotal / oursTotal;
}

BENCHMARK(BM_AacWrapperVsFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
