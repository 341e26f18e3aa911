#include "streamapp/rtsp/server/SessionSeparator.h"

#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

CSessionSeparator::CSessionSeparator()
    : m_active(&m_rtsp)
{
    m_rtsp.setStatus(m_status);
    m_private.setStatus(m_status);
}

StreamSvr::IStreamSeparator& CSessionSeparator::current()
{
    // A transport that replaced its reader by this one hands over its status.
    if (m_active->getStatus() != m_status) {
        m_rtsp.setStatus(m_status);
        m_private.setStatus(m_status);
    }
    return *m_active;
}

int CSessionSeparator::separate(int n) { return current().separate(n); }

// The bytes of a read are cut by the framing whose window took them: the
// move is made here alone.
uint8_t* CSessionSeparator::GetBuffer(int& length)
{
    StreamSvr::IStreamSeparator& framing = current();
    if (&framing == &m_rtsp && m_privateWanted) {
        const SeparatorStatus& s = *m_status;
        // A standard packet still arriving is cut whole before the move.
        if (!s.m_pending.frame.valid() && s.m_skip_len == 0) {
            RTSP_LOG(this, "SessionSeparator", Info, "the connection reads private frames from now on\n");
            m_active = &m_private;
        }
    }
    return m_active->GetBuffer(length);
}

// The private framing copies every record; so does the standard one
// before it, whose window the move keeps.
void CSessionSeparator::setUserBufferMode(int) { }

} // namespace StreamApp
} // namespace Orvik
