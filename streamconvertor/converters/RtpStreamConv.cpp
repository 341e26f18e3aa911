#include "streamconvertor/converters/RtpStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

using StreamPackage::SG_FRAME_INFO;
using StreamParser::SP_FRAME_INFO;

CRtpStreamConv::CRtpStreamConv(int convType)
    : CPackagedStreamConv(convType, StreamPackage::SG_PACKAGE_RTP, false)
{
}

int CRtpStreamConv::open(const char*) { return writer() != nullptr ? 0 : -1; }

bool CRtpStreamConv::mapVideo(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    mapCommonVideo(frame, out);
    out.timestamp = static_cast<uint32_t>(frame.timestamp);
    return true;
}

bool CRtpStreamConv::mapAudio(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    CPackagedStreamConv::mapAudio(frame, out);
    // Without its time a sound frame reads as 0 ms and moves the RTP clock by the whole stream time.
    out.timestamp = static_cast<uint32_t>(frame.timestamp);
    return true;
}

bool CRtpStreamConv::mapOther(const SP_FRAME_INFO&, SG_FRAME_INFO&)
{
    // Handed on with frame type 0, which the writer refuses.
    return true;
}

} // namespace StreamConvertor
} // namespace Orvik
