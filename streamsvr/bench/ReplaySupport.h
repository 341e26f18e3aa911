// What the receive benchmarks share: interleaved captures of test clips
// (1080p H.264, 4K H.265) packed by our packer, and the rig's replay server
// that serves one of them at full speed.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/TempDir.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Rtp.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/SeparatorFeeder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamSvr {
namespace ReplayBench {

struct Capture {
    int encodeType;
    const char* rtpmap;
    std::string bytes; // "$" records
};

// The clip's access units (the first maxFrames of them, 0: all) packed by
// our packer, each packet interleaved on channel 0.
inline Capture makeCapture(
    int encodeType, const std::string& clipArgs, const char* extension, const char* rtpmap, size_t maxFrames = 0)
{
    Capture capture { encodeType, rtpmap, std::string() };
    std::string stream = Orvik::Test::readFile(Rig::clip(clipArgs, extension));
    CFrame2Rtp packer;
    packer.setRtpParam(0x5EED, 96, 0, 0, 90000);
    std::vector<std::string> frames = RtpTest::splitAnnexB(stream, encodeType == encodeTypeH265);
    if (maxFrames != 0 && frames.size() > maxFrames) {
        frames.resize(maxFrames);
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        for (const std::string& packet : RtpTest::packFrame(packer, frames[i], encodeType, i * 40, 'P')) {
            capture.bytes += Rig::interleaved(0, packet);
        }
    }
    return capture;
}

// 0: 1080p H.264 (4 s), 1: 4K H.265 (2 s); 2: 4K H.265 of 16 s and 3: its
// first 2 s, for a long play less a short one. Each made when first asked for.
inline const Capture& capture(int which)
{
    static const char* const h265Args = "-f lavfi -i testsrc2=size=3840x2160:rate=25 -t %d -c:v libx265 -preset "
                                        "ultrafast -x265-params log-level=error -pix_fmt yuv420p";
    auto h265 = [](int seconds, size_t maxFrames) {
        char args[256];
        snprintf(args, sizeof(args), h265Args, seconds);
        return makeCapture(encodeTypeH265, args, "hevc", "H265/90000", maxFrames);
    };
    switch (which) {
    case 0: {
        static const Capture c = makeCapture(encodeTypeH264,
            "-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 4 -c:v libx264 -preset ultrafast -bf 0 "
            "-pix_fmt yuv420p",
            "h264", "H264/90000");
        return c;
    }
    case 1: {
        static const Capture c = h265(2, 0);
        return c;
    }
    case 2: {
        static const Capture c = h265(16, 0);
        return c;
    }
    default: {
        static const Capture c = h265(16, 50);
        return c;
    }
    }
}

// The replay server on a free port serving capture c (its files in dir),
// listening once the constructor returns.
class CReplayServer {
public:
    CReplayServer(const Capture& c, const Orvik::Test::CTempDir& dir)
        : m_port(Rig::freePort())
    {
        std::string capturePath = dir.path("capture");
        std::string sdpPath = dir.path("sdp");
        if (Orvik::Test::fileSize(capturePath) != static_cast<long long>(c.bytes.size())) {
            Orvik::Test::writeFile(capturePath, c.bytes);
        }
        Orvik::Test::writeFile(sdpPath, sdpOf(c));
        std::string ready = dir.path("ready");
        std::remove(ready.c_str());
        m_process.reset(new Rig::CChildProcess(
            { "/usr/bin/python3", std::string(STREAMSVR_RIG_DIR) + "/rtsp_replay_server.py", "--port",
                std::to_string(m_port), "--capture", capturePath, "--sdp", sdpPath, "--ready", ready },
            dir.path("server.out"), dir.path("server.err")));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Orvik::Test::fileSize(ready) < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int port() const { return m_port; }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/replay"; }

    static std::string sdpOf(const Capture& c)
    {
        return std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=replay\r\nc=IN IP4 127.0.0.1\r\n"
                           "t=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 ")
            + c.rtpmap + "\r\na=control:track1\r\n";
    }

private:
    int m_port;
    std::unique_ptr<Rig::CChildProcess> m_process;
};

} // namespace ReplayBench
} // namespace StreamSvr
} // namespace Orvik
