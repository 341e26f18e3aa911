/*
 * Maps a decoded frame onto a BGRA picture of a given size: render works out which part of the
 * frame the view shows and where it lands, blacks out the rest, and has libswscale crop, scale and
 * convert in one call. convertFrame covers the same-size change of pixel format. Both take colour
 * matrix and range from the frame through setColourDetails. render keeps its SwsContext between
 * calls, with the shape and colour it was set up for, so one CVideoRender must not be used by two
 * threads at once; convertFrame keeps nothing.
 */
#include "platform/vxplay/VideoRender.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace Orvik {
namespace VxPlay {

namespace {

// The same filter as ffmpeg's own conversions, so that a picture at the
// video's size equals ffmpeg's decode to the bit.
constexpr int kScaleFlags = SWS_BICUBIC;

// Colour matrix and range as the frame tells them.
void setColourDetails(SwsContext* context, const AVFrame* frame)
{
    int* inverse = nullptr;
    int* table = nullptr;
    int sourceRange = 0;
    int destinationRange = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    // The setter replaces all values at once, so the current ones are read first and only the
    // source's matrix and range are changed. A negative answer means the context has no such
    // details, and it stays as it is.
    if (sws_getColorspaceDetails(context, &inverse, &sourceRange, &table, &destinationRange, &brightness, &contrast,
                                 &saturation) < 0) {
        return;
    }
    // libswscale numbers its matrices as AVColorSpace does (BT.709 is 1 in both), so the frame's
    // value can be used directly.
    int space = frame->colorspace != AVCOL_SPC_UNSPECIFIED ? frame->colorspace : SWS_CS_DEFAULT;
    const int* coefficients = sws_getCoefficients(space);
    // Only ever raised to full range: a YUVJ source has it set by its pixel format already, and an
    // unspecified range must not clear that.
    if (frame->color_range == AVCOL_RANGE_JPEG) {
        sourceRange = 1;
    }
    sws_setColorspaceDetails(context, coefficients, sourceRange, table, destinationRange, brightness, contrast,
                             saturation);
}

// Points planes at pixel (x, y) of frame; x and y are multiples of the chroma subsampling.
void cropPlanes(const AVFrame* frame, int x, int y, const uint8_t* planes[4])
{
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    bool seen[4] = {};
    for (int i = 0; i < 4; ++i) {
        planes[i] = frame->data[i];
    }
    for (int c = 0; c < descriptor->nb_components; ++c) {
        const AVComponentDescriptor& component = descriptor->comp[c];
        // Components sharing a plane need one start. In NV12 both chroma components lie in plane 1
        // with step 2, so x = 6 gives px = 3 and byte offset 6.
        if (seen[component.plane]) {
            continue;
        }
        seen[component.plane] = true;
        bool chroma = (c == 1 || c == 2) && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0;
        int px = chroma ? x >> descriptor->log2_chroma_w : x;
        int py = chroma ? y >> descriptor->log2_chroma_h : y;
        planes[component.plane] =
            frame->data[component.plane] + static_cast<ptrdiff_t>(py) * frame->linesize[component.plane] +
            static_cast<ptrdiff_t>(px) * component.step;
    }
}

// The size must be a multiple of 4, which render's resize ensures; otherwise the last copy would
// run past the end.
void paintBlack(std::vector<uint8_t>& picture)
{
    static const uint8_t black[4] = {0, 0, 0, 0xFF};
    for (size_t i = 0; i < picture.size(); i += 4) {
        std::memcpy(&picture[i], black, 4);
    }
}

} // namespace

CVideoRender::~CVideoRender()
{
    sws_freeContext(m_context);
}

bool CVideoRender::render(const AVFrame* frame, const ViewTransform& view, int width, int height,
                          std::vector<uint8_t>& picture)
{
    picture.resize(static_cast<size_t>(width) * height * 4);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (descriptor == nullptr || frame->width <= 0 || frame->height <= 0 || view.scale <= 0.0f) {
        return false;
    }
    // With scale 2 and no shift, a 1920 x 1080 frame spans -2 to 2 and is clipped to -1 to 1. On a
    // 960 x 540 sink the destination is all of it, and the source columns run from 1/4 * 1920 =
    // 480 to 3/4 * 1920 = 1440.
    const double s = view.scale;
    // The part of the view the picture covers, in view units.
    const double left = std::max(-1.0, view.tx - s);
    const double right = std::min(1.0, view.tx + s);
    const double top = std::min(1.0, view.ty + s);
    const double bottom = std::max(-1.0, view.ty - s);
    if (left >= right || bottom >= top) {
        paintBlack(picture);
        return true;
    }
    // The destination rectangle in the sink's pixels.
    int dx0 = static_cast<int>(std::lround((left + 1.0) / 2.0 * width));
    int dx1 = static_cast<int>(std::lround((right + 1.0) / 2.0 * width));
    // The view's y points up but rows count down, so top = 1 becomes row 0.
    int dy0 = static_cast<int>(std::lround((1.0 - top) / 2.0 * height));
    int dy1 = static_cast<int>(std::lround((1.0 - bottom) / 2.0 * height));
    // The source rectangle in the picture's pixels; its corner on the chroma grid.
    const int alignX = 1 << descriptor->log2_chroma_w;
    const int alignY = 1 << descriptor->log2_chroma_h;
    int sx0 = static_cast<int>(std::floor((left - (view.tx - s)) / (2.0 * s) * frame->width));
    int sx1 = static_cast<int>(std::lround((right - (view.tx - s)) / (2.0 * s) * frame->width));
    int sy0 = static_cast<int>(std::floor((view.ty + s - top) / (2.0 * s) * frame->height));
    int sy1 = static_cast<int>(std::lround((view.ty + s - bottom) / (2.0 * s) * frame->height));
    // Rounded down to the chroma grid: with 4:2:0, column 481 becomes 480. An odd start would
    // shift colour against brightness.
    sx0 = std::max(0, sx0 / alignX * alignX);
    sy0 = std::max(0, sy0 / alignY * alignY);
    sx1 = std::min(frame->width, sx1);
    sy1 = std::min(frame->height, sy1);
    const int sourceWidth = sx1 - sx0;
    const int sourceHeight = sy1 - sy0;
    const int destinationWidth = dx1 - dx0;
    const int destinationHeight = dy1 - dy0;
    // Rounding can leave nothing to draw: scale 0.001 on a 960 wide sink puts both edges at column
    // 480. libswscale cannot take an empty size, so the result is plain black.
    if (sourceWidth <= 0 || sourceHeight <= 0 || destinationWidth <= 0 || destinationHeight <= 0) {
        paintBlack(picture);
        return true;
    }
    // Black where the picture does not reach.
    if (dx0 > 0 || dy0 > 0 || dx1 < width || dy1 < height) {
        paintBlack(picture);
    }
    const int shape[5] = {sourceWidth, sourceHeight, frame->format, destinationWidth, destinationHeight};
    // A context made afresh may sit where the old one was: its shape tells.
    const bool fresh = std::memcmp(shape, m_shape, sizeof shape) != 0;
    std::memcpy(m_shape, shape, sizeof shape);
    m_context = sws_getCachedContext(m_context, sourceWidth, sourceHeight, static_cast<AVPixelFormat>(frame->format),
                                     destinationWidth, destinationHeight, AV_PIX_FMT_BGRA, kScaleFlags, nullptr,
                                     nullptr, nullptr);
    if (m_context == nullptr) {
        return false;
    }
    // A new context starts with default colours, and a stream may change its matrix or range while
    // its size stays the same; either case needs the details set again.
    if (fresh || frame->colorspace != m_colourSpace || frame->color_range != m_colourRange) {
        setColourDetails(m_context, frame);
        m_colourSpace = frame->colorspace;
        m_colourRange = frame->color_range;
    }
    const uint8_t* source[4];
    cropPlanes(frame, sx0, sy0, source);
    // Starts at the rectangle's first pixel while the stride stays a full sink row, so the border
    // keeps its black. Scale 0.5 on 960 x 540 gives dx0 = 240 and dy0 = 135, an offset of (135 *
    // 960 + 240) * 4 = 519360 bytes.
    uint8_t* destination[4] = {picture.data() + (static_cast<size_t>(dy0) * width + dx0) * 4, nullptr, nullptr,
                               nullptr};
    int destinationStride[4] = {width * 4, 0, 0, 0};
    return sws_scale(m_context, source, frame->linesize, 0, sourceHeight, destination, destinationStride) > 0;
}

// out must come without a buffer, as one is allocated here. After a failed conversion that buffer
// stays with out and goes when its owner frees the frame.
bool convertFrame(const AVFrame* frame, int format, AVFrame* out)
{
    out->format = format;
    out->width = frame->width;
    out->height = frame->height;
    if (av_frame_get_buffer(out, 0) < 0) {
        return false;
    }
    SwsContext* context = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                         frame->width, frame->height, static_cast<AVPixelFormat>(format), kScaleFlags,
                                         nullptr, nullptr, nullptr);
    if (context == nullptr) {
        return false;
    }
    setColourDetails(context, frame);
    bool done = sws_scale(context, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize) > 0;
    sws_freeContext(context);
    return done;
}

} // namespace VxPlay
} // namespace Orvik
