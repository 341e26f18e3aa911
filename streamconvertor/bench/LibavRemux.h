// What the converter benchmarks share: ffmpeg's "-c copy" in process, the
// like-for-like figure beside the command.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <string>

namespace Orvik {
namespace StreamConvertor {
namespace Bench {

// "-c copy" in process: every packet of the input into a file of the format.
inline bool libavRemux(const std::string& from, const std::string& to, const char* format = "mp4")
{
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, from.c_str(), nullptr, nullptr) != 0) {
        return false;
    }
    avformat_find_stream_info(input, nullptr);
    AVFormatContext* output = nullptr;
    bool ok = avformat_alloc_output_context2(&output, nullptr, format, to.c_str()) >= 0;
    for (unsigned i = 0; ok && i < input->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(output, nullptr);
        avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar);
        stream->codecpar->codec_tag = 0;
        stream->time_base = input->streams[i]->time_base;
    }
    ok = ok && avio_open(&output->pb, to.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(output, nullptr) >= 0;
    AVPacket* packet = av_packet_alloc();
    while (ok && av_read_frame(input, packet) == 0) {
        av_packet_rescale_ts(
            packet, input->streams[packet->stream_index]->time_base, output->streams[packet->stream_index]->time_base);
        ok = av_interleaved_write_frame(output, packet) >= 0;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    ok = ok && av_write_trailer(output) >= 0;
    if (output != nullptr) {
        avio_closep(&output->pb);
        avformat_free_context(output);
    }
    avformat_close_input(&input);
    return ok;
}

} // namespace Bench
} // namespace StreamConvertor
} // namespace Orvik
