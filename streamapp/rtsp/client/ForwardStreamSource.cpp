/*
 * Keeps the two procedures a media session registers and passes frames straight to the frame
 * procedure, without queueing them. start stores that procedure, putFrame calls it, and stop or
 * release empties it. A frame offered outside that span is refused with -1.
 */
#include "streamapp/rtsp/client/ForwardStreamSource.h"

#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

CForwardStreamSource::CForwardStreamSource(const char* module, const char* what)
    : m_module(module)
    , m_what(what)
{
}

int CForwardStreamSource::init(const EventProc& proc)
{
    Infra::CGuard guard(m_lock);
    if (proc.empty()) {
        RTSP_LOG(this, m_module, Error, "init %s failed,invalid parameter\n", m_what);
        return -1;
    }
    m_eventProc = proc;
    // Called while the lock is held, with a pointer to the member itself rather than to a copy.
    m_eventProc(0, &m_sdpInfo);
    return 0;
}

int CForwardStreamSource::start(const FrameProc& proc)
{
    Infra::CGuard guard(m_lock);
    if (proc.empty()) {
        RTSP_LOG(this, m_module, Error, "start %s failed, invalid parameter\n", m_what);
        return -1;
    }
    m_frameProc = proc;
    m_started = true;
    return 0;
}

int CForwardStreamSource::stop()
{
    Infra::CGuard guard(m_lock);
    // Only the frame procedure goes; the event procedure from init stays, so start can follow
    // again.
    m_frameProc = FrameProc();
    m_started = false;
    return 0;
}

int32_t CForwardStreamSource::getStreamValue()
{
    Infra::CGuard guard(m_lock);
    return m_streamValue;
}

// Accepted without effect: putFrame passes on frames of any media index, whatever was enabled or
// disabled.
int CForwardStreamSource::enableOneMedia(int) { return 0; }

int CForwardStreamSource::disableOneMedia(int) { return 0; }

int CForwardStreamSource::release()
{
    // The procedures lead into the data source, which may go after this.
    Infra::CGuard guard(m_lock);
    m_started = false;
    m_frameProc = FrameProc();
    m_eventProc = EventProc();
    return 0;
}

int CForwardStreamSource::putFrame(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    Infra::CGuard guard(m_lock);
    if (!m_started || m_frameProc.empty()) {
        return -1;
    }
    m_frameProc(mediaIndex, frame);
    return 0;
}

int CForwardStreamSource::setStreamValue(int32_t value)
{
    Infra::CGuard guard(m_lock);
    // A refused value leaves the former one in place: 10 is stored, 11 is not.
    if (value < 0 || value > 10) {
        RTSP_LOG(this, m_module, Error, "stream value %d out of range\n", value);
        return -1;
    }
    m_streamValue = value;
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
