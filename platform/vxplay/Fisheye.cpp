/*
 * Locates the bright disc of a fisheye picture and computes flat views from it. findFisheyeCircle
 * measures the disc in the luma plane; dewarpFisheye takes that circle and a picture with four
 * bytes per pixel, and follows a ray from each output pixel back into the source. The two share no
 * state, but the circle is in pixels, so the source must have the scale of the measured frame.
 */
#include "platform/vxplay/Fisheye.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace Orvik {
namespace VxPlay {

namespace {

// Luma at or below this is black (limited range black is 16).
constexpr int kDark = 40;

} // namespace

bool findFisheyeCircle(const AVFrame* frame, FisheyeCircle& circle)
{
    // The scan needs one byte per luma sample, side by side. Planar YUV and NV12 qualify; packed
    // YUYV, with a step of 2, does not.
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (format == nullptr || (format->flags & AV_PIX_FMT_FLAG_RGB) != 0 || format->comp[0].depth != 8 ||
        format->comp[0].step != 1 || frame->width < 32 || frame->height < 32) {
        return false;
    }
    const uint8_t* luma = frame->data[0];
    const int stride = frame->linesize[0];
    const int width = frame->width;
    const int height = frame->height;
    auto lit = [&](int x, int y) { return luma[static_cast<ptrdiff_t>(y) * stride + x] > kDark; };
    // The corners of a disc's bounding square lie outside it.
    const int corner = std::max(2, std::min(width, height) / 16);
    // Mirrored coordinates test the four corners in one pass. At 1920x1080 each is 67 pixels
    // square, and one lit pixel rules the disc out.
    for (int y = 0; y < corner; ++y) {
        for (int x = 0; x < corner; ++x) {
            if (lit(x, y) || lit(width - 1 - x, y) || lit(x, height - 1 - y) || lit(width - 1 - x, height - 1 - y)) {
                return false;
            }
        }
    }
    // The limits start inside out, so the first lit pixel sets all four, and right stays -1 in a
    // dark picture.
    int left = width;
    int right = -1;
    int top = height;
    int bottom = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (lit(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    // Small lit areas are not taken for a disc: at 1920x1080 it must span 480 by 270 pixels.
    if (right < 0 || right - left < width / 4 || bottom - top < height / 4) {
        return false;
    }
    circle.width = width;
    circle.height = height;
    // Both edges are inclusive, hence the +1: 420 to 1499 gives centre 960 and radius 540. The
    // larger extent sets the radius, so a disc cut off at top and bottom keeps its size.
    circle.originX = (left + right + 1) / 2;
    circle.originY = (top + bottom + 1) / 2;
    circle.radius = (std::max(right - left, bottom - top) + 1) / 2;
    return true;
}

void dewarpFisheye(const uint8_t* source, int sourceWidth, int sourceHeight, const FisheyeCircle& circle,
                   const FisheyeView& view, int width, int height, std::vector<uint8_t>& out)
{
    // Pixels skipped below stay zero in all four bytes. Source rows must be packed without
    // padding, and fieldDegrees must be below 180 for the tangent to make sense.
    out.assign(static_cast<size_t>(width) * height * 4, 0);
    const double pi = std::acos(-1.0);
    // Half the field in radians: 90 degrees gives tan 45 = 1. The height follows the aspect ratio,
    // so 640x480 gets 0.75.
    const double spanX = std::tan(view.fieldDegrees * pi / 360.0);
    const double spanY = spanX * height / width;
    const double yaw = view.yawDegrees * pi / 180.0;
    const double cosYaw = std::cos(yaw);
    const double sinYaw = std::sin(yaw);
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            // The ray through the pixel (x right, y down, z forward), turned.
            const double x0 = spanX * (2.0 * (i + 0.5) / width - 1.0);
            const double y = spanY * (2.0 * (j + 0.5) / height - 1.0);
            // Turns the ray about the vertical axis: at yaw 90 the centre ray (0, 0, 1) becomes
            // (1, 0, 0).
            const double x = x0 * cosYaw + sinYaw;
            const double z = -x0 * sinYaw + cosYaw;
            const double off = std::hypot(x, y);
            const double theta = std::atan2(off, z);
            // The distance from the centre grows evenly with the angle off the axis: 45 degrees
            // lies at half the radius, 90 at the rim.
            const double r = theta / (pi / 2.0) * circle.radius;
            // A ray along the axis has no direction to divide by and maps to the centre. The 0.5
            // converts from pixel edges to pixel centres.
            const double u = off > 0.0 ? circle.originX + x / off * r - 0.5 : circle.originX - 0.5;
            const double v = off > 0.0 ? circle.originY + y / off * r - 0.5 : circle.originY - 0.5;
            if (theta > pi / 2.0 || u < 0.0 || v < 0.0 || u > sourceWidth - 1 || v > sourceHeight - 1) {
                continue;
            }
            // Stops one short of the last column so that a right neighbour exists; at the very
            // edge fu becomes 1 and picks that column.
            const int u0 = std::min(static_cast<int>(u), sourceWidth - 2);
            const int v0 = std::min(static_cast<int>(v), sourceHeight - 2);
            const double fu = u - u0;
            const double fv = v - v0;
            const uint8_t* p = source + (static_cast<size_t>(v0) * sourceWidth + u0) * 4;
            const size_t row = static_cast<size_t>(sourceWidth) * 4;
            uint8_t* q = &out[(static_cast<size_t>(j) * width + i) * 4];
            for (int c = 0; c < 4; ++c) {
                // Blends the four neighbours by distance, first along the two rows, then between
                // them.
                const double top = p[c] * (1.0 - fu) + p[4 + c] * fu;
                const double bottom = p[row + c] * (1.0 - fu) + p[row + 4 + c] * fu;
                q[c] = static_cast<uint8_t>(std::lround(top * (1.0 - fv) + bottom * fv));
            }
        }
    }
}

} // namespace VxPlay
} // namespace Orvik
