// The rtsp-test-host program serves its root: ffprobe and ffmpeg play its
// clip through the RTSP port, through the web server's hand-over, through
// the HTTP tunnel and over TLS through the host's TLS listener; GStreamer
// plays through the tunnel; curl sees the tunnel's GET answer. A wrong
// password is a 401 to GStreamer, ffprobe and curl.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/tests/TempDir.h"
#include "streamapp/tests/PtsSteps.h"
#include "base/tests/TestSupport.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/testhost/JsonFile.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/ServedClip.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using namespace FrameMd5;
using HostTest::json;

const char streamPath[] = "cam/realmonitor?channel=1&subtype=0";

std::string clipPath() { return ServerTest::servedClip(); }

int portAfter(const std::string& out, const std::string& label)
{
    size_t at = out.find(label);
    return at == std::string::npos ? 0 : atoi(out.c_str() + at + label.size());
}

TEST(RtspTestHostProgram, ServesEveryEntry)
{
    Orvik::Test::CTempDir dir("hostserver");
    mkdir(dir.path("config").c_str(), 0755);
    std::string made = Orvik::Test::commandOutput(
        "mkdir -p '" + dir.path("tls") + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + dir.path("tls/key.pem")
        + "' -out '" + dir.path("tls/cert.pem") + "' 2>/dev/null && echo made");
    ASSERT_EQ("made\n", made);
    TestHost::writeJsonFile(dir.path("device.json"),
                            json(R"({"SerialNo": "TH0001", "DeviceClass": "IPC", "VideoInputs": 1, "AudioInputs": 1,
                                     "SslCertFile": "tls/cert.pem", "SslKeyFile": "tls/key.pem",
                                     "Channels": [{"Streams": {"Main": {"Clip": ")"
                                 + clipPath() + R"(", "AnnexB": true}}}]})"));
    int rtspPort = StreamSvr::Rig::freePort();
    TestHost::writeJsonFile(dir.path("config/RTSP.json"),
                            json("{\"Enable\": true, \"Port\": " + std::to_string(rtspPort)
                                 + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
    TestHost::writeJsonFile(dir.path("config/Encode.json"),
                            json(R"([{"MainFormat": [{"VideoEnable": true, "AudioEnable": true}]}])"));
    int tlsPort = StreamSvr::Rig::freePort();
    StreamSvr::Rig::CChildProcess host({RTSP_TEST_HOST, "--root", dir.root(), "--auth", "0", "--tls-port",
                                        std::to_string(tlsPort)},
                                       dir.path("out"), dir.path("err"));
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] { return Orvik::Test::readFile(dir.path("out")).find("rtsp-test-host ready") != std::string::npos; }, 60000))
        << Orvik::Test::readFile(dir.path("err"));
    std::string out = Orvik::Test::readFile(dir.path("out"));
    ASSERT_EQ(rtspPort, portAfter(out, "rtsp port ")) << Orvik::Test::readFile(dir.path("err"));
    int webPort = portAfter(out, "web port ");
    ASSERT_GT(webPort, 0);

    std::vector<std::string> clipVideo = clipMd5s(clipPath(), "v:0", "h264_mp4toannexb", "h264_metadata");
    struct Case {
        const char* transport;
        int port;
    };
    const Case cases[] = {{"tcp", rtspPort}, {"http", rtspPort}, {"tcp", webPort}, {"http", webPort}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " on port " + std::to_string(c.port));
        std::string frames = Orvik::Test::commandOutput(std::string("timeout 90 ffmpeg -v error -nostdin -rtsp_transport ")
            + c.transport + " -i 'rtsp://127.0.0.1:" + std::to_string(c.port) + "/" + streamPath
            + "' -t 3 -map 0:v -c copy -bsf:v h264_metadata -f framemd5 - 2>/dev/null");
        std::vector<std::string> video = md5sOf(frames, 0);
        ASSERT_GE(video.size(), 40u) << frames;
        EXPECT_EQ(video.size(), firstOutOfOrder(video, clipVideo));
    }
    // The RTP times follow the replay's clock: a frame interval (3600 at
    // 90 kHz) from one video frame to the next, 1024 samples at 48 kHz from
    // one AAC frame to the next (the stamps are whole milliseconds). A frame
    // dropped under load only makes a step longer.
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        std::string packets = Orvik::Test::commandOutput(std::string("timeout 90 ffprobe -v error -rtsp_transport ")
            + transport + " -show_entries packet=stream_index,pts -of csv=p=0 -read_intervals %+3 'rtsp://127.0.0.1:"
            + std::to_string(rtspPort) + "/" + streamPath + "' 2>&1");
        PtsTest::expectFrameSteps(packets, 0, 3600, 90);
        PtsTest::expectFrameSteps(packets, 1, 1024, 48);
    }
    std::string probed = Orvik::Test::commandOutput("timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries "
        "stream=codec_name -of csv 'rtsps://127.0.0.1:" + std::to_string(tlsPort) + "/" + streamPath + "' 2>&1");
    EXPECT_NE(std::string::npos, probed.find("stream,h264")) << probed;
    EXPECT_NE(std::string::npos, probed.find("stream,aac")) << probed;
    // GStreamer's rtspsrc tunnels in HTTP for an rtsph:// location and
    // depayloads the served H.264 until its sink has had enough.
    std::string gst = Orvik::Test::commandOutput("timeout 90 gst-launch-1.0 rtspsrc location='rtsph://127.0.0.1:"
        + std::to_string(rtspPort) + "/" + streamPath + "' ! rtph264depay ! h264parse ! fakesink num-buffers=50 2>&1");
    size_t eos = gst.find("Got EOS from element \"pipeline0\"");
    size_t error = gst.find("ERROR:");
    EXPECT_NE(std::string::npos, eos) << gst;
    EXPECT_TRUE(error == std::string::npos || error > eos) << gst;
    // The tunnel's GET answer, as an HTTP client sees it. The tunnel stays
    // open, so curl ends by its own time limit; a loaded machine may leave it
    // too little time for the answer, so it asks again with a new cookie.
    std::string answer;
    int attempt = 0;
    Orvik::Test::eventually(
        [&] {
            answer = Orvik::Test::commandOutput("timeout 10 curl -s -i -m 3 -H 'x-sessioncookie: curl"
                + std::to_string(++attempt) + "' -H 'Accept: application/x-rtsp-tunnelled' 'http://127.0.0.1:"
                + std::to_string(rtspPort) + "/" + streamPath + "'");
            return answer.find("\r\n\r\n") != std::string::npos;
        },
        120000);
    EXPECT_EQ(0u, answer.find("HTTP/1.0 200 OK\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("Content-Type: application/x-rtsp-tunnelled\r\n")) << answer;
    EXPECT_EQ(0, host.stop(SIGTERM)) << Orvik::Test::readFile(dir.path("err"));
}

// A wrong password against the Digest host: GStreamer, which answers every
// challenge again until the connection closes after the fifth failed login,
// reports the 401 over TCP and through the HTTP tunnel, not a network
// error; ffprobe and curl, which stop at the second 401, see it too.
TEST(RtspTestHostProgram, WrongPasswordIsUnauthorized)
{
    Orvik::Test::CTempDir dir("hostwrongpw");
    mkdir(dir.path("config").c_str(), 0755);
    TestHost::writeJsonFile(dir.path("device.json"),
                            json(R"({"SerialNo": "TH0001", "DeviceClass": "IPC", "VideoInputs": 1, "AudioInputs": 1,
                                     "Channels": [{"Streams": {"Main": {"Clip": ")"
                                 + clipPath() + R"(", "AnnexB": true}}}]})"));
    TestHost::writeJsonFile(dir.path("users.json"),
                            json(R"([{"user": "admin", "password": "secret", "rights": ["Monitor_01"]}])"));
    int rtspPort = StreamSvr::Rig::freePort();
    TestHost::writeJsonFile(dir.path("config/RTSP.json"),
                            json("{\"Enable\": true, \"Port\": " + std::to_string(rtspPort) + "}"));
    TestHost::writeJsonFile(dir.path("config/Encode.json"),
                            json(R"([{"MainFormat": [{"VideoEnable": true, "AudioEnable": true}]}])"));
    StreamSvr::Rig::CChildProcess host({RTSP_TEST_HOST, "--root", dir.root(), "--auth", "2"}, dir.path("out"),
                                       dir.path("err"));
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] { return Orvik::Test::readFile(dir.path("out")).find("rtsp-test-host ready") != std::string::npos; }, 60000))
        << Orvik::Test::readFile(dir.path("err"));
    ASSERT_EQ(rtspPort, portAfter(Orvik::Test::readFile(dir.path("out")), "rtsp port "));
    const std::string at = "127.0.0.1:" + std::to_string(rtspPort) + "/" + streamPath;
    for (const char* location : {"rtsp://", "rtsph://"}) {
        SCOPED_TRACE(location);
        std::string gst = Orvik::Test::commandOutput("timeout 90 gst-launch-1.0 rtspsrc location='" + std::string(location)
            + at + "' protocols=tcp user-id=admin user-pw=wrong ! fakesink 2>&1");
        EXPECT_NE(std::string::npos, gst.find("Unauthorized (401)")) << gst;
        EXPECT_EQ(std::string::npos, gst.find("Could not receive message")) << gst;
    }
    for (const char* transport : {"tcp", "http"}) {
        SCOPED_TRACE(transport);
        std::string probed = Orvik::Test::commandOutput(std::string("timeout 60 ffprobe -v error -rtsp_transport ")
            + transport + " 'rtsp://admin:wrong@" + at + "' 2>&1");
        EXPECT_NE(std::string::npos, probed.find("401 Unauthorized")) << probed;
    }
    std::string curl = Orvik::Test::commandOutput("timeout 60 curl -s -i -m 30 --digest -u admin:wrong 'rtsp://" + at
        + "' 2>&1");
    EXPECT_NE(std::string::npos, curl.rfind("RTSP/1.0 401")) << curl;
    EXPECT_EQ(std::string::npos, curl.find("RTSP/1.0 200")) << curl;
    EXPECT_EQ(0, host.stop(SIGTERM)) << Orvik::Test::readFile(dir.path("err"));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
