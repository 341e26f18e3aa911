/*
 * Turns one decoded frame into an image file: the path's extension picks encoder and pixel format,
 * convertFrame brings the frame into that format, libavcodec compresses it into one packet, and
 * the packet's bytes become the file. The libav objects and the FILE sit in unique_ptrs with their
 * own deleters, so an early error return releases what was made so far. The target path changes
 * only in the final rename, so a failed encode leaves an existing picture there as it was.
 */
#include "platform/vxplay/Snapshot.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "platform/vxplay/VideoRender.h"
#include "platform/vxplay/VxPlay.h"

namespace Orvik {
namespace VxPlay {

namespace {

struct ImageKind {
    const char* extension;
    AVCodecID codec;
    AVPixelFormat format;
};

const ImageKind imageKinds[] = {
    // Full chroma: a viewer's own upsampling of subsampled colour differs
    // from ours at every sharp edge.
    {".jpg", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ444P},
    {".jpeg", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ444P},
    {".png", AV_CODEC_ID_PNG, AV_PIX_FMT_RGB24},
    {".bmp", AV_CODEC_ID_BMP, AV_PIX_FMT_BGR24},
};

// Compares from the last dot on, ignoring case: "a.b.PNG" gives ".PNG" and matches. With the last
// dot in a directory name, "/a.d/pic" gives ".d/pic", which matches no row.
const ImageKind* kindOf(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) {
        return nullptr;
    }
    for (const ImageKind& kind : imageKinds) {
        if (strcasecmp(dot, kind.extension) == 0) {
            return &kind;
        }
    }
    return nullptr;
}

struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FileClose {
    void operator()(FILE* file) const { fclose(file); }
};

} // namespace

int writeSnapshot(const AVFrame* frame, const char* path)
{
    const ImageKind* kind = path != nullptr ? kindOf(path) : nullptr;
    if (kind == nullptr) {
        return PLAY_ERR_PARAMETER;
    }
    const AVCodec* codec = avcodec_find_encoder(kind->codec);
    std::unique_ptr<AVCodecContext, CodecContextFree> context(codec != nullptr ? avcodec_alloc_context3(codec)
                                                                                : nullptr);
    std::unique_ptr<AVFrame, FrameFree> picture(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (context == nullptr || picture == nullptr || packet == nullptr) {
        return PLAY_ERR_MEMORY;
    }
    context->width = frame->width;
    context->height = frame->height;
    context->pix_fmt = kind->format;
    context->time_base = AVRational{1, 25};
    if (kind->codec == AV_CODEC_ID_MJPEG) {
        // Fine quantisers: a snapshot is looked at closely.
        context->flags |= AV_CODEC_FLAG_QSCALE;
        // The encoder counts quality in lambda units, so quantiser 2 becomes 2 * 118 = 236.
        context->global_quality = FF_QP2LAMBDA * 2;
        context->color_range = AVCOL_RANGE_JPEG;
    }
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return PLAY_ERR_FILE;
    }
    if (kind->format != AV_PIX_FMT_YUVJ444P) {
        if (!convertFrame(frame, kind->format, picture.get())) {
            return PLAY_ERR_FILE;
        }
    } else {
        // Through the RGB picture the sinks get: the colour of every pixel
        // as shown, only its matrix changed.
        std::unique_ptr<AVFrame, FrameFree> rgb(av_frame_alloc());
        if (rgb == nullptr || !convertFrame(frame, AV_PIX_FMT_RGB24, rgb.get()) ||
            !convertFrame(rgb.get(), kind->format, picture.get())) {
            return PLAY_ERR_FILE;
        }
    }
    // With AV_CODEC_FLAG_QSCALE the MJPEG encoder takes its quantiser from the frame, so the
    // context's value has to be copied here.
    picture->quality = context->global_quality;
    // The null frame starts the flush, so the encoder hands out its packet now instead of asking
    // for more input.
    if (avcodec_send_frame(context.get(), picture.get()) < 0 || avcodec_send_frame(context.get(), nullptr) < 0 ||
        avcodec_receive_packet(context.get(), packet.get()) < 0) {
        return PLAY_ERR_FILE;
    }
    // Written beside the target and renamed, so that no reader sees half a picture.
    const std::string partial = std::string(path) + ".part";
    std::unique_ptr<FILE, FileClose> file(fopen(partial.c_str(), "wb"));
    if (file == nullptr) {
        return PLAY_ERR_FILE;
    }
    bool written = fwrite(packet->data, 1, static_cast<size_t>(packet->size), file.get()) ==
                   static_cast<size_t>(packet->size);
    // Buffered bytes may reach the disk only in fclose, so a full disk can first show here.
    // release() keeps the deleter from closing twice, and fclose stands first in the && so that it
    // runs after a short write too.
    written = fclose(file.release()) == 0 && written;
    if (!written || rename(partial.c_str(), path) != 0) {
        remove(partial.c_str());
        return PLAY_ERR_FILE;
    }
    return PLAY_NOERROR;
}

} // namespace VxPlay
} // namespace Orvik
