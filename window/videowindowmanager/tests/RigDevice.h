// The device the manager tests play from: the rig's GStreamer RTSP server
// with a 1280x720 H.264 and A-law clip from ffmpeg, over TCP, optionally
// with a Basic user.
#pragma once

#include <string>

#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace Window {
namespace Test {

inline std::string deviceClip()
{
    return Orvik::StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=8000 -t 30 "
        "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p -c:a pcm_alaw -shortest -f mov",
        "mov");
}

// basic: "user:password", or empty for none.
inline Orvik::StreamSvr::Rig::ServerOptions deviceOptions(const std::string& basic = "")
{
    Orvik::StreamSvr::Rig::ServerOptions o;
    o.clip = deviceClip();
    o.video = "h264";
    o.audio = "alaw";
    o.transports = "tcp";
    o.basic = basic;
    return o;
}

} // namespace Test
} // namespace Window
} // namespace Orvik
