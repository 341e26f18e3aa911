// The payloads of VXAV frames a media session delivers, and what ffmpeg
// decodes of them: what the receive-road tests compare with ffmpeg's reading
// of the same stream.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/MediaFrameSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {
namespace SessionTest {

// The payloads of the VXAV frames per media index; any thread.
class CPayloads {
public:
    void onFrame(int mediaIndex, CMediaFrame& frame)
    {
        std::string vxav = FrameTest::bytesOf(frame);
        int length = 0;
        int offset = getVxavPayloadOffset(RtpTest::bytesOf(vxav), static_cast<int>(vxav.size()), length);
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames[mediaIndex].push_back(
            offset > 0 ? vxav.substr(static_cast<size_t>(offset), static_cast<size_t>(length)) : std::string());
    }
    std::vector<std::string> of(int mediaIndex)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames[mediaIndex];
    }

private:
    std::mutex m_lock;
    std::map<int, std::vector<std::string>> m_frames;
};

// The decoded pictures of the frames written one after the other.
inline std::vector<std::string> pictureMd5s(const std::vector<std::string>& payloads, const std::string& format)
{
    Test::CTempDir dir("md5");
    Test::writeFile(dir.path("ours"), RtpTest::concatenated(payloads));
    return RtpTest::md5Column(Test::commandOutput(
        "ffmpeg -v error -nostdin -f " + format + " -i " + dir.path("ours") + " -fps_mode passthrough -f framemd5 -"));
}

} // namespace SessionTest
} // namespace StreamSvr
} // namespace Orvik
