// Fisheye pictures: finding the lens circle in a picture, and the e-PTZ view
// dewarped from it (an equidistant 180-degree lens looking forward, seen
// through a rectilinear view of a given field and turn).
#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;

namespace Orvik {
namespace VxPlay {

struct FisheyeCircle {
    int width = 0;
    int height = 0;
    int originX = 0;
    int originY = 0;
    int radius = 0;
};

struct FisheyeView {
    double fieldDegrees = 90.0; // horizontal
    double yawDegrees = 0.0;    // positive turns right
};

// True for a picture whose corners are black around a lit disc; circle is its bounds.
bool findFisheyeCircle(const AVFrame* frame, FisheyeCircle& circle);

// The view of the circle in a BGRA picture of the video's size, width x height.
void dewarpFisheye(const uint8_t* source, int sourceWidth, int sourceHeight, const FisheyeCircle& circle,
                   const FisheyeView& view, int width, int height, std::vector<uint8_t>& out);

} // namespace VxPlay
} // namespace Orvik
