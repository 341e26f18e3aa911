// CPlayPort's fisheye operations: the lens circle found in the pictures and
// the e-PTZ view over it.

#include "platform/vxplay/PlayPort.h"

#include <algorithm>
#include <cmath>

#include "platform/vxplay/PlayPortInternal.h"

namespace Orvik {
namespace VxPlay {

int CPlayPort::setFisheyeInfoCallBack(PLAY_FisheyeInfoCallBack function, void* user)
{
    return setCallBack(m_fisheyeInfo, function, user);
}

// Turning the view on needs a lens circle, which present() looks for in key pictures; turning it
// off needs none. Each successful call resets the e-PTZ view, even when the state doesn't change.
int CPlayPort::fisheyeEnable(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (on && !m_fisheyeFound) {
        return fail(PLAY_ERR_ORDER);
    }
    m_fisheyeOn = on;
    m_fisheyeView = FisheyeView();
    return fail(PLAY_NOERROR);
}

// Needs only a circle that was found, so it also answers while the fisheye view is off. The struct
// is left untouched on failure.
int CPlayPort::fisheyeInfo(PLAY_FISHEYE_INFO* info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (info == nullptr) {
        return fail(PLAY_ERR_PARAMETER);
    }
    if (!m_fisheyeFound) {
        return fail(PLAY_ERR_ORDER);
    }
    info->nWidth = m_circle.width;
    info->nHeight = m_circle.height;
    info->nOriginX = m_circle.originX;
    info->nOriginY = m_circle.originY;
    info->nRadius = m_circle.radius;
    return fail(PLAY_NOERROR);
}

// Changes only the stored view. renderToSink copies it for the next picture it draws.
int CPlayPort::fisheyeEptz(const PLAY_FISHEYE_EPTZ* command)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (command == nullptr) {
        return fail(PLAY_ERR_PARAMETER);
    }
    if (!m_fisheyeOn) {
        return fail(PLAY_ERR_ORDER);
    }
    FisheyeView& view = m_fisheyeView;
    switch (command->nCommand) {
    case PLAY_EPTZ_ZOOM_IN:
    case PLAY_EPTZ_ZOOM_OUT: {
        if (command->nValue < 0 || command->nValue > 1000) {
            return fail(PLAY_ERR_PARAMETER);
        }
        // Five degrees per unit, and zooming in narrows the field: a value of 4 takes 90 degrees
        // to 70. The field stays within 20 to 150, so from inside that range a value of 26 already
        // reaches a limit.
        const double step = 5.0 * command->nValue * (command->nCommand == PLAY_EPTZ_ZOOM_IN ? -1.0 : 1.0);
        view.fieldDegrees = std::min(150.0, std::max(20.0, view.fieldDegrees + step));
        break;
    }
    case PLAY_EPTZ_ROTATE:
        // The value is in 64ths of a degree and may be negative: 1280 turns by 20, taking 350 to
        // 10. fmod keeps the sign, so the yaw lies between -360 and 360.
        view.yawDegrees = std::fmod(view.yawDegrees + command->nValue / 64.0, 360.0);
        break;
    default:
        return fail(PLAY_ERR_PARAMETER);
    }
    return fail(PLAY_NOERROR);
}

} // namespace VxPlay
} // namespace Orvik
