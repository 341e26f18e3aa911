// The clip the server tests' test host serves: four seconds of H.264 and
// AAC, a key frame every second, no B frames.
#pragma once

#include <string>

#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace ServerTest {

inline std::string servedClip()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -shortest",
        "mp4");
    return clip;
}

} // namespace ServerTest
} // namespace StreamApp
} // namespace Orvik
