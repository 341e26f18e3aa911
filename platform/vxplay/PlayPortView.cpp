// CPlayPort's picture as API threads see it: snapshot, refresh, the window,
// clean screen, and the view's scale and translation.

#include "platform/vxplay/PlayPort.h"

#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/vxplay/FrameSink.h"
#include "platform/vxplay/PlayPortInternal.h"
#include "platform/vxplay/Snapshot.h"

namespace Orvik {
namespace VxPlay {

// The clone shares the pixel buffers, so it is quick to make under the lock and stays valid when
// present() replaces m_lastFrame. The file is written after the lock is released, so playing isn't
// held up.
int CPlayPort::snapshot(const char* path)
{
    std::unique_ptr<AVFrame, FrameFree> frame;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        if (path == nullptr) {
            return fail(PLAY_ERR_PARAMETER);
        }
        if (m_lastFrame == nullptr) {
            return fail(PLAY_ERR_NO_PICTURE);
        }
        frame.reset(av_frame_clone(m_lastFrame));
    }
    if (frame == nullptr) {
        return fail(PLAY_ERR_MEMORY);
    }
    return fail(writeSnapshot(frame.get(), path));
}

// Sets a flag and wakes the waiting threads; nothing is drawn on the caller's thread. Calls made
// before the flag is served count as one.
int CPlayPort::refresh()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    m_refreshRequest = true;
    m_wake.notify_all();
    return fail(PLAY_NOERROR);
}

// Takes effect with the next picture, when present() reads the window again.
int CPlayPort::changeWindow(PLAY_HWND window)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    m_window = window;
    return fail(PLAY_NOERROR);
}

// Channels run from 0 to 255, not 0 to 1. They are checked before the port is, so a bad colour
// gives PLAY_ERR_PARAMETER even on a port that isn't reserved.
int CPlayPort::cleanScreen(float red, float green, float blue, float alpha)
{
    uint8_t colour[4];
    // Blue first, to match the BGRA pictures that go to the sink.
    const float channels[4] = {blue, green, red, alpha};
    for (int i = 0; i < 4; ++i) {
        // The negated form refuses NaN as well.
        if (!(channels[i] >= 0.0f && channels[i] <= 255.0f)) {
            return fail(PLAY_ERR_PARAMETER);
        }
        // Adding a half rounds to nearest: 127.6 becomes 128. The top value 255 gives 255.5, cut
        // back to 255, so the byte can't overflow.
        colour[i] = static_cast<uint8_t>(channels[i] + 0.5f);
    }
    PLAY_HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        // While playing, the request is handed over through the port's fields, and a later colour
        // replaces one not yet painted.
        if (m_playing) {
            std::memcpy(m_cleanColour, colour, sizeof colour);
            m_cleanRequest = true;
            m_wake.notify_all();
            return fail(PLAY_NOERROR);
        }
        window = m_window;
    }
    // No decode thread: the caller's thread paints.
    paintColour(window, colour);
    return fail(PLAY_NOERROR);
}

// Stores the mode as given, without checking its range or waking a thread.
int CPlayPort::setLargePicture(int mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    m_largePicture = mode;
    return fail(PLAY_NOERROR);
}

int CPlayPort::scale(float factor)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    // Refuses zero, negative and NaN factors, and also a product that would reach a million. The
    // factor is relative to the current scale: 2 and then 2 again gives 4.
    if (!(factor > 0.0f) || !(m_view.scale * factor < 1e6f)) {
        return fail(PLAY_ERR_PARAMETER);
    }
    // About the view's centre: every point of the picture moves away from it.
    m_view.scale *= factor;
    // The offset has to grow with the scale, or the point at the centre would drift: an offset of
    // 10 under a factor of 2 becomes 20.
    m_view.tx *= factor;
    m_view.ty *= factor;
    return fail(PLAY_NOERROR);
}

int CPlayPort::translate(float dx, float dy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    // NaN and infinite steps fail these comparisons too; a single one let through would spoil the
    // offset for every later move.
    if (!(std::abs(dx) < 1e6f) || !(std::abs(dy) < 1e6f)) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_view.tx += dx;
    m_view.ty += dy;
    return fail(PLAY_NOERROR);
}

// Copies the transform under the lock, so scale and offset belong together. setCallBack also uses
// the result as its test for a reserved port.
bool CPlayPort::view(ViewTransform& view)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return false;
    }
    view = m_view;
    return true;
}

int CPlayPort::setIdentity()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    m_view = ViewTransform();
    return fail(PLAY_NOERROR);
}

// Zero is accepted for either side: when a sink reports no size, renderToSink falls back to the
// picture's own. The window is copied under the lock, and the sink is found and resized after its
// release.
int CPlayPort::viewResolutionChanged(int width, int height)
{
    PLAY_HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        window = m_window;
    }
    if (width < 0 || height < 0 || width > 16384 || height > 16384) {
        return fail(PLAY_ERR_PARAMETER);
    }
    std::shared_ptr<CFrameSink> sink = findFrameSink(window);
    if (sink == nullptr) {
        return fail(PLAY_ERR_SINK);
    }
    sink->setSize(width, height);
    return fail(PLAY_NOERROR);
}

} // namespace VxPlay
} // namespace Orvik
