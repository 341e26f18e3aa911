// Media frames from test bytes and back.
#pragma once

#include <cstring>
#include <string>

#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {
namespace FrameTest {

// A packet frame holding the bytes; the type is set unless it is 0.
inline CMediaFrame frameOf(const std::string& bytes, int type = 0)
{
    CMediaFrame frame(bytes.size() + 1, CMediaFrame::memoryPacket);
    frame.resize(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    }
    if (type != 0) {
        frame.setType(type);
    }
    return frame;
}

inline std::string bytesOf(const CMediaFrame& frame)
{
    return frame.valid() ? std::string(reinterpret_cast<const char*>(frame.getBuffer()), frame.size()) : std::string();
}

} // namespace FrameTest
} // namespace StreamSvr
} // namespace Orvik
