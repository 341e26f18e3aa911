// The talk session's send source: the media session sends what this source
// gives it, and the client session gives it the talk audio to send over the
// device's audio back channel, described by the device's own description.
#pragma once

#include <memory>

#include "streamapp/rtsp/client/ForwardStreamSource.h"

namespace Orvik {
namespace StreamApp {

// Threads and lock as CForwardStreamSource. Two owners: the client session
// keeps the reference create gives it, the media session the plain pointer
// until release, so a talk frame put after the release finds the source
// still there and is dropped.
class COnvifTalkStreamSource : public CForwardStreamSource {
public:
    static std::shared_ptr<COnvifTalkStreamSource> create();

    // Stops the source and drops the media session's reference.
    int release() override;

    // Takes the description the device sent; 0.
    int setSdp(const StreamSvr::SdpInfo& info);

private:
    COnvifTalkStreamSource();

    // The media session's reference.
    std::shared_ptr<COnvifTalkStreamSource> m_self;
};

} // namespace StreamApp
} // namespace Orvik
