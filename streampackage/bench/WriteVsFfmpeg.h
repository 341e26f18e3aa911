// What the writer benchmarks share: a clip's packets held in memory,
// libavformat's muxer over them as "-c copy" runs it, and the run that times
// our writer beside the peer command and that muxer and prints all three.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
}

#include "streampackage/tests/PackageRig.h"

namespace Orvik {
namespace StreamPackage {
namespace Bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The clip's packets as libavformat reads them, and their streams.
struct HeldPackets {
    AVFormatContext* input = nullptr;
    std::vector<AVPacket*> packets;
    explicit HeldPackets(const std::string& clipPath)
    {
        if (avformat_open_input(&input, clipPath.c_str(), nullptr, nullptr) != 0) {
            return;
        }
        avformat_find_stream_info(input, nullptr);
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(input, packet) == 0) {
            packets.push_back(av_packet_clone(packet));
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
};

// libavformat's muxer of the format over the held packets, as "-c copy"
// runs it; without audio when asked. AVI takes H.264 in start-code form, as
// our writer stores it: the video goes through h264_mp4toannexb first.
inline bool libavMux(const HeldPackets& held, const char* format, bool audio, const std::string& path)
{
    const bool annexB = std::string(format) == "avi";
    AVBSFContext* bsf = nullptr;
    AVFormatContext* output = nullptr;
    if (avformat_alloc_output_context2(&output, nullptr, format, path.c_str()) < 0) {
        return false;
    }
    std::vector<int> map(held.input->nb_streams, -1);
    for (unsigned i = 0; i < held.input->nb_streams; ++i) {
        if (!audio && held.input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            continue;
        }
        map[i] = static_cast<int>(output->nb_streams);
        AVStream* stream = avformat_new_stream(output, nullptr);
        avcodec_parameters_copy(stream->codecpar, held.input->streams[i]->codecpar);
        stream->codecpar->codec_tag = 0;
        stream->time_base = held.input->streams[i]->time_base;
        if (annexB && held.input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf) < 0) {
                avformat_free_context(output);
                return false;
            }
            avcodec_parameters_copy(bsf->par_in, held.input->streams[i]->codecpar);
            bsf->time_base_in = held.input->streams[i]->time_base;
            av_bsf_init(bsf);
            avcodec_parameters_copy(stream->codecpar, bsf->par_out);
            stream->codecpar->codec_tag = 0;
        }
    }
    bool ok = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(output, nullptr) >= 0;
    AVPacket* packet = av_packet_alloc();
    for (size_t i = 0; ok && i < held.packets.size(); ++i) {
        int to = map[held.packets[i]->stream_index];
        if (to < 0) {
            continue;
        }
        av_packet_ref(packet, held.packets[i]);
        av_packet_rescale_ts(packet, held.input->streams[packet->stream_index]->time_base,
                             output->streams[to]->time_base);
        packet->stream_index = to;
        if (bsf != nullptr && output->streams[to]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            ok = av_bsf_send_packet(bsf, packet) >= 0;
            while (ok && av_bsf_receive_packet(bsf, packet) == 0) {
                packet->stream_index = to;
                ok = av_interleaved_write_frame(output, packet) >= 0;
            }
            continue;
        }
        ok = av_interleaved_write_frame(output, packet) >= 0;
    }
    av_packet_free(&packet);
    av_bsf_free(&bsf);
    ok = ok && av_write_trailer(output) >= 0;
    avio_closep(&output->pb);
    avformat_free_context(output);
    return ok;
}

// Our writer of the type over the clip, beside the peer command (ffmpeg's
// "-c copy" from clipPath into the format unless one is given; a given one
// gets "-o" and the output path) and libavformat's muxer over the held
// packets. Each run times all three; our time is the iteration's.
inline void writeVsPeer(benchmark::State& state, const Rig::SourceClip& clip, const std::string& clipPath,
                        const HeldPackets& held, int type, const char* format, bool audio, std::string command = "")
{
    const std::string dir = STREAMSVR_RIG_CACHE;
    const std::string ours = dir + "/bench-ours." + format;
    const std::string theirs = dir + "/bench-ffmpeg." + format;
    if (command.empty()) {
        command = "ffmpeg -v error -y -i '" + clipPath + "' -c copy " + (audio ? "" : "-an ")
            + (std::string(format) == "avi" ? "-bsf:v h264_mp4toannexb " : "") + "-f " + format + " '" + theirs
            + "' </dev/null";
    } else {
        command += " -o '" + theirs + "'";
    }
    double oursTotal = 0, ffmpegTotal = 0, libavTotal = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (Rig::writeClip(clip, type, 0, ours) != 0) {
            state.SkipWithError("writing failed");
            break;
        }
        double elapsed = secondsSince(start);
        oursTotal += elapsed;
        state.SetIterationTime(elapsed);
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        ffmpegTotal += secondsSince(start);
        start = Clock::now();
        if (!libavMux(held, format, audio, theirs)) {
            state.SkipWithError("libavformat failed");
            break;
        }
        libavTotal += secondsSince(start);
    }
    double runs = static_cast<double>(state.iterations());
    state.counters["frames"] = static_cast<double>(clip.frames.size());
    state.counters["ours_ms"] = oursTotal / runs * 1000;
    // With a given command, the figure is that command's.
    state.counters["ffmpeg_ms"] = ffmpegTotal / runs * 1000;
    state.counters["libav_ms"] = libavTotal / runs * 1000;
    state.counters["ffmpeg_over_ours"] = ffmpegTotal / oursTotal;
    state.counters["libav_over_ours"] = libavTotal / oursTotal;
    state.SetBytesProcessed(static_cast<int64_t>(Test::fileSize(ours)) * state.iterations());
}

} // namespace Bench
} // namespace StreamPackage
} // namespace Orvik
