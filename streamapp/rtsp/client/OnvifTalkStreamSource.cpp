/*
 * Adds to the forwarding source a reference to itself, held from create until release, and a copy
 * of the device's description.
 */
#include "streamapp/rtsp/client/OnvifTalkStreamSource.h"

#include <cstring>

namespace Orvik {
namespace StreamApp {

COnvifTalkStreamSource::COnvifTalkStreamSource()
    : CForwardStreamSource("OnvifTalkStreamSource", "onvif talk source")
{
}

std::shared_ptr<COnvifTalkStreamSource> COnvifTalkStreamSource::create()
{
    std::shared_ptr<COnvifTalkStreamSource> source(new COnvifTalkStreamSource);
    source->m_self = source;
    return source;
}

int COnvifTalkStreamSource::release()
{
    // Let go at the end: the source may go with this reference.
    std::shared_ptr<COnvifTalkStreamSource> self;
    {
        // The guard's block ends before the base release, which takes the same lock.
        Infra::CGuard guard(m_lock);
        self.swap(m_self);
    }
    return CForwardStreamSource::release();
}

int COnvifTalkStreamSource::setSdp(const StreamSvr::SdpInfo& info)
{
    Infra::CGuard guard(m_lock);
    m_sdpInfo.mediaSelection = info.mediaSelection;
    // Bounded by the array size less one, so a text that fills the array unterminated is cut by
    // its last byte and still ends in zero here.
    size_t length = strnlen(info.sdp, sizeof(info.sdp) - 1);
    memcpy(m_sdpInfo.sdp, info.sdp, length);
    m_sdpInfo.sdp[length] = '\0';
    m_sdpInfo.value = info.value;
    m_sdpInfo.changeMarker = info.changeMarker;
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
