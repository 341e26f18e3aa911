// What the files of CPlayPort share: the decode thread's state, the deleters
// of what it holds, and the setter of the callback slots. Only those files
// include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "platform/framesplit/FrameSplit.h"
#include "platform/vxplay/PlayPort.h"
#include "platform/vxplay/VideoRender.h"

namespace Orvik {
namespace VxPlay {

struct SplitClose {
    void operator()(FrameSplitParser* parser) const { FrameSplit_Close(parser); }
};
struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// What a picture's frame header said, found again by the packet's position
// once the decoder hands the picture out (in display order).
struct FrameMeta {
    uint32_t sequence = 0;
    uint32_t dateTime = 0;
    bool key = false;
    uint64_t seeks = 0; // the port's seek count when the packet was sent
};
constexpr size_t kMetaRing = 256;

// The decode thread's own state; it ends with the thread.
struct DecodeState {
    std::unique_ptr<FrameSplitParser, SplitClose> splitter;
    std::vector<uint8_t> pending;
    size_t pendingFed = 0;
    // When the block being split came in: the frames it completes arrived then.
    CPlayPort::Clock::time_point arrival;
    FrameSplitInfo frame{};

    std::unique_ptr<AVCodecContext, CodecContextFree> decoder;
    int codecCode = -1;
    int frameRate = 0;
    std::unique_ptr<AVPacket, PacketFree> packet;
    std::unique_ptr<AVFrame, FrameFree> picture;
    FrameMeta meta[kMetaRing];
    int64_t metaCount = 0;

    bool waitKey = true;
    bool haveSequence = false;
    uint32_t lastSequence = 0;
    bool haveStamp = false;
    uint16_t lastStamp = 0;
    int64_t stamp = 0;

    // The port's seeks served: what the splitter and the decoder hold came after them.
    uint64_t seeks = 0;

    CVideoRender render;
    std::vector<uint8_t> bgra;
    std::vector<uint8_t> fisheyeSource;
    bool fisheyeReported = false;

    // The audio decoder and the format record it was opened for.
    std::unique_ptr<AVCodecContext, CodecContextFree> audioDecoder;
    uint32_t audioFormat = 0;
    bool audioFailed = false;
    std::unique_ptr<AVFrame, FrameFree> sound;

    // Splits the next frame out of what was fed; false when more input is needed.
    bool nextFrame();

    // The frame time in ms, continued across the 16-bit wrap; frames out of
    // order (B frames) step back.
    int64_t unwrap(uint16_t value);

    bool openDecoder(int code);

    // format: the audio format record's channels, codec and rate codes.
    bool openAudioDecoder(uint32_t format);
};

// A callback of a reserved port, open or not.
template <typename Slot, typename Function>
int CPlayPort::setCallBack(Slot& slot, Function function, void* user)
{
    ViewTransform ignored;
    if (!view(ignored)) {
        return fail(PLAY_ERR_PORT);
    }
    slot.set(function, user);
    return fail(PLAY_NOERROR);
}

} // namespace VxPlay
} // namespace Orvik
