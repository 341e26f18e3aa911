// Test helpers of the packager: ffmpeg clips, their packets read by
// libavformat and turned into the frames a stream parser hands on (H.264 in
// start-code form, AAC with ADTS headers, MPEG-4 with its configuration in
// key frames, G.711, PCM and MPEG audio as they stand), and a file sink that writes every output piece at its offset.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "streampackage/StreamPackageAPI.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamPackage {
namespace Rig {

// Two seconds of mono AAC in ADTS framing; copied into the clips so that they
// carry no encoder delay, as a camera's audio does not.
inline std::string adtsAudio(int seconds = 3)
{
    return StreamSvr::Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds)
                                    + " -c:a aac",
                                "aac");
}

// H.264 with B-frames (and the parameter sets in every key frame) + AAC.
inline std::string h264AacClip(const std::string& size = "320x240", int seconds = 2)
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=" + size + ":rate=25 -i " + adtsAudio(seconds + 1) + " -t "
                                    + std::to_string(seconds)
                                    + " -c:v libx264 -profile:v main -bf 3 -g 25 -x264-params repeat-headers=1"
                                      " -pix_fmt yuv420p -c:a copy -video_track_timescale 90000 -shortest",
                                "mp4");
}

// MPEG-4 Part 2 + AAC; "-bug ms" leaves the group-of-VOP header out of key
// frames, so that the configuration is all the writer takes from them.
inline std::string mpeg4AacClip()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -i " + adtsAudio()
                                    + " -t 2 -c:v mpeg4 -bug ms -g 25 -c:a copy -video_track_timescale 90000 -shortest",
                                "mp4");
}

// Motion JPEG + AAC.
inline std::string mjpegAacClip()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -i " + adtsAudio()
                                    + " -t 2 -c:v mjpeg -q:v 5 -c:a copy -video_track_timescale 90000 -shortest",
                                "mp4");
}

struct SourceFrame {
    int frameType = 0; // 1 video, 2 audio
    bool key = false;
    std::string body;
    uint32_t timestamp = 0;
};

struct SourceClip {
    int videoCodec = 0; // encode type: 2 H.264, 12 H.265, 1 MPEG-4, 3 MJPEG
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    int audioCodec = 26; // encode type: 26 AAC in ADTS, 14 A-law, 16 PCM, 31 MPEG audio
    std::vector<SourceFrame> frames;
};

namespace Detail {

inline std::string annexB(const AVPacket& packet)
{
    std::string out;
    int at = 0;
    while (at + 4 <= packet.size) {
        uint32_t length = uint32_t(packet.data[at]) << 24 | uint32_t(packet.data[at + 1]) << 16
            | uint32_t(packet.data[at + 2]) << 8 | packet.data[at + 3];
        at += 4;
        if (length > uint32_t(packet.size - at)) {
            break;
        }
        out.append("\0\0\0\1", 4);
        out.append(reinterpret_cast<const char*>(packet.data + at), length);
        at += static_cast<int>(length);
    }
    return out;
}

inline std::string adts(const AVPacket& packet, const AVCodecParameters& audio)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    int index = 0;
    while (index < 12 && rates[index] != audio.sample_rate) {
        ++index;
    }
    int channels = audio.ch_layout.nb_channels;
    uint32_t length = static_cast<uint32_t>(packet.size) + 7;
    uint8_t header[7] = {0xFF,
                         0xF1,
                         static_cast<uint8_t>(1 << 6 | index << 2 | channels >> 2),
                         static_cast<uint8_t>((channels & 3) << 6 | length >> 11),
                         static_cast<uint8_t>(length >> 3),
                         static_cast<uint8_t>((length & 7) << 5 | 0x1F),
                         0xFC};
    return std::string(reinterpret_cast<const char*>(header), 7)
        + std::string(reinterpret_cast<const char*>(packet.data), packet.size);
}

} // namespace Detail

// The clip's packets in file order as stream frames; MPEG-4 configuration
// before every key frame or only the first.
inline SourceClip readClip(const std::string& path, bool configInEveryKey = true)
{
    SourceClip clip;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) != 0) {
        return clip;
    }
    avformat_find_stream_info(context, nullptr);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) == 0) {
        const AVStream* stream = context->streams[packet->stream_index];
        const AVCodecParameters& par = *stream->codecpar;
        SourceFrame frame;
        frame.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : 0;
        frame.timestamp = static_cast<uint32_t>(av_rescale_q(pts, stream->time_base, AVRational {1, 1000}));
        if (par.codec_type == AVMEDIA_TYPE_VIDEO) {
            frame.frameType = 1;
            clip.width = static_cast<uint32_t>(par.width);
            clip.height = static_cast<uint32_t>(par.height);
            if (par.codec_id == AV_CODEC_ID_H264 || par.codec_id == AV_CODEC_ID_HEVC) {
                clip.videoCodec = par.codec_id == AV_CODEC_ID_HEVC ? 12 : 2;
                frame.body = Detail::annexB(*packet);
            } else if (par.codec_id == AV_CODEC_ID_MJPEG) {
                clip.videoCodec = 3;
                frame.body.assign(reinterpret_cast<const char*>(packet->data), packet->size);
            } else {
                clip.videoCodec = 1;
                // A camera sends the configuration in band before each key frame.
                bool first = clip.frames.empty() || std::none_of(clip.frames.begin(), clip.frames.end(),
                                                                  [](const SourceFrame& f) { return f.frameType == 1; });
                if (frame.key && (configInEveryKey || first)) {
                    frame.body.assign(reinterpret_cast<const char*>(par.extradata), par.extradata_size);
                }
                frame.body.append(reinterpret_cast<const char*>(packet->data), packet->size);
            }
        } else if (par.codec_type == AVMEDIA_TYPE_AUDIO) {
            frame.frameType = 2;
            clip.sampleRate = static_cast<uint32_t>(par.sample_rate);
            clip.channels = static_cast<uint32_t>(par.ch_layout.nb_channels);
            if (par.codec_id == AV_CODEC_ID_PCM_ALAW || par.codec_id == AV_CODEC_ID_PCM_S16LE) {
                clip.audioCodec = par.codec_id == AV_CODEC_ID_PCM_ALAW ? 14 : 16;
                frame.body.assign(reinterpret_cast<const char*>(packet->data), packet->size);
            } else if (par.codec_id == AV_CODEC_ID_MP2 || par.codec_id == AV_CODEC_ID_MP3) {
                clip.audioCodec = 31;
                frame.body.assign(reinterpret_cast<const char*>(packet->data), packet->size);
            } else {
                frame.body = Detail::adts(*packet, par);
            }
        }
        if (frame.frameType != 0) {
            clip.frames.push_back(std::move(frame));
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return clip;
}

inline SG_FRAME_INFO frameRecord(const SourceClip& clip, const SourceFrame& source)
{
    SG_FRAME_INFO frame {};
    frame.size = sizeof(frame);
    frame.body = reinterpret_cast<const uint8_t*>(source.body.data());
    frame.bodyLength = static_cast<uint32_t>(source.body.size());
    frame.frameType = source.frameType;
    frame.timestamp = source.timestamp;
    if (source.frameType == 1) {
        frame.subType = source.key ? 0 : 1;
        frame.encodeType = clip.videoCodec;
        frame.width = clip.width;
        frame.height = clip.height;
        frame.frameRate = 25;
    } else {
        frame.encodeType = clip.audioCodec;
        frame.sampleRate = clip.sampleRate;
        frame.channels = clip.channels;
        frame.bitsPerSample = 16;
    }
    return frame;
}

// Writes every piece at its offset into a file.
class CFileSink {
public:
    explicit CFileSink(const std::string& path) : m_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
    ~CFileSink()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    CFileSink(const CFileSink&) = delete;
    CFileSink& operator=(const CFileSink&) = delete;

    static void output(SG_OUTPUT_INFO* info, void* user)
    {
        CFileSink* sink = static_cast<CFileSink*>(user);
        ssize_t written = pwrite(sink->m_fd, info->data, info->length, static_cast<off_t>(info->offset));
        info->length = written > 0 ? static_cast<uint32_t>(written) : 0;
    }
    SG_CREATE_PARAM param()
    {
        SG_CREATE_PARAM param {};
        param.size = sizeof(param);
        param.user = this;
        param.output = output;
        return param;
    }

private:
    int m_fd;
};

// Writes the clip's frames through the SG_* API into a file; 0 or the first
// result that was not 0.
inline int writeClip(const SourceClip& clip, int type, uint32_t reserve, const std::string& path)
{
    CFileSink sink(path);
    SG_CREATE_PARAM param = sink.param();
    SG_HANDLE handle = SG_CreatePackage(type, &param);
    if (handle == nullptr) {
        return -1;
    }
    SG_START_PARAM start {};
    start.size = sizeof(start);
    start.preHeaderLength = reserve;
    int result = SG_Start(handle, &start);
    for (size_t i = 0; result == 0 && i < clip.frames.size(); ++i) {
        SG_FRAME_INFO frame = frameRecord(clip, clip.frames[i]);
        result = SG_InputFrame(handle, &frame);
    }
    if (result == 0) {
        result = SG_Stop(handle, 0);
    }
    SG_DestroyPackage(handle);
    return result;
}

} // namespace Rig
} // namespace StreamPackage
} // namespace Orvik
