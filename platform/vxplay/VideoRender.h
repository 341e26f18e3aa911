// Renders decoded pictures into BGRA through libswscale: the view's zoom and
// pan, the sink's size. Used by one decode thread (the snapshot's own
// conversion by the caller's thread).
#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace Orvik {
namespace VxPlay {

// The picture spans scale around (tx, ty) in the view [-1,1]^2, y up.
struct ViewTransform {
    float scale = 1.0f;
    float tx = 0.0f;
    float ty = 0.0f;
};

class CVideoRender {
public:
    CVideoRender() = default;
    ~CVideoRender();
    CVideoRender(const CVideoRender&) = delete;
    CVideoRender& operator=(const CVideoRender&) = delete;

    // A width x height BGRA picture (tightly packed) of frame under view; the
    // view outside the picture is black. False when the frame cannot be converted.
    bool render(const AVFrame* frame, const ViewTransform& view, int width, int height,
                std::vector<uint8_t>& picture);

private:
    SwsContext* m_context = nullptr;
    // Source width, height, format, destination width, height of the context.
    int m_shape[5] = {};
    // The colour details the context was last given.
    int m_colourSpace = -1;
    int m_colourRange = -1;
};

// Converts frame whole to another pixel format at its own size into out
// (which owns its buffer); false on failure.
bool convertFrame(const AVFrame* frame, int format, AVFrame* out);

} // namespace VxPlay
} // namespace Orvik
